// The session status: its texts, setStatus's log line, the LED shown for each status (the
// AUTH blink and its phase kept across AUTH periods), the "led_state" thread, makeThread and
// Stop, and the "system" thread's button passes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/globals.h"
#include "linkd/brevox_client.h"
#include "tests/unit/linkd/brevox_client_access.h"
#include "tests/unit/linkd/daemon_test_support.h"

namespace {

using namespace linkd_test;
using Access = BrevoxClientTestAccess;
using Status = BrevoxClient::Status;
using yovapp::Globals;
using yovapp::level;

class RecordingLed : public RGBLedI2C::CtlI {
public:
    void setColor(uint8_t r, uint8_t g, uint8_t b) override {
        record("color " + std::to_string(r) + " " + std::to_string(g) + " " + std::to_string(b));
    }
    void initEffect() override { record("init"); }
    void connectedEffect() override { record("connected"); }

    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(calls_, {});
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_.size();
    }

private:
    void record(std::string call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Polls `condition` every 10 ms for up to `timeout`.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Clears the run flag again when a test that set it ends.
class RunFlag {
public:
    RunFlag() { Globals::m_threads_started.store(true); }
    ~RunFlag() { Globals::m_threads_started.store(false); }
};

TEST(SessionStatus, TextOfEveryValue) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "INIT"}, {1, "BIND"},    {2, "AUTH"},    {3, "CONNECTED"},
        {4, "RESET"}, {5, "UNKNOWN"}, {7, "UNKNOWN"}, {0xFFFFFFFFu, "UNKNOWN"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_STREQ(statusText(static_cast<Status>(value)), text) << value;
    }
}

TEST(SessionStatus, SetStatusStoresAndLogsOnEveryCall) {
    BrevoxClient client;
    EXPECT_EQ(client.getStatus(), Status::INIT);
    LogCapture capture;
    client.setStatus(Status::AUTH);
    client.setStatus(Status::AUTH);
    client.setStatus(static_cast<Status>(9));
    client.setStatus(Status::CONNECTED);
    EXPECT_EQ(client.getStatus(), Status::CONNECTED);
    const std::vector<std::pair<level, std::string>> expected = {
        {level::info, "status: AUTH"},
        {level::info, "status: AUTH"},
        {level::info, "status: UNKNOWN"},
        {level::info, "status: CONNECTED"},
    };
    EXPECT_EQ(capture.lines(), expected);
}

TEST(SessionLed, EachStatusDrivesItsColourOrEffectOnEveryPass) {
    BrevoxClient client;
    RecordingLed led;
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "init"},         {1, "color 63 0 63"}, {3, "connected"},
        {4, "color 63 63 63"}, {5, "color 0 0 0"},  {7, "color 0 0 0"},
    };
    for (const auto& [value, call] : cases) {
        Access::storeStatus(client, value);
        Access::showStatusOnLed(client, led);
        Access::showStatusOnLed(client, led);  // repeated although nothing changed
        EXPECT_EQ(led.take(), (std::vector<std::string>{call, call})) << value;
    }
}

TEST(SessionLed, AuthBlinksAndKeepsItsPhaseAcrossAuthPeriods) {
    BrevoxClient client;
    RecordingLed led;
    const std::string lit = "color 15 15 0";
    const std::string off = "color 0 0 0";
    Access::storeStatus(client, 2);
    for (int i = 0; i < 3; ++i) Access::showStatusOnLed(client, led);
    const std::vector<std::string> first = led.take();
    ASSERT_EQ(first.size(), 3u);
    const bool startedLit = first[0] == lit;
    EXPECT_EQ(first, (startedLit ? std::vector<std::string>{lit, off, lit}
                                 : std::vector<std::string>{off, lit, off}));
    Access::storeStatus(client, 3);
    Access::showStatusOnLed(client, led);
    Access::storeStatus(client, 2);
    Access::showStatusOnLed(client, led);
    Access::showStatusOnLed(client, led);
    // Three AUTH passes left the phase flipped once more than it began.
    EXPECT_EQ(led.take(), (startedLit ? std::vector<std::string>{"connected", off, lit}
                                      : std::vector<std::string>{"connected", lit, off}));
}

// In a fresh process (re-executed by the death test): the first AUTH pass is lit.
int checkFirstAuthPassIsLit() {
    BrevoxClient client;
    RecordingLed led;
    Access::storeStatus(client, 2);
    Access::showStatusOnLed(client, led);
    const std::vector<std::string> calls = led.take();
    if (calls != std::vector<std::string>{"color 15 15 0"}) {
        std::cerr << (calls.empty() ? "no call" : calls[0]) << "\n";
        return 1;
    }
    return 0;
}

