// rtc::WebSocketServer with python3-websockets clients and raw TCP clients.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>

#include "rtc/src/threadpool.h"
#include "rtc/websocketserver.h"
#include "ws_test_support.h"

namespace {

using namespace rtc_test;
using namespace std::chrono_literals;

// What onClient saw of one connection.
struct Client {
    std::shared_ptr<rtc::WebSocket> ws;
    std::shared_ptr<LineLog> log;
    std::optional<std::string> path;
    std::optional<std::string> remote;
};

class WsServer : public ::testing::Test {
  protected:
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (Client& c : clients_) c.ws->close();
        }
        peers_.clear();
        server_.reset();
        clients_.clear();
        EXPECT_TRUE(eventually([] { return rtc::impl::IoPool::liveThreads() == 0; }));
    }

    // A server on 127.0.0.1 whose connections echo every message.
    void startServer(rtc::WebSocketServerConfiguration config = {}) {
        config.port = 0;
        config.bindAddress = "127.0.0.1";
        server_ = std::make_unique<rtc::WebSocketServer>(config);
        server_->onClient([this](std::shared_ptr<rtc::WebSocket> ws) { onClient(ws); });
    }

    void onClient(const std::shared_ptr<rtc::WebSocket>& ws) {
        Client client{ws, attachLog(*ws), ws->path(), ws->remoteAddress()};
        std::weak_ptr<rtc::WebSocket> weak = ws;
        auto log = client.log;
        ws->onMessage([weak, log](rtc::message_variant message) {
            if (auto* text = std::get_if<std::string>(&message)) {
                log->add("text " + *text);
            } else {
                log->add("binary " + toHex(std::get<rtc::binary>(message)));
            }
            if (auto self = weak.lock()) self->send(std::move(message));
        });
        std::lock_guard<std::mutex> lock(mutex_);
        clients_.push_back(std::move(client));
        cv_.notify_all();
    }

    std::optional<Client> waitClient(size_t index) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, kWait, [&] { return clients_.size() > index; })) return {};
        return clients_[index];
    }

    size_t clientCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return clients_.size();
    }

    PeerProcess& connectPeer(const std::string& target, const std::vector<std::string>& extra = {},
                             const std::string& scheme = "ws") {
        std::vector<std::string> args = {
            scheme + "://127.0.0.1:" + std::to_string(server_->port()) + target};
        args.insert(args.end(), extra.begin(), extra.end());
        peers_.push_back(std::make_unique<PeerProcess>("ws_client.py", args));
        return *peers_.back();
    }

    std::unique_ptr<rtc::WebSocketServer> server_;
    std::vector<std::unique_ptr<PeerProcess>> peers_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Client> clients_;
};

// onClient sees the request path and the peer's address; text and binary echo unchanged.
TEST_F(WsServer, EchoesTextAndBinaryWithPathAndAddress) {
    startServer();
    EXPECT_NE(server_->port(), 0);
    PeerProcess& peer = connectPeer("/connect?name=a&partnerName=b");
    auto open = peer.out().waitFor("OPEN ");
    ASSERT_TRUE(open.has_value());
    auto client = waitClient(0);
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->path, "/connect?name=a&partnerName=b");
    EXPECT_EQ(client->remote, "127.0.0.1:" + open->substr(5));
    EXPECT_TRUE(client->log->waitFor("open").has_value());
    peer.sendLine("text hi there");
    peer.sendLine("binary 00ff10");
    EXPECT_TRUE(peer.out().waitFor("TEXT hi there").has_value());
    EXPECT_TRUE(peer.out().waitFor("BINARY 00ff10").has_value());
    EXPECT_TRUE(client->log->waitFor("text hi there").has_value());
    peer.sendLine("close");
    EXPECT_TRUE(client->log->waitFor("closed").has_value());
    EXPECT_EQ(client->log->count("error"), 0u);
    EXPECT_EQ(client->ws->path(), "/connect?name=a&partnerName=b") << "kept after the close";
}

