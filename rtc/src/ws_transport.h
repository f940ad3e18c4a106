#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rtc/common.h"
#include "threadpool.h"
#include "ws_url.h"

// The WebSocket protocol layer (RFC 6455) over TCP or TLS, on the I/O pool. One transport
// carries one connection; all its work runs on its own strand.
namespace rtc::impl {

// Called on the transport's I/O strand, so they must return quickly and never block.
struct WsTransportCallbacks {
    // Server only: the upgrade request has been read (its target and the peer's address); the
    // upgrade response follows.
    std::function<void(std::string target, std::string remote)> onRequest;
    // The upgrade has completed; the peer's address.
    std::function<void(std::string remote)> onOpen;
    std::function<void(message_variant message)> onMessage;
    // Exactly once, as the last call. No error after a closing handshake, or after close()
    // (during the attempt too); else the reason.
    std::function<void(std::optional<std::string> error)> onClosed;
};

struct WsClientOptions {
    WsUrl url;
    bool verifyTls = true;
    std::chrono::milliseconds connectionTimeout;
    size_t maxMessageSize;
};

struct WsServerOptions {
    std::shared_ptr<boost::asio::ssl::context> tls;  // nullptr: plain TCP
    std::chrono::milliseconds connectionTimeout;     // TLS handshake and upgrade request
    size_t maxMessageSize;
};

class WsTransport {
  public:
    virtual ~WsTransport() = default;

    // Starts the connection attempt (client) or the handshake (server). Call once.
    virtual void start() = 0;
    // Queues a message, written in order once open; dropped after close() or the end.
    // Thread-safe. Returns the bytes that were queued before it.
    virtual size_t send(message_variant message) = 0;
    // Closes after the queued messages (a close frame, code 1000), or ends the attempt.
    // Thread-safe, idempotent.
    virtual void close() = 0;
    virtual size_t bufferedAmount() const = 0;
};

// Throws std::runtime_error when the TLS context cannot be made.
std::shared_ptr<WsTransport> makeClientTransport(std::shared_ptr<IoPool> pool,
                                                 WsClientOptions options,
                                                 WsTransportCallbacks callbacks);

// socket: accepted, with a strand of pool as its executor.
std::shared_ptr<WsTransport> makeServerTransport(std::shared_ptr<IoPool> pool,
                                                 boost::asio::ip::tcp::socket socket,
                                                 WsServerOptions options,
                                                 WsTransportCallbacks callbacks);

// "ip:port", "[ip]:port" for IPv6; IPv4-mapped IPv6 addresses as IPv4.
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace rtc::impl