TEST(SessionLedProcess, FirstAuthPassOfTheProcessIsLit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(checkFirstAuthPassIsLit()), ::testing::ExitedWithCode(0), "");
}

TEST(SessionLed, ThreadRepeatsTheCallAndEndsWithTheRunFlag) {
    BrevoxClient client;
    auto led = std::make_shared<RecordingLed>();
    Access::storeStatus(client, 4);
    RunFlag running;
    std::thread thread([&] { Access::threadLedState(client, led); });
    EXPECT_TRUE(eventually([&] { return led->size() >= 3; }, std::chrono::seconds(3)));
    Globals::m_threads_started.store(false);
    const auto stopAsked = std::chrono::steady_clock::now();
    thread.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, std::chrono::seconds(1));
    for (const std::string& call : led->take()) EXPECT_EQ(call, "color 63 63 63");
}

TEST(SessionLed, ThreadWithoutAControllerLeavesTheLedAlone) {
    BrevoxClient client;
    auto led = std::make_shared<RecordingLed>();
    std::weak_ptr<RGBLedI2C::CtlI> gone;  // what an empty ledControl gives
    RunFlag running;
    std::thread thread([&] { Access::threadLedState(client, gone); });
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    Globals::m_threads_started.store(false);
    thread.join();
    EXPECT_EQ(led->size(), 0u);
}

TEST(LinkClientThreads, MakeThreadLogsStartExceptionAndStopAndStopJoinsOnce) {
    LogCapture capture;
    BrevoxClient client;
    RunFlag running;
    int copied = 5;
    std::atomic<int> seen{0};
    client.makeThread("worker", [&seen](int value) {
        seen.store(value);
        while (Globals::m_threads_started.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }, copied);
    client.makeThread("thrower", [] { throw std::runtime_error("boom %s %n"); });
    copied = 6;  // the thread has its own copy
    ASSERT_TRUE(eventually([&] { return seen.load() != 0; }, std::chrono::seconds(3)));
    EXPECT_EQ(seen.load(), 5);
    client.Stop();
    EXPECT_FALSE(Globals::m_threads_started.load());
    client.Stop();  // nothing left to join
    EXPECT_EQ(capture.count(level::debug, "thread 'worker' started"), 1);
    EXPECT_EQ(capture.count(level::debug, "thread 'worker' stopped"), 1);
    EXPECT_EQ(capture.count(level::debug, "thread 'thrower' started"), 1);
    EXPECT_EQ(capture.count(level::error, "thread 'thrower' exception: boom %s %n"), 1);
    EXPECT_EQ(capture.count(level::debug, "thread 'thrower' stopped"), 1);
}

// The "system" thread on a board whose bind button's value file is a FIFO: each read blocks
// in open until the test writes the level, so the test decides what every pass reads and
// sees whether a pass reads at all. A read is offered only once something the thread did
// after the previous read shows (the next pass's heartbeats or warning): until that read
// has closed its end, an open for writing would still succeed.
class SystemThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("linkd-system-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
        fifo_ = (folder_ / "value").string();
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        savedButton_ = Globals::m_board_config.bindButton;
        GpioConfig button;
        button.valueFile = fifo_;
        Globals::m_board_config.bindButton = button;
        Access::sockets(client_)["mavlink_remote"] = openClientTo(server_);
    }
    void TearDown() override {
        Globals::m_threads_started.store(false);
        while (thread_.joinable() && !done_.load()) {
            offerLevel("1", std::chrono::milliseconds(20));  // frees a read waiting in open
        }
        if (thread_.joinable()) thread_.join();
        Globals::m_board_config.bindButton = savedButton_;
        std::filesystem::remove_all(folder_);
    }
    // Writes `level` to the button read once it waits; false when no read comes in time.
    bool offerLevel(const std::string& level, std::chrono::milliseconds timeout) {
        int fd = -1;
        const bool reader = eventually([&] {
            fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0;  // ENXIO while no reader has it open
        }, timeout);
        if (!reader) return false;
        const bool written = ::write(fd, level.data(), level.size()) ==
                             static_cast<ssize_t>(level.size());
        ::close(fd);
        return written;
    }
    bool buttonRead(const std::string& level) {
        return offerLevel(level, std::chrono::seconds(3));
    }
    void startSystemThread() {
        Globals::m_threads_started.store(true);
        thread_ = std::thread([this] {
            Access::threadSystem(client_);
            done_.store(true);
        });
        EXPECT_TRUE(buttonRead("1"));  // the read of GpioCtl::init at thread start
    }
    // The message id of the next datagram, -1 when none comes.
    long nextMessageId(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
        const Bytes frame = server_.receive(timeout);
        if (frame.size() < 12) return -1;
        return frame[7] | (frame[8] << 8) | (frame[9] << 16);
    }

    std::filesystem::path folder_;
    std::string fifo_;
    std::optional<GpioConfig> savedButton_;
    GroundServer server_;
    BrevoxClient client_;
    std::thread thread_;
    std::atomic<bool> done_{false};
};