// The relay's onClient: blocks, polling every 100 ms until its connection is open or closed.
// The first one also waits until a second connection has opened: neither the connection's
// own open nor any other connection may wait for a blocked onClient.
TEST_F(WsServer, BlockingOnClientStallsNoConnection) {
    rtc::WebSocketServerConfiguration config;
    config.port = 0;
    config.bindAddress = "127.0.0.1";
    server_ = std::make_unique<rtc::WebSocketServer>(config);
    auto order = std::make_shared<LineLog>();
    std::promise<void> secondOpened;
    std::shared_future<void> secondOpenedFuture = secondOpened.get_future().share();
    std::atomic<int> calls{0};
    std::mutex keepMutex;
    std::vector<std::shared_ptr<rtc::WebSocket>> keep;
    server_->onClient([&, order, secondOpenedFuture](std::shared_ptr<rtc::WebSocket> ws) {
        int n = ++calls;
        std::string name = ws->path().value_or("?");
        std::weak_ptr<rtc::WebSocket> weak = ws;
        ws->onOpen([order, name, n, &secondOpened] {
            order->add("onOpen " + name);
            if (n == 2) secondOpened.set_value();
        });
        ws->onMessage([weak](rtc::message_variant m) {
            if (auto self = weak.lock()) self->send(std::move(m));
        });
        while (!ws->isOpen() && !ws->isClosed()) std::this_thread::sleep_for(100ms);
        order->add("polled " + name + (ws->isOpen() ? " open" : " closed"));
        if (n == 1) {
            bool ok = secondOpenedFuture.wait_for(kWait) == std::future_status::ready;
            order->add(ok ? "first saw second open" : "first timed out");
        }
        std::lock_guard<std::mutex> lock(keepMutex);
        keep.push_back(ws);
        order->add("return " + name);
    });
    PeerProcess& first = connectPeer("/first");
    ASSERT_TRUE(first.out().waitFor("OPEN ").has_value());
    ASSERT_TRUE(order->waitFor("polled /first open").has_value());
    PeerProcess& second = connectPeer("/second");
    ASSERT_TRUE(second.out().waitFor("OPEN ").has_value());
    second.sendLine("text ping");
    EXPECT_TRUE(second.out().waitFor("TEXT ping").has_value());
    EXPECT_TRUE(order->waitFor("first saw second open").has_value());
    EXPECT_TRUE(order->waitFor("onOpen /first").has_value());
    first.sendLine("text late");
    EXPECT_TRUE(first.out().waitFor("TEXT late").has_value());
    // Each connection's onOpen follows the return of its onClient.
    auto lines = order->all();
    auto at = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    EXPECT_LT(at("return /first"), at("onOpen /first"));
    EXPECT_LT(at("return /second"), at("onOpen /second"));
    std::lock_guard<std::mutex> lock(keepMutex);
    for (auto& ws : keep) ws->close();
}

// A connection nobody holds stays alive until it closes; its callbacks find it.
TEST_F(WsServer, ConnectionLivesWithoutOwnerUntilClosed) {
    rtc::WebSocketServerConfiguration config;
    config.port = 0;
    config.bindAddress = "127.0.0.1";
    server_ = std::make_unique<rtc::WebSocketServer>(config);
    auto log = std::make_shared<LineLog>();
    std::weak_ptr<rtc::WebSocket> seen;
    std::mutex seenMutex;
    server_->onClient([&, log](std::shared_ptr<rtc::WebSocket> ws) {
        std::weak_ptr<rtc::WebSocket> weak = ws;
        ws->onMessage([weak, log](rtc::message_variant m) {
            auto self = weak.lock();
            log->add(self ? "message, socket alive" : "message, socket gone");
            if (self) self->send(std::move(m));
        });
        ws->onClosed([weak, log] { log->add(weak.lock() ? "closed, alive" : "closed, gone"); });
        std::lock_guard<std::mutex> lock(seenMutex);
        seen = ws;
    });
    PeerProcess& peer = connectPeer("/orphan");
    ASSERT_TRUE(peer.out().waitFor("OPEN ").has_value());
    peer.sendLine("text hello");
    EXPECT_TRUE(peer.out().waitFor("TEXT hello").has_value());
    EXPECT_TRUE(log->waitFor("message, socket alive").has_value());
    peer.sendLine("close");
    EXPECT_TRUE(log->waitFor("closed, alive").has_value());
    std::lock_guard<std::mutex> lock(seenMutex);
    EXPECT_TRUE(eventually([&] { return seen.expired(); })) << "released after onClosed";
}

// A TCP client that never completes the handshake is closed by the server in bounded time.
struct StalledCase {
    bool tls;
    std::string sent;  // what the client sends before it stalls
};

class WsServerStalledHandshake : public WsServer,
                                 public ::testing::WithParamInterface<StalledCase> {};

TEST_P(WsServerStalledHandshake, ClosedAfterConnectionTimeout) {
    rtc::WebSocketServerConfiguration config;
    config.enableTls = GetParam().tls;
    config.connectionTimeout = 300ms;
    startServer(config);
    int fd = connectRaw(server_->port());
    ASSERT_GE(fd, 0);
    const std::string& sent = GetParam().sent;
    if (!sent.empty()) {
        ASSERT_EQ(send(fd, sent.data(), sent.size(), 0), ssize_t(sent.size()));
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitPeerClosed(fd, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    close(fd);
    EXPECT_EQ(clientCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WsServerStalledHandshake,
    ::testing::Values(StalledCase{false, ""},
                      StalledCase{false, "GET /connect HTTP/1.1\r\nHost: x\r\n"},
                      StalledCase{true, ""}, StalledCase{true, "\x16\x03\x01"}));

TEST_F(WsServer, PlainHttpRequestGets400) {
    startServer();
    int fd = connectRaw(server_->port());
    ASSERT_GE(fd, 0);
    std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), 0), ssize_t(request.size()));
    std::string response;
    char buffer[512];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0) response.append(buffer, size_t(n));
    close(fd);
    EXPECT_EQ(response.rfind("HTTP/1.1 400", 0), 0u) << response;
    EXPECT_EQ(clientCount(), 0u);
}

