// The streamer's end of the MAVLink proxy port: a UDP server that hands every datagram from
// the link daemon to a handler, and sends viewers' telemetry back to whoever sent last.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/udp_socket.h"

class TelemetryProxy {
public:
    using Handler = std::function<void(void* data, int length)>;

    // Opens a ServerUdp on `port` with 1000 ms timeouts; throws std::runtime_error
    // ("socket fc client open", "... setRecvTimeout", "... setSendTimeout") on failure.
    explicit TelemetryProxy(int port);
    // Stops and joins the receive thread (within about one receive timeout), closes the socket.
    ~TelemetryProxy();
    TelemetryProxy(const TelemetryProxy&) = delete;
    TelemetryProxy& operator=(const TelemetryProxy&) = delete;

    // Replaces the handler; call before start. The handler runs on the receive thread with a
    // buffer that is valid only during the call, and must return normally.
    void setReceiveHandler(Handler handler);
    // Starts the receive thread; a second call does nothing.
    void start();
    // One datagram to the sender of the last datagram received; -1 before the first one.
    int sendToPeer(const void* data, unsigned len);

private:
    void receiveLoop();

    std::unique_ptr<ServerUdp> socket;
    std::atomic<bool> running{false};
    std::thread receiveThread;
    Handler handler;
    const int bufferSize = 280;  // the largest MAVLink 2 frame: 10 + 255 + 2 + 13
    std::mutex peerMutex;
    bool havePeer = false;
    sockaddr_in peer{};
};
