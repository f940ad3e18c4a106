// The streamer's end of the RC-override port: every viewer "joystick" message goes to the
// link daemon as one UDP datagram.
#pragma once

#include <memory>
#include <string>

#include "common/udp_socket.h"

class RcOverrideClient {
public:
    // Opens a ClientUdp to host:port with 1000 ms timeouts; throws std::runtime_error
    // ("socket rc override client open", "... setRecvTimeout", "... setSendTimeout").
    RcOverrideClient(const std::string& host, int port);
    ~RcOverrideClient();
    RcOverrideClient(const RcOverrideClient&) = delete;
    RcOverrideClient& operator=(const RcOverrideClient&) = delete;

    // One datagram; the byte count, below 1 when nothing was sent. Safe from any thread.
    int send(const void* data, unsigned len);

private:
    std::unique_ptr<ClientUdp> socket;
};