TEST_F(SystemThreadTest, SilentServerWhileTheButtonIsHeldSendsHeartbeatsAndReadsNoButton) {
    LogCapture capture;
    client_.setStatus(Status::CONNECTED);
    Access::serverMiss(client_).store(5);
    startSystemThread();
    EXPECT_EQ(nextMessageId(), 8004);  // BREVOX_HEARTBEAT
    EXPECT_EQ(nextMessageId(), 0);     // HEARTBEAT
    ASSERT_TRUE(eventually(
        [&] { return capture.count(level::warning, "Client not connected status: 'AUTH'") >= 1; },
        std::chrono::seconds(3)));
    EXPECT_EQ(client_.getStatus(), Status::AUTH);
    EXPECT_FALSE(offerLevel("0", std::chrono::milliseconds(1200)));  // no read since
    EXPECT_EQ(nextMessageId(std::chrono::milliseconds(100)), -1);      // nor BREVOX_BIND
    EXPECT_EQ(capture.count(level::warning, "Server not response: 5 of 5"), 1);
    EXPECT_EQ(capture.count(level::warning, "BIND SEND"), 0);
}

TEST_F(SystemThreadTest, PassesThatAreNotConnectedNeitherReadNorResetTheCount) {
    LogCapture capture;
    client_.setStatus(Status::CONNECTED);
    startSystemThread();
    for (int pass = 1; pass <= 5; ++pass) {
        ASSERT_EQ(nextMessageId(), 8004) << pass;
        ASSERT_EQ(nextMessageId(), 0) << pass;
        if (pass == 5) client_.setStatus(Status::AUTH);  // this pass has checked the status
        ASSERT_TRUE(buttonRead("0")) << pass;
    }
    ASSERT_TRUE(eventually(
        [&] { return capture.count(level::warning, "Client not connected status: 'AUTH'") >= 1; },
        std::chrono::seconds(3)));
    EXPECT_FALSE(offerLevel("1", std::chrono::milliseconds(1200)));  // AUTH: not read
    EXPECT_EQ(nextMessageId(std::chrono::milliseconds(100)), -1);
    client_.setStatus(Status::CONNECTED);
    // The count went on from 5: the next CONNECTED pass is the sixth and binds.
    EXPECT_EQ(nextMessageId(), 8004);
    EXPECT_EQ(nextMessageId(), 0);
    ASSERT_TRUE(buttonRead("0"));
    EXPECT_EQ(nextMessageId(), 8005);  // BREVOX_BIND
    ASSERT_TRUE(eventually([&] { return client_.getStatus() == Status::BIND; },
                           std::chrono::seconds(2)));
    EXPECT_EQ(capture.count(level::warning, "BIND SEND"), 1);
}

TEST_F(SystemThreadTest, FailedReadIsLoggedAsTextAndKeepsTheLastLevel) {
    LogCapture capture;
    client_.setStatus(Status::CONNECTED);
    startSystemThread();
    const std::string garbage = "%s%n%d";
    for (int pass = 1; pass <= 6; ++pass) {
        ASSERT_EQ(nextMessageId(), 8004) << pass;
        ASSERT_EQ(nextMessageId(), 0) << pass;
        // Pass 1 reads "0"; the others fail, and the held level keeps counting.
        ASSERT_TRUE(buttonRead(pass == 1 ? "0" : garbage)) << pass;
    }
    EXPECT_EQ(nextMessageId(), 8005);  // the sixth pass binds
    const std::string error =
        "GPIO value file '" + fifo_ + "': unexpected content '" + garbage + "'";
    EXPECT_EQ(capture.count(level::error, error), 5);
}

}  // namespace
