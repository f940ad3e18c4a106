#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rtc/websocket.h"

namespace rtc {

namespace impl {
class WebSocketServer;
}

struct WebSocketServerConfiguration {
    uint16_t port = 8080;  // 0: an ephemeral port, see WebSocketServer::port()
    bool enableTls = false;
    // With enableTls: the certificate chain and private key (PEM). Without both, a self-signed
    // ECDSA P-256 certificate is generated when the server starts.
    std::optional<std::string> certificatePemFile;
    std::optional<std::string> keyPemFile;
    std::optional<std::string> keyPemPass;
    // Default "::" (IPv6 and IPv4), or "0.0.0.0" where IPv6 is not available.
    std::optional<std::string> bindAddress;
    // Largest message received or sent, in bytes. Default 1 MiB.
    std::optional<size_t> maxMessageSize;
    // Bound for a connection's TLS handshake and HTTP upgrade request. Default 10 s.
    std::optional<std::chrono::milliseconds> connectionTimeout;
};

// A WebSocket server. Listens from the constructor on (throws std::runtime_error when it
// cannot) until stop() or destruction.
//
// onClient is called with each new connection once its HTTP upgrade request has been read,
// while the upgrade is being accepted: path() and remoteAddress() are known, isOpen() turns
// true as soon as the upgrade response is written. It runs on that connection's own callback
// queue, before any other callback of the connection, so onOpen follows it; calls for
// different connections may run at the same time. It may block (e.g. poll isOpen()), but it
// must not wait for a callback of the same connection, which runs only after it returns.
class WebSocketServer final {
  public:
    WebSocketServer();
    explicit WebSocketServer(WebSocketServerConfiguration config);
    ~WebSocketServer();

    WebSocketServer(const WebSocketServer&) = delete;
    WebSocketServer& operator=(const WebSocketServer&) = delete;

    // Stops listening; connections not yet handed to onClient are closed. Connections already
    // handed out are not affected. Idempotent.
    void stop();
    // The port listened on (the one chosen by the system when configured 0).
    uint16_t port() const;

    void onClient(std::function<void(std::shared_ptr<WebSocket>)> callback);

  private:
    std::shared_ptr<impl::WebSocketServer> impl_;
};

}  // namespace rtc
