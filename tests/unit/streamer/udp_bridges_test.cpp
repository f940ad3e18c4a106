// The streamer's UDP bridges to the link daemon, against real sockets on 127.0.0.1.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "streamer/rc_override_client.h"
#include "streamer/telemetry_proxy.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/udp_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

// A plain UDP socket of the test on 127.0.0.1.
using Peer = test_support::UdpPeer;

int freePort() {
    Peer probe;
    return probe.port();
}

int threadCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// Collects what the proxy's handler receives.
struct Received {
    std::mutex mutex;
    std::vector<std::vector<unsigned char>> datagrams;
    void add(void* data, int length) {
        auto* bytes = static_cast<unsigned char*>(data);
        std::lock_guard<std::mutex> lock(mutex);
        datagrams.emplace_back(bytes, bytes + length);
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return datagrams.size();
    }
    bool waitFor(size_t n) {
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (size() < n) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
};

TEST(TelemetryProxyTest, DatagramsUpTo280BytesWholeLongerOnesCut) {
    const int port = freePort();
    TelemetryProxy proxy(port);
    Received received;
    proxy.setReceiveHandler([&](void* data, int length) { received.add(data, length); });
    proxy.start();
    Peer daemon;
    const struct {
        size_t sent;
        size_t handed;
    } cases[] = {{1, 1}, {279, 279}, {280, 280}, {281, 280}, {300, 280}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::vector<unsigned char> datagram(cases[i].sent);
        for (size_t b = 0; b < datagram.size(); ++b) datagram[b] = static_cast<unsigned char>(b + i);
        daemon.sendTo(port, datagram);
        ASSERT_TRUE(received.waitFor(i + 1)) << cases[i].sent;
        datagram.resize(cases[i].handed);
        std::lock_guard<std::mutex> lock(received.mutex);
        EXPECT_EQ(received.datagrams[i], datagram) << cases[i].sent;
    }
}

TEST(TelemetryProxyTest, RepliesGoToTheLastSenderAndNowhereBeforeTheFirst) {
    const int port = freePort();
    TelemetryProxy proxy(port);
    Received received;
    proxy.setReceiveHandler([&](void* data, int length) { received.add(data, length); });
    proxy.start();
    const unsigned char reply[] = {0xFD, 1, 2, 3};
    EXPECT_EQ(proxy.sendToPeer(reply, sizeof reply), -1);

    Peer first, second;
    first.sendTo(port, {1});
    ASSERT_TRUE(received.waitFor(1));
    EXPECT_EQ(proxy.sendToPeer(reply, sizeof reply), 4);
    EXPECT_EQ(first.receive(), std::vector<unsigned char>(reply, reply + 4));

    second.sendTo(port, {2});
    ASSERT_TRUE(received.waitFor(2));
    EXPECT_EQ(proxy.sendToPeer(reply, 2), 2);
    EXPECT_EQ(second.receive(), std::vector<unsigned char>(reply, reply + 2));
}

TEST(TelemetryProxyTest, WithoutAHandlerDatagramsAreDroppedButTheirSenderIsThePeer) {
    const int port = freePort();
    TelemetryProxy proxy(port);
    proxy.start();
    Peer daemon;
    daemon.sendTo(port, {7, 7});
    const unsigned char reply[] = {9};
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (proxy.sendToPeer(reply, 1) < 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(daemon.receive(), std::vector<unsigned char>{9});
}

TEST(TelemetryProxyTest, ASecondStartStartsNoSecondThread) {
    const int port = freePort();
    TelemetryProxy proxy(port);
    const int before = threadCount();
    proxy.start();
    const int afterFirst = threadCount();
    proxy.start();
    EXPECT_EQ(afterFirst, before + 1);
    EXPECT_EQ(threadCount(), afterFirst);
}

TEST(TelemetryProxyTest, DestructionWhileNothingArrivesTakesAboutOneReceiveTimeout) {
    const int port = freePort();
    auto proxy = std::make_unique<TelemetryProxy>(port);
    proxy->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = Clock::now();
    proxy.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
}

TEST(TelemetryProxyTest, APortThatCannotBeOpenedThrowsTheOpenText) {
    LogCapture log;
    Peer taken;  // holds the port, bound on 127.0.0.1 without SO_REUSEADDR
    try {
        TelemetryProxy proxy(taken.port());
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "socket fc client open");
    }
}

TEST(RcOverrideClientTest, EachMessageIsOneDatagramWithoutTerminator) {
    Peer daemon;
    RcOverrideClient client("127.0.0.1", daemon.port());
    const std::string text = "joystick";
    EXPECT_EQ(client.send(text.data(), static_cast<unsigned>(text.size())), 8);
    EXPECT_EQ(daemon.receive(), std::vector<unsigned char>(text.begin(), text.end()));
    std::vector<unsigned char> raw(20);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<unsigned char>(0xF0 + i);
    EXPECT_EQ(client.send(raw.data(), 20), 20);
    EXPECT_EQ(daemon.receive(), raw);
}

TEST(RcOverrideClientTest, AHostThatCannotBeResolvedThrowsTheOpenText) {
    LogCapture log;
    try {
        RcOverrideClient client("no such host name", 14650);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "socket rc override client open");
    }
}

}  // namespace
