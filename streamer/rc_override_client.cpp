#include "streamer/rc_override_client.h"

#include <stdexcept>

namespace {
constexpr int kAfInet = 2;  // AF_INET
constexpr int kUdp = 17;    // IPPROTO_UDP
constexpr int kTimeoutMs = 1000;
}  // namespace

RcOverrideClient::RcOverrideClient(const std::string& host, int port)
    : socket(std::make_unique<ClientUdp>(host, port)) {
    const char* failure = nullptr;
    if (socket->open(kAfInet, kUdp) != 0) {
        failure = "socket rc override client open";
    } else if (socket->setRecvTimeout(kTimeoutMs) != 0) {
        failure = "socket rc override client setRecvTimeout";
    } else if (socket->setSendTimeout(kTimeoutMs) != 0) {
        failure = "socket rc override client setSendTimeout";
    }
    if (failure != nullptr) {
        socket.reset();
        throw std::runtime_error(failure);
    }
}

RcOverrideClient::~RcOverrideClient() { socket->close(); }

int RcOverrideClient::send(const void* data, unsigned len) { return socket->send(data, len); }
