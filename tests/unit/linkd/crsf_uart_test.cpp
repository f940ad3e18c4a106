// CRSFUart's send pacing, on a pseudo-terminal: heartbeats while no RC is fresh, at most one
// channel frame every 10 ms while it is, always the newest frame pushed.
#include "linkd/crsf_uart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/crsf.h"
#include "common/globals.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

struct Written {
    double ms;  // since the recorder started
    Bytes frame;
};

// The master of a pseudo-terminal, read on a thread: every frame the link writes to the
// slave, with the time it was read. CRSFUart writes only whole 6- and 26-byte frames.
class PtyRecorder {
  public:
    PtyRecorder() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
            ::ptsname_r(master_, name, sizeof(name)) != 0) {
            ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
        }
        path_ = name;
        start_ = Clock::now();
        reader_ = std::thread([this] { readLoop(); });
    }
    ~PtyRecorder() {
        stop_.store(true);
        reader_.join();
        if (master_ >= 0) ::close(master_);
    }
    PtyRecorder(const PtyRecorder&) = delete;
    PtyRecorder& operator=(const PtyRecorder&) = delete;

    const std::string& path() const { return path_; }
    double now() const {
        return std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
    }
    std::vector<Written> frames() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }

  private:
    void readLoop() {
        Bytes pending;
        while (!stop_.load()) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
            std::uint8_t buffer[512];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) continue;
            const double at = now();
            pending.insert(pending.end(), buffer, buffer + n);
            std::lock_guard<std::mutex> lock(mutex_);
            while (pending.size() >= 2 && pending.size() >= pending[1] + 2u) {
                const std::size_t size = pending[1] + 2u;
                frames_.push_back(
                    {at, Bytes(pending.begin(), pending.begin() + static_cast<long>(size))});
                pending.erase(pending.begin(), pending.begin() + static_cast<long>(size));
            }
        }
    }

    int master_ = -1;
    std::string path_;
    Clock::time_point start_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Written> frames_;
    std::thread reader_;
};

// The run flag set while it lives; cleared before the link's destructor joins its threads.
struct RunFlag {
    RunFlag() { yovapp::Globals::m_threads_started.store(true); }
    ~RunFlag() { yovapp::Globals::m_threads_started.store(false); }
};

Bytes heartbeat() {
    crsf_heartbeat_t_frame_s frame{};
    make_crsf_heartbeat(&frame,
                        CrsfSettings::modeToCrsfAddr(yovapp::Globals::m_parameters.crsfMode()));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&frame);
    return Bytes(bytes, bytes + sizeof frame);
}

// A channel frame whose first channel carries `value` microseconds.
crsf_channels_t_frame_s channels(std::uint16_t value) {
    mavlink_rc_channels_override_t rc{};
    rc.chan1_raw = value;
    crsf_channels_t_frame_s frame{};
    mavlink_channels_to_crsf_channels(rc, &frame, 0xC8);
    return frame;
}

Bytes bytesOf(const crsf_channels_t_frame_s& frame) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&frame);
    return Bytes(bytes, bytes + sizeof frame);
}

std::vector<Written> channelFrames(const std::vector<Written>& all) {
    std::vector<Written> out;
    for (const Written& w : all) {
        if (w.frame.size() == sizeof(crsf_channels_t_frame_s)) out.push_back(w);
    }
    return out;
}

// Runs a started link on the recorder's pseudo-terminal for the duration of `body`.
template <typename Body>
std::vector<Written> record(PtyRecorder& pty, Body&& body) {
    {
        CRSFUart link(pty.path(), 416666);
        RunFlag running;  // cleared first, then the link joins its threads
        link.try_start();
        link.try_start();  // a second start starts nothing more
        body(link);
    }
    return pty.frames();
}

TEST(CRSFUartTest, WithoutRcItWritesAHeartbeatOnEveryPass) {
    PtyRecorder pty;
    const std::vector<Written> frames =
        record(pty, [](CRSFUart&) { std::this_thread::sleep_for(300ms); });
    ASSERT_GE(frames.size(), 30u);  // a pass every 2 ms: about 150 in 300 ms
    for (const Written& w : frames) EXPECT_EQ(w.frame, heartbeat());
}

TEST(CRSFUartTest, OnePushIsRepeatedEveryTenMillisecondsUntilItIsStale) {
    PtyRecorder pty;
    double pushedAt = 0;
    const std::vector<Written> frames = record(pty, [&](CRSFUart& link) {
        std::this_thread::sleep_for(50ms);
        pushedAt = pty.now();
        link.pushChannels(channels(1700));
        std::this_thread::sleep_for(800ms);
    });
    const std::vector<Written> paced = channelFrames(frames);
    ASSERT_FALSE(paced.empty());
    for (const Written& w : paced) EXPECT_EQ(w.frame, bytesOf(channels(1700)));
    const double span = paced.back().ms - paced.front().ms;
    EXPECT_LE((paced.size() - 1) * 10.0, span + 20.0) << "more often than every 10 ms";
    EXPECT_GE(paced.size(), 25u) << "not repeated while fresh";
    EXPECT_LE(paced.size(), 52u);
    // After the first channel frame, heartbeats again only from 500 ms after the push.
    bool stale = false;
    bool fresh = false;
    for (const Written& w : frames) {
        fresh = fresh || w.frame.size() == sizeof(crsf_channels_t_frame_s);
        if (!fresh || w.frame != heartbeat()) continue;
        if (!stale) {
            EXPECT_GE(w.ms - pushedAt, 480.0) << "heartbeat while RC was fresh";
        }
        stale = true;
    }
    EXPECT_TRUE(stale);
    EXPECT_LT(paced.back().ms - pushedAt, 560.0);
}

TEST(CRSFUartTest, FastPushesArePacedAndTheNewestWins) {
    PtyRecorder pty;
    constexpr int kPushes = 100;
    const std::vector<Written> frames = record(pty, [](CRSFUart& link) {
        for (int i = 0; i < kPushes; ++i) {  // every 5 ms
            link.pushChannels(channels(static_cast<std::uint16_t>(1000 + i)));
            std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(100ms);
    });
    const std::vector<Written> paced = channelFrames(frames);
    ASSERT_GE(paced.size(), 10u);
    std::vector<int> order;
    for (const Written& w : paced) {
        int found = -1;
        for (int i = 0; i < kPushes; ++i) {
            if (w.frame == bytesOf(channels(static_cast<std::uint16_t>(1000 + i)))) found = i;
        }
        ASSERT_GE(found, 0) << "a frame that was never pushed";
        if (!order.empty()) {
            EXPECT_GE(found, order.back()) << "an older frame after a newer one";
        }
        order.push_back(found);
    }
    EXPECT_EQ(order.back(), kPushes - 1);
    const double span = paced.back().ms - paced.front().ms;
    EXPECT_LE((paced.size() - 1) * 10.0, span + 20.0) << "more often than every 10 ms";
}

}  // namespace
