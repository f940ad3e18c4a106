#include "streamer/telemetry_proxy.h"

#include <chrono>
#include <stdexcept>
#include <vector>

namespace {
constexpr int kAfInet = 2;     // what the common library's open takes: AF_INET
constexpr int kUdp = 17;       // IPPROTO_UDP
constexpr int kTimeoutMs = 1000;
}  // namespace

TelemetryProxy::TelemetryProxy(int port) : socket(std::make_unique<ServerUdp>(port)) {
    const char* failure = nullptr;
    if (socket->open(kAfInet, kUdp) != 0) {
        failure = "socket fc client open";
    } else if (socket->setRecvTimeout(kTimeoutMs) != 0) {
        failure = "socket fc client setRecvTimeout";
    } else if (socket->setSendTimeout(kTimeoutMs) != 0) {
        failure = "socket fc client setSendTimeout";
    }
    if (failure != nullptr) {
        socket.reset();
        throw std::runtime_error(failure);
    }
}

TelemetryProxy::~TelemetryProxy() {
    running = false;
    if (receiveThread.joinable()) receiveThread.join();
    socket->close();
    handler = nullptr;
}

void TelemetryProxy::setReceiveHandler(Handler newHandler) { handler = std::move(newHandler); }

void TelemetryProxy::start() {
    if (running.exchange(true)) return;
    receiveThread = std::thread(&TelemetryProxy::receiveLoop, this);
}

int TelemetryProxy::sendToPeer(const void* data, unsigned len) {
    sockaddr_in target{};
    {
        std::lock_guard<std::mutex> lock(peerMutex);
        if (!havePeer) return -1;
        target = peer;
    }
    return socket->sendTo(data, len, target);
}

void TelemetryProxy::receiveLoop() {
    std::vector<unsigned char> buffer(bufferSize);
    while (running.load()) {
        std::fill(buffer.begin(), buffer.end(), 0);
        sockaddr_in sender{};
        const int n = socket->recvFrom(buffer.data(), bufferSize, sender);
        if (n >= 1) {
            {
                std::lock_guard<std::mutex> lock(peerMutex);
                peer = sender;
                havePeer = true;
            }
            if (handler) {
                handler(buffer.data(), n);
                continue;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // resumed if interrupted
    }
}