// Up to maxMessageSize passes; beyond it the server closes with 1009.
TEST_F(WsServer, OversizedMessageClosesWith1009) {
    rtc::WebSocketServerConfiguration config;
    config.maxMessageSize = 1000;
    startServer(config);
    PeerProcess& peer = connectPeer("/big");
    ASSERT_TRUE(peer.out().waitFor("OPEN ").has_value());
    auto client = waitClient(0);
    ASSERT_TRUE(client.has_value());
    peer.sendLine("big 1000");
    EXPECT_TRUE(peer.out().waitFor("BINARY 0202").has_value());
    peer.sendLine("big 1001");
    EXPECT_TRUE(peer.out().waitFor("CLOSED 1009").has_value());
    EXPECT_TRUE(client->log->waitFor("error Message larger than 1000 bytes").has_value());
    EXPECT_TRUE(client->log->waitFor("closed").has_value());
}

TEST_F(WsServer, DefaultLimitIsOneMebibyte) {
    startServer();
    PeerProcess& peer = connectPeer("/big");
    ASSERT_TRUE(peer.out().waitFor("OPEN ").has_value());
    peer.sendLine("big 1048576");
    EXPECT_TRUE(peer.out().waitFor("BINARY 0202", 20s).has_value());
    peer.sendLine("big 1048577");
    EXPECT_TRUE(peer.out().waitFor("CLOSED 1009", 20s).has_value());
}

TEST_F(WsServer, ClientKilledMidConnection) {
    startServer();
    PeerProcess& peer = connectPeer("/k");
    ASSERT_TRUE(peer.out().waitFor("OPEN ").has_value());
    auto client = waitClient(0);
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(client->log->waitFor("open").has_value());
    peer.kill9();
    EXPECT_TRUE(client->log->waitFor("closed").has_value());
    EXPECT_TRUE(client->ws->isClosed());
}

TEST_F(WsServer, ServerSideCloseSends1000) {
    startServer();
    PeerProcess& peer = connectPeer("/c");
    ASSERT_TRUE(peer.out().waitFor("OPEN ").has_value());
    auto client = waitClient(0);
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(client->log->waitFor("open").has_value());
    client->ws->close();
    EXPECT_TRUE(peer.out().waitFor("CLOSED 1000").has_value());
    EXPECT_TRUE(client->log->waitFor("closed").has_value());
}

TEST_F(WsServer, PortInUseOrBadAddressThrows) {
    startServer();
    rtc::WebSocketServerConfiguration same;
    same.port = server_->port();
    same.bindAddress = "127.0.0.1";
    EXPECT_THROW(rtc::WebSocketServer again(same), std::runtime_error);
    rtc::WebSocketServerConfiguration bad;
    bad.port = 0;
    bad.bindAddress = "not-an-address";
    EXPECT_THROW(rtc::WebSocketServer server(bad), std::runtime_error);
}

// stop() refuses new connections and leaves established ones alone.
TEST_F(WsServer, StopKeepsEstablishedConnections) {
    startServer();
    PeerProcess& peer = connectPeer("/s");
    ASSERT_TRUE(peer.out().waitFor("OPEN ").has_value());
    // The peer may see the upgrade response before onClient has run; only then is the
    // connection handed out, and stop() closes the ones not yet handed out.
    ASSERT_TRUE(waitClient(0).has_value());
    uint16_t port = server_->port();
    server_->stop();
    server_->stop();
    EXPECT_LT(connectRaw(port), 0);
    peer.sendLine("text after stop");
    EXPECT_TRUE(peer.out().waitFor("TEXT after stop").has_value());
}

// The server may be destroyed from its own onClient; the connection is not affected.
TEST_F(WsServer, DestroyedFromItsOwnCallback) {
    rtc::WebSocketServerConfiguration config;
    config.port = 0;
    config.bindAddress = "127.0.0.1";
    auto holder = std::make_shared<std::unique_ptr<rtc::WebSocketServer>>(
        std::make_unique<rtc::WebSocketServer>(config));
    const uint16_t port = (*holder)->port();  // read before onClient publishes the holder
    std::atomic<bool> destroyed{false};
    std::shared_ptr<rtc::WebSocket> kept;
    (*holder)->onClient([holder, &kept, &destroyed](std::shared_ptr<rtc::WebSocket> ws) {
        kept = ws;
        holder->reset();
        destroyed = true;
    });
    PeerProcess peer("ws_client.py", {"ws://127.0.0.1:" + std::to_string(port) + "/d"});
    ASSERT_TRUE(peer.out().waitFor("OPEN ").has_value());
    ASSERT_TRUE(eventually([&] { return destroyed.load(); }));
    EXPECT_LT(connectRaw(port), 0) << "no longer listening";
    kept->close();
    EXPECT_TRUE(peer.out().waitFor("CLOSED 1000").has_value());
    kept.reset();
}

}  // namespace
