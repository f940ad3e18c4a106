// One signalling leg: the token mask in logged URLs, the WebSocket callbacks and the onMessage
// path (binary ignored, strict JSON, posted to "Main"), connectAndWait, and the leg's redial
// loop, against a WebSocket server on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/globals.h"
#include "streamer/signaling_client.h"
#include "streamer/url_mask.h"
#include "tests/unit/streamer/signaling_test_support.h"
#include "tests/unit/support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using signaling_test::eventually;
using signaling_test::SignalingServer;
using yovapp::level;

// Sets the process-wide run flag for the test's lifetime.
struct RunFlag {
    RunFlag() { yovapp::Globals::m_threads_started.store(true); }
    ~RunFlag() { yovapp::Globals::m_threads_started.store(false); }
};

// A port on 127.0.0.1 where nothing listens.
uint16_t unusedPort() {
    rtc::WebSocketServerConfiguration config;
    config.port = 0;
    config.bindAddress = "127.0.0.1";
    rtc::WebSocketServer probe(config);
    return probe.port();
}

size_t linesContaining(const LogCapture& log, const std::string& part) {
    size_t n = 0;
    for (const auto& [lvl, text] : log.lines()) n += text.find(part) != std::string::npos;
    return n;
}

TEST(MaskToken, HidesTheTokenValueAndOnlyIt) {
    const struct {
        const char* url;
        const char* masked;
    } cases[] = {
        {"wss://h:443/connect?token=secret", "wss://h:443/connect?token=***"},
        {"wss://h:443/connect?token=a&b=c#d", "wss://h:443/connect?token=***"},
        {"ws://h:80/connect?x=1&token=s", "ws://h:80/connect?x=1&token=***"},
        {"ws://h:80/connect?token=", "ws://h:80/connect?token=***"},
        {"ws://h:80/connect?notoken=s&mytoken=t", "ws://h:80/connect?notoken=s&mytoken=t"},
        {"ws://0.0.0.0:8443/connect?name=u&partnerName=GSu",
         "ws://0.0.0.0:8443/connect?name=u&partnerName=GSu"},
        {"ws://h/token=s", "ws://h/token=s"},
        {"ws://h/connect?Token=s", "ws://h/connect?Token=s"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(maskToken(c.url), c.masked) << c.url;
}

TEST(MaskToken, HidesTheTokenInsideOtherTexts) {
    const std::string url = "wss://h/connect?token=s3";
    EXPECT_EQ(maskTokenIn("Invalid URL '" + url + "': s3!", url),
              "Invalid URL 'wss://h/connect?token=***': ***!");
    EXPECT_EQ(maskTokenIn("no token here", url), "no token here");
    EXPECT_EQ(maskTokenIn("text", "wss://h/connect?token="), "text");
    EXPECT_EQ(maskTokenIn("text", "wss://h/connect"), "text");
}

// The leg's socket with its callbacks, connected to the test server.
class LegSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        leg = std::make_shared<rtc::WebSocket>();
        setupWsClientCallbacks(leg, false);
        leg->open(server.url());
        peer = server.connection();
        ASSERT_TRUE(peer);
        ASSERT_TRUE(eventually([&] { return log.count("WebSocket: onOpen") == 1; }));
    }

    SignalingServer server;
    LogCapture log;
    std::shared_ptr<rtc::WebSocket> leg;
    std::shared_ptr<rtc::WebSocket> peer;  // the server's end
};

TEST_F(LegSocketTest, OnlyTextThatParsesStrictlyIsPostedAndHandled) {
    const std::string deep =
        std::string(kMaxSignalingDepth + 1, '[') + std::string(kMaxSignalingDepth + 1, ']');
    const std::string deepEnough =
        "{\"id\":\"d\",\"type\":\"ping\",\"n\":" + std::string(kMaxSignalingDepth - 1, '[') +
        std::string(kMaxSignalingDepth - 1, ']') + "}";
    peer->send(rtc::binary{std::byte{'{'}, std::byte{'}'}});
    const char* broken[] = {"{oops", R"({"id":"a","type":"ping"} x)",
                            R"({"id":"a", /* c */ "type":"ping"})", "", "\"[\" ]"};
    for (const char* text : broken) peer->send(std::string(text));
    peer->send(deep);
    peer->send(deepEnough);
    peer->send(std::string(R"({"type":"ping","id":"p"})"));

    EXPECT_EQ(server.nextText(),
              std::optional<std::string>(nlohmann::json::parse(deepEnough).dump()));
    EXPECT_EQ(server.nextText(), std::optional<std::string>(R"({"id":"p","type":"ping"})"));
    const auto errors = log.at(level::error);
    ASSERT_EQ(errors.size(), std::size(broken) + 1) << ::testing::PrintToString(errors);
    for (const auto& e : errors) EXPECT_EQ(e.rfind("WebSocket: JSON parse error: ", 0), 0u) << e;
    EXPECT_EQ(log.count("WebSocket: onMessage"), 2u) << "the binary message is not logged";
}

