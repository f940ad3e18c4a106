// rtc::WebSocket as a client of a python3-websockets server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>

#include "rtc/src/threadpool.h"
#include "rtc/websocket.h"
#include "ws_test_support.h"

namespace {

using namespace rtc_test;
using namespace std::chrono_literals;

class WsClient : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<PeerProcess>("ws_server.py", std::vector<std::string>{});
        port_ = server_->waitListening();
        ASSERT_NE(port_, 0) << "python server did not start";
    }

    void TearDown() override {
        server_.reset();
        // Nothing is left running once every socket is gone.
        EXPECT_TRUE(eventually([] { return rtc::impl::IoPool::liveThreads() == 0; }));
    }

    std::string url(const std::string& target = "/") const {
        return "ws://127.0.0.1:" + std::to_string(port_) + target;
    }

    // Opens ws on url(target) and waits for onOpen.
    std::shared_ptr<LineLog> openAndWait(rtc::WebSocket& ws, const std::string& target = "/") {
        auto log = attachLog(ws);
        ws.open(url(target));
        EXPECT_TRUE(log->waitFor("open").has_value());
        EXPECT_TRUE(ws.isOpen());
        return log;
    }

    std::unique_ptr<PeerProcess> server_;
    uint16_t port_ = 0;
};

TEST_F(WsClient, FreshSocketIsClosedAndCannotSend) {
    rtc::WebSocket ws;
    EXPECT_TRUE(ws.isClosed());
    EXPECT_FALSE(ws.isOpen());
    EXPECT_FALSE(ws.path().has_value());
    EXPECT_FALSE(ws.remoteAddress().has_value());
    EXPECT_THROW(ws.send(std::string("x")), std::runtime_error);
    EXPECT_NO_THROW(ws.close());
}

// Text (empty and UTF-8 too) and binary come back unchanged and keep their kind.
TEST_F(WsClient, TextAndBinaryEchoUnchanged) {
    rtc::WebSocket ws;
    auto log = openAndWait(ws);
    ws.send(std::string("hello"));
    ws.send(bytes({0, 1, 2, 255}));
    ws.send(std::string("gr\xC3\xBC\xC3\x9F"));
    ws.send(rtc::binary{});
    const std::byte raw[] = {std::byte{0x7f}, std::byte{0x80}};
    ws.send(raw, sizeof(raw));
    EXPECT_TRUE(server_->out().waitFor("TEXT hello").has_value());
    EXPECT_TRUE(server_->out().waitFor("BINARY 000102ff").has_value());
    EXPECT_TRUE(log->waitFor("text hello").has_value());
    EXPECT_TRUE(log->waitFor("binary 000102ff").has_value());
    EXPECT_TRUE(log->waitFor("text gr\xC3\xBC\xC3\x9F").has_value());
    EXPECT_TRUE(log->waitFor("binary 7f80").has_value());
    auto all = log->all();
    EXPECT_EQ(std::count(all.begin(), all.end(), "binary "), 1) << "empty binary message";
    EXPECT_EQ(ws.bufferedAmount(), 0u);
}

TEST_F(WsClient, PathAndRemoteAddress) {
    rtc::WebSocket ws;
    EXPECT_FALSE(ws.path().has_value());
    auto log = openAndWait(ws, "/connect?name=a&partnerName=b");
    EXPECT_EQ(ws.path(), "/connect?name=a&partnerName=b");
    EXPECT_EQ(ws.remoteAddress(), "127.0.0.1:" + std::to_string(port_));
    ws.send(std::string("!path"));
    EXPECT_TRUE(log->waitFor("text /connect?name=a&partnerName=b").has_value());
}

