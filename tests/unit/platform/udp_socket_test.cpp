// UDP sockets on 127.0.0.1 with ephemeral ports: round trips, timeouts, peer filtering of
// the client, the server's bind address and reply peer, close under a blocked receiver,
// reopening, and the error lines of failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "common/udp_socket.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kInet = 2;       // AF_INET
constexpr int kUdp = 17;       // IPPROTO_UDP
constexpr int kWaitMs = 2000;  // receive timeout where a datagram is expected

sockaddr_in address(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

int sendText(Socket& s, const std::string& text) {
    return s.send(text.data(), static_cast<unsigned>(text.size()));
}

int sendTextTo(Socket& s, const std::string& text, const sockaddr_in& to) {
    return s.sendTo(text.data(), static_cast<unsigned>(text.size()), to);
}

// The next datagram's text, or "<none>" when nothing arrives within the receive timeout.
std::string recvText(Socket& s) {
    char buffer[512];
    const int n = s.recv(buffer, sizeof buffer);
    return n < 1 ? "<none>" : std::string(buffer, static_cast<size_t>(n));
}

// An open server on 127.0.0.1 with an ephemeral port and a receive timeout.
std::unique_ptr<ServerUdp> makeServer(int recvTimeoutMs = kWaitMs) {
    auto server = std::make_unique<ServerUdp>("127.0.0.1", 0);
    EXPECT_EQ(server->open(kInet, kUdp), 0);
    EXPECT_EQ(server->setRecvTimeout(recvTimeoutMs), 0);
    EXPECT_GT(server->port(), 0);
    return server;
}

std::unique_ptr<ClientUdp> makeClient(int port, int recvTimeoutMs = kWaitMs) {
    auto client = std::make_unique<ClientUdp>("127.0.0.1", port);
    EXPECT_EQ(client->open(kInet, 0), 0);
    EXPECT_EQ(client->setRecvTimeout(recvTimeoutMs), 0);
    EXPECT_EQ(client->setSendTimeout(kWaitMs), 0);
    return client;
}

// Records the log lines written while it exists, then puts the previous backend back.
class LogCapture : public yovapp::LoggerBackend {
public:
    LogCapture() {
        std::lock_guard<std::mutex> lock(yovapp::Logger::_mutex);
        previous_ = yovapp::Logger::_ilogger;
        yovapp::Logger::_ilogger = this;
    }
    ~LogCapture() override {
        std::lock_guard<std::mutex> lock(yovapp::Logger::_mutex);
        yovapp::Logger::_ilogger = previous_;
    }
    int log(yovapp::level lvl, const char* text) noexcept override {
        lines.push_back({lvl, text});
        return 0;
    }
    void flush() noexcept override {}

    struct Line {
        yovapp::level lvl;
        std::string text;
    };
    std::vector<Line> lines;  // written under Logger::_mutex

private:
    yovapp::LoggerBackend* previous_ = nullptr;
};

TEST(UdpSocket, ClientAndServerRoundTrip) {
    auto server = makeServer();
    auto client = makeClient(server->port());
    EXPECT_EQ(client->port(), server->port());  // a client's port is its peer's

    EXPECT_EQ(sendText(*client, "ping"), 4);
    EXPECT_EQ(recvText(*server), "ping");
    EXPECT_EQ(sendText(*server, "pong"), 4);
    EXPECT_EQ(recvText(*client), "pong");
}

TEST(UdpSocket, ReceiveBufferIsGrantedOnAnOpenSocketOnly) {
    auto server = makeServer();
    const int before = server->setReceiveBuffer(4096);  // the kernel's floor and doubling
    const int granted = server->setReceiveBuffer(4 * 1024 * 1024);
    EXPECT_GT(granted, before);
    if (::geteuid() == 0) {
        EXPECT_GE(granted, 4 * 1024 * 1024);  // beyond rmem_max as root
    }
    server->close();
    EXPECT_EQ(server->setReceiveBuffer(4096), -1);
}

TEST(UdpSocket, ReceiveTimeoutReturnsNothingWithinBoundAndLogsNothing) {
    constexpr int kTimeoutMs = 200;
    auto server = makeServer(kTimeoutMs);
    LogCapture capture;
    char buffer[16];
    sockaddr_in sender{};
    const auto start = steady_clock::now();
    EXPECT_LT(server->recv(buffer, sizeof buffer), 1);
    EXPECT_LT(server->recvFrom(buffer, sizeof buffer, sender), 1);
    const auto elapsed = steady_clock::now() - start;
    // Two waits: each lasts the timeout, and well under three times it.
    EXPECT_GE(elapsed, milliseconds(2 * kTimeoutMs - 20));
    EXPECT_LT(elapsed, milliseconds(2 * 3 * kTimeoutMs));
    EXPECT_TRUE(capture.lines.empty());
}

TEST(UdpSocket, RecvFromGivesSenderAndSendToReachesIt) {
    auto server = makeServer();
    auto other = makeServer();
    const sockaddr_in serverAddress = address("127.0.0.1", server->port());
    EXPECT_EQ(sendTextTo(*other, "hello", serverAddress), 5);

    char buffer[32];
    sockaddr_in sender{};
    ASSERT_EQ(server->recvFrom(buffer, sizeof buffer, sender), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(sender.sin_family, AF_INET);
    EXPECT_EQ(ntohl(sender.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(sender.sin_port), other->port());

    EXPECT_EQ(sendTextTo(*server, "back", sender), 4);
    EXPECT_EQ(recvText(*other), "back");
}

TEST(UdpSocket, LongerDatagramIsCutToTheBuffer) {
    auto server = makeServer();
    auto client = makeClient(server->port());
    const std::string big(300, 'x');
    EXPECT_EQ(sendText(*client, big), 300);
    char buffer[280];
    sockaddr_in sender{};
    EXPECT_EQ(server->recvFrom(buffer, sizeof buffer, sender), 280);
}

TEST(UdpSocket, ClientIgnoresDatagramsFromOtherThanItsPeer) {
    auto peer = makeServer();
    auto intruder = makeServer();
    auto client = makeClient(peer->port());
    ASSERT_EQ(sendText(*client, "hi"), 2);
    char buffer[16];
    sockaddr_in clientAddress{};
    ASSERT_EQ(peer->recvFrom(buffer, sizeof buffer, clientAddress), 2);

    // The intruder's datagram goes first: if it were let in, it would be received first.
    EXPECT_EQ(sendTextTo(*intruder, "intrude", clientAddress), 7);
    EXPECT_EQ(sendTextTo(*peer, "real", clientAddress), 4);
    EXPECT_EQ(recvText(*client), "real");
    ASSERT_EQ(client->setRecvTimeout(200), 0);
    EXPECT_EQ(recvText(*client), "<none>");
}

TEST(UdpSocket, ServerOnLoopbackAddressIsNotReachedOnAnotherLocalAddress) {
    auto server = makeServer();
    auto sender = makeServer();
    // The whole of 127/8 is local on Linux; the server listens on 127.0.0.1 only.
    EXPECT_EQ(sendTextTo(*sender, "other", address("127.0.0.2", server->port())), 5);
    EXPECT_EQ(sendTextTo(*sender, "right", address("127.0.0.1", server->port())), 5);
    EXPECT_EQ(recvText(*server), "right");
}

TEST(UdpSocket, ServerSendAnswersTheLastSender) {
    auto server = makeServer();
    EXPECT_EQ(sendText(*server, "nobody"), -1);

    auto first = makeClient(server->port(), 200);
    auto second = makeClient(server->port(), 200);
    ASSERT_EQ(sendText(*first, "1"), 1);
    ASSERT_EQ(recvText(*server), "1");
    EXPECT_EQ(sendText(*server, "to first"), 8);
    EXPECT_EQ(recvText(*first), "to first");

    ASSERT_EQ(sendText(*second, "2"), 1);
    ASSERT_EQ(recvText(*server), "2");
    EXPECT_EQ(sendText(*server, "to second"), 9);
    EXPECT_EQ(recvText(*second), "to second");
    EXPECT_EQ(recvText(*first), "<none>");
}

// Closes `socket` on one thread while another is blocked in `recv` without a timeout; both
// must return promptly. `unblock` sends the receiver a datagram, used only when close failed
// to wake it, so that a failing test ends instead of hanging.
void expectCloseWakesReceiver(Socket& socket, const std::function<void()>& unblock) {
    std::promise<int> received;
    std::thread receiver([&] {
        char buffer[16];
        received.set_value(socket.recv(buffer, sizeof buffer));
    });
    std::this_thread::sleep_for(milliseconds(100));  // let the receiver block
    std::thread closer([&] { socket.close(); });
    auto result = received.get_future();
    const bool woken = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!woken) unblock();
    receiver.join();
    closer.join();
    EXPECT_TRUE(woken) << socket.name() << ": close did not wake the receiver";
    EXPECT_LT(result.get(), 1);
    EXPECT_FALSE(socket.isOpen());
}

TEST(UdpSocket, CloseWakesAThreadBlockedInRecv) {
    ServerUdp server("127.0.0.1", 0);
    ASSERT_EQ(server.open(kInet, kUdp), 0);
    const int port = server.port();
    expectCloseWakesReceiver(server, [port] {
        auto poker = makeServer();
        sendTextTo(*poker, "wake", address("127.0.0.1", port));
    });

    auto peer = makeServer();
    ClientUdp client("127.0.0.1", peer->port());
    ASSERT_EQ(client.open(kInet, kUdp), 0);
    ASSERT_EQ(sendText(client, "hi"), 2);
    ASSERT_EQ(recvText(*peer), "hi");
    expectCloseWakesReceiver(client, [&peer] { sendText(*peer, "wake"); });
}

TEST(UdpSocket, ClosedSocketRefusesTransfersAndReopens) {
    auto server = makeServer();
    EXPECT_EQ(server->open(kInet, kUdp), -1);  // already open
    auto client = makeClient(server->port());
    ASSERT_EQ(sendText(*client, "a"), 1);
    ASSERT_EQ(recvText(*server), "a");

    server->close();
    client->close();
    server->close();  // a second close does nothing
    char buffer[8];
    EXPECT_FALSE(server->isOpen());
    EXPECT_EQ(server->recv(buffer, sizeof buffer), -1);
    EXPECT_EQ(sendText(*client, "b"), -1);
    EXPECT_EQ(server->port(), 0);  // the configured port again

    ASSERT_EQ(server->open(kInet, kUdp), 0);
    ASSERT_EQ(server->setRecvTimeout(kWaitMs), 0);
    EXPECT_EQ(sendText(*server, "x"), -1);  // the new socket has heard from no one
    ClientUdp again("127.0.0.1", server->port());
    ASSERT_EQ(again.open(kInet, kUdp), 0);
    ASSERT_EQ(client->open(kInet, kUdp), 0);
    EXPECT_EQ(sendText(again, "c"), 1);
    EXPECT_EQ(recvText(*server), "c");
}

TEST(UdpSocket, FailuresLogOneErrorLineWithTheSocketName) {
    ServerUdp foreign("192.0.2.1", 0);  // TEST-NET-1 (RFC 5737): not a local address
    ClientUdp portless("127.0.0.1", 0);
    ServerUdp v6("127.0.0.1", 0);
    ServerUdp closed("127.0.0.1", 0);
    const struct {
        const Socket& socket;
        std::function<int()> attempt;
        const char* expected;  // part of the line besides the socket's name
    } cases[] = {
        {foreign, [&] { return foreign.open(kInet, kUdp); }, "bind"},
        {portless, [&] { return portless.open(kInet, 0); }, "port out of range"},
        {v6, [&] { return v6.open(10, 0); }, "AF_INET"},  // 10: AF_INET6
        {closed, [&] { return closed.setRecvTimeout(1000); }, "not open"},
        {closed, [&] { return closed.setSendTimeout(-1); }, "negative"},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        EXPECT_NE(c.attempt(), 0) << c.socket.name() << ": " << c.expected;
        ASSERT_EQ(capture.lines.size(), 1u) << c.socket.name() << ": " << c.expected;
        const std::string& line = capture.lines[0].text;
        EXPECT_EQ(capture.lines[0].lvl, yovapp::level::error) << line;
        EXPECT_NE(line.find(c.socket.name()), std::string::npos) << line;
        EXPECT_NE(line.find(c.expected), std::string::npos) << line;
    }
    EXPECT_FALSE(foreign.isOpen());
    EXPECT_FALSE(portless.isOpen());
    EXPECT_NE(foreign.name().find("192.0.2.1:0"), std::string::npos);
}

}  // namespace