TEST_F(LegSocketTest, ClosedByTheServerIsAWarning) {
    peer->close();
    EXPECT_TRUE(eventually([&] { return leg->isClosed(); }));
    EXPECT_TRUE(eventually([&] { return !log.at(level::warning).empty(); }));
    EXPECT_EQ(log.at(level::warning), std::vector<std::string>{"WebSocket: onClosed"});
}

TEST(ConnectAndWait, StaysWhileOpenAndReturnsWhenTheServerCloses) {
    SignalingServer server;
    LogCapture log;
    auto ws = std::make_shared<rtc::WebSocket>();
    auto done = std::async(std::launch::async, [&] { return connectAndWait(ws, server.url()); });
    auto peer = server.connection();
    ASSERT_TRUE(peer);
    const std::string shown = server.url("/connect?token=***");
    ASSERT_TRUE(eventually([&] { return log.count("WebSocket: '" + shown + "' is open") >= 1; }));
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout) << "returned while open";
    peer->close();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(log.at(level::info),
              (std::vector<std::string>{"URL is: '" + shown + "'",
                                        "Waiting for signaling to be connected..."}));
    EXPECT_EQ(linesContaining(log, "secret"), 0u);
}

TEST(ConnectAndWait, ReturnsWhenTheAttemptFails) {
    LogCapture log;
    auto ws = std::make_shared<rtc::WebSocket>();
    auto done = std::async(std::launch::async, [&] {
        return connectAndWait(ws, "ws://127.0.0.1:" + std::to_string(unusedPort()) + "/");
    });
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_TRUE(ws->isClosed());
}

TEST(SignalingLeg, RedialsAfterEachCloseAndEndsWhenTheRunFlagIsCleared) {
    SignalingServer server;
    LogCapture log;
    RunFlag running;
    auto leg = std::async(std::launch::async, [&] {
        runSignalingClient(rtc::WebSocketConfiguration{}, server.url(), true);
    });
    for (size_t n = 0; n < 2; ++n) {
        auto peer = server.connection(n);
        ASSERT_TRUE(peer) << "attempt " << n;
        peer->close();
    }
    ASSERT_TRUE(server.connection(2));
    yovapp::Globals::m_threads_started.store(false);
    server.connection(2)->close();
    ASSERT_EQ(leg.wait_for(10s), std::future_status::ready);
    leg.get();
    EXPECT_EQ(server.connectionCount(), 3u);
    EXPECT_EQ(log.count("URL is: '" + server.url("/connect?token=***") + "'"), 3u);
    EXPECT_EQ(log.count("WebSocket: onClosed"), 3u);
    EXPECT_EQ(linesContaining(log, "secret"), 0u);
}

TEST(SignalingLeg, RetriesAboutOncePerSecondWhileTheServerIsDown) {
    LogCapture log;
    RunFlag running;
    const std::string url = "ws://127.0.0.1:" + std::to_string(unusedPort()) + "/connect?token=t";
    auto leg = std::async(std::launch::async,
                          [&] { runSignalingClient(rtc::WebSocketConfiguration{}, url, false); });
    EXPECT_TRUE(
        eventually([&] { return log.count("Waiting for signaling to be connected...") >= 3; }));
    yovapp::Globals::m_threads_started.store(false);
    ASSERT_EQ(leg.wait_for(10s), std::future_status::ready);
    const size_t attempts = log.count("URL is: '" + maskToken(url) + "'");
    EXPECT_GE(attempts, 3u);
    EXPECT_EQ(attempts, log.count("Waiting for signaling to be connected..."));
}

TEST(SignalingLeg, AUrlTheWebSocketRejectsEndsTheLegWithAnErrorLine) {
    LogCapture log;
    RunFlag running;
    EXPECT_THROW(runSignalingClient(rtc::WebSocketConfiguration{},
                                    "http://127.0.0.1:1/connect?token=secret", false),
                 std::invalid_argument);
    const auto errors = log.at(level::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("token=***"), std::string::npos) << errors[0];
    EXPECT_EQ(linesContaining(log, "secret"), 0u);
}

}  // namespace