// close() sends a close frame (1000); onClosed comes once and without onError.
TEST_F(WsClient, CloseSendsCloseFrameAndClosedOnce) {
    rtc::WebSocket ws;
    auto log = openAndWait(ws);
    ws.send(std::string("last"));
    ws.close();
    ws.close();
    EXPECT_TRUE(log->waitFor("closed").has_value());
    EXPECT_TRUE(ws.isClosed());
    EXPECT_TRUE(server_->out().waitFor("TEXT last").has_value()) << "queued before close";
    EXPECT_TRUE(server_->out().waitFor("CLOSED 1000").has_value());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(log->count("closed"), 1u);
    EXPECT_EQ(log->count("error"), 0u);
    EXPECT_EQ(ws.path(), "/") << "kept after the close";
}

TEST_F(WsClient, ServerClosingHandshakeIsNoError) {
    rtc::WebSocket ws;
    auto log = openAndWait(ws);
    ws.send(std::string("!close 4000"));
    EXPECT_TRUE(log->waitFor("closed").has_value());
    EXPECT_EQ(log->count("error"), 0u);
    EXPECT_TRUE(server_->out().waitFor("CLOSED 4000").has_value());
}

// A closed socket can be opened again, with fresh callbacks events.
TEST_F(WsClient, ReopenAfterClose) {
    rtc::WebSocket ws;
    auto log = openAndWait(ws);
    EXPECT_THROW(ws.open(url()), std::logic_error);
    ws.close();
    ASSERT_TRUE(log->waitFor("closed").has_value());
    ws.open(url("/again"));
    EXPECT_TRUE(log->waitFor("open").has_value());
    EXPECT_EQ(ws.path(), "/again");
    ws.send(std::string("second"));
    EXPECT_TRUE(log->waitFor("text second").has_value());
}

TEST_F(WsClient, InvalidUrlThrowsAndStaysClosed) {
    rtc::WebSocket ws;
    EXPECT_THROW(ws.open("http://127.0.0.1:1/"), std::invalid_argument);
    EXPECT_TRUE(ws.isClosed());
}

// The peer drops TCP without a closing handshake, or dies: onError, then onClosed.
TEST_F(WsClient, PeerDropsConnection) {
    rtc::WebSocket ws;
    auto log = openAndWait(ws);
    ws.send(std::string("!drop"));
    EXPECT_TRUE(log->waitFor("error Connection lost").has_value());
    EXPECT_TRUE(log->waitFor("closed").has_value());
    EXPECT_TRUE(ws.isClosed());
}

TEST_F(WsClient, PeerKilledMidConnection) {
    rtc::WebSocket ws;
    auto log = openAndWait(ws);
    server_->kill9();
    EXPECT_TRUE(log->waitFor("closed").has_value());
    EXPECT_EQ(log->count("error"), 1u);
    EXPECT_THROW(ws.send(std::string("x")), std::runtime_error);
}

// Messages up to maxMessageSize pass; a larger one closes the connection with 1009.
TEST_F(WsClient, OversizedMessageClosesWith1009) {
    rtc::WebSocketConfiguration config;
    config.maxMessageSize = 1000;
    rtc::WebSocket ws(config);
    auto log = openAndWait(ws);
    ws.send(std::string("!big 1000"));
    EXPECT_TRUE(log->waitFor("binary 0101").has_value());
    ws.send(std::string("!big 1001"));
    EXPECT_TRUE(log->waitFor("error Message larger than 1000 bytes").has_value());
    EXPECT_TRUE(log->waitFor("closed").has_value());
    EXPECT_TRUE(server_->out().waitFor("CLOSED 1009").has_value());
    EXPECT_EQ(log->count("binary"), 1u);
}

TEST_F(WsClient, SendLargerThanLimitThrows) {
    rtc::WebSocketConfiguration config;
    config.maxMessageSize = 10;
    rtc::WebSocket ws(config);
    auto log = openAndWait(ws);
    EXPECT_THROW(ws.send(std::string(11, 'a')), std::runtime_error);
    EXPECT_NO_THROW(ws.send(std::string(10, 'a')));
    EXPECT_TRUE(log->waitFor("text aaaaaaaaaa").has_value());
}

// Destroying a connected socket closes it with 1000; none of its callbacks runs afterwards.
TEST_F(WsClient, DestructionWhileConnected) {
    auto ws = std::make_unique<rtc::WebSocket>();
    auto log = openAndWait(*ws);
    ws.reset();
    EXPECT_TRUE(server_->out().waitFor("CLOSED 1000").has_value());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(log->count("closed"), 0u);
}

// A callback may send on its socket and then drop the last reference to it.
TEST_F(WsClient, DestructionFromItsOwnCallback) {
    auto ws = std::make_shared<rtc::WebSocket>();
    auto holder = std::make_shared<std::shared_ptr<rtc::WebSocket>>(ws);
    std::atomic<bool> done{false};
    std::weak_ptr<rtc::WebSocket> weak = ws;
    ws->onOpen([weak] {
        if (auto self = weak.lock()) self->send(std::string("from onOpen"));
    });
    ws->onMessage([holder, &done](rtc::message_variant) {
        (*holder)->send(std::string("reply"));
        holder->reset();  // the last reference
        done = true;
    });
    ws->open(url());
    ws.reset();
    EXPECT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    EXPECT_TRUE(server_->out().waitFor("TEXT reply").has_value());
    EXPECT_TRUE(server_->out().waitFor("CLOSED 1000").has_value());
}

// An exception from a user callback is caught; the socket goes on.
TEST_F(WsClient, ThrowingCallbackDoesNotStopTheSocket) {
    rtc::WebSocket ws;
    auto log = std::make_shared<LineLog>();
    ws.onOpen([log] { log->add("open"); });
    ws.onMessage([log](rtc::message_variant message) {
        log->add(std::get<std::string>(message));
        throw std::runtime_error("user bug");
    });
    ws.open(url());
    ASSERT_TRUE(log->waitFor("open").has_value());
    ws.send(std::string("one"));
    ws.send(std::string("two"));
    EXPECT_TRUE(log->waitFor("one").has_value());
    EXPECT_TRUE(log->waitFor("two").has_value());
    EXPECT_TRUE(ws.isOpen());
}

TEST(WsClientFailure, ConnectionRefused) {
    rtc::WebSocket ws;
    auto log = attachLog(ws);
    ws.open("ws://127.0.0.1:" + std::to_string(unusedPort()) + "/");
    EXPECT_TRUE(log->waitFor("error Cannot connect to 127.0.0.1").has_value());
    EXPECT_TRUE(log->waitFor("closed").has_value());
    EXPECT_TRUE(ws.isClosed());
    EXPECT_EQ(log->count("open"), 0u);
}

// A server that accepts TCP but never answers: the attempt ends within connectionTimeout.
class WsClientBlackHole : public ::testing::TestWithParam<const char*> {};

TEST_P(WsClientBlackHole, AttemptEndsWithinTimeout) {
    BlackHole hole;
    rtc::WebSocketConfiguration config;
    config.connectionTimeout = 300ms;
    config.disableTlsVerification = true;
    rtc::WebSocket ws(config);
    auto log = attachLog(ws);
    auto start = std::chrono::steady_clock::now();
    ws.open(std::string(GetParam()) + "://127.0.0.1:" + std::to_string(hole.port()) + "/");
    EXPECT_TRUE(ws.readyState() == rtc::WebSocket::State::Connecting);
    EXPECT_TRUE(log->waitFor("error Connection timed out after 300 ms").has_value());
    EXPECT_TRUE(log->waitFor("closed").has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(ws.isClosed());
}

INSTANTIATE_TEST_SUITE_P(Schemes, WsClientBlackHole, ::testing::Values("ws", "wss"));

// close() during the attempt ends it at once, without an error.
TEST(WsClientFailure, CloseWhileConnecting) {
    BlackHole hole;
    rtc::WebSocket ws;
    auto log = attachLog(ws);
    ws.open("ws://127.0.0.1:" + std::to_string(hole.port()) + "/");
    ws.close();
    EXPECT_TRUE(log->waitFor("closed", 2s).has_value());
    EXPECT_EQ(log->count("error"), 0u);
    EXPECT_TRUE(ws.isClosed());
}

}  // namespace
