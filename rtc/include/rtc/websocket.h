#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rtc/common.h"

namespace rtc {

namespace impl {
class WebSocket;
}

struct WebSocketConfiguration {
    // wss: the server's certificate chain is checked against the system's trust store
    // (SSL_CERT_FILE and SSL_CERT_DIR count, read at each open()) and must name the URL's host
    // (DNS name, or IP address for an address literal). true skips both checks.
    bool disableTlsVerification = false;
    // Bound for a whole connection attempt: resolve, TCP, TLS and the HTTP upgrade.
    // Default 10 s.
    std::optional<std::chrono::milliseconds> connectionTimeout;
    // Largest message received or sent, in bytes; a larger incoming message closes the
    // connection with 1009 (RFC 6455 section 7.4.1). Default 1 MiB.
    std::optional<size_t> maxMessageSize;
};

// A WebSocket connection (RFC 6455), as a client (open) or as handed out by a WebSocketServer.
//
// States: Closed until open(), then Connecting, Open, Closing (after close()), Closed.
// A connection attempt that fails ends Closed within the connection timeout, with onError
// (the reason) then onClosed. A connection that ends without a closing handshake (the peer
// vanished, a protocol error, a message over the limit) calls onError then onClosed; a closing
// handshake calls onClosed only. onClosed is called once per open().
//
// Callbacks run on the library's callback threads, never on its I/O threads, one at a time and
// in order for each WebSocket. A callback may block, send on or close this WebSocket, or drop
// the last reference to it. Exceptions thrown by callbacks are caught and logged.
//
// Destroying a client WebSocket closes its connection (a close frame, in the background); no
// callback of it runs afterwards. A WebSocket handed out by a server is kept alive by the
// library until its onClosed has run, whether or not its owner keeps a reference.
class WebSocket final {
  public:
    enum class State : int { Connecting = 0, Open = 1, Closing = 2, Closed = 3 };

    WebSocket();
    explicit WebSocket(WebSocketConfiguration config);
    explicit WebSocket(std::shared_ptr<impl::WebSocket> impl);  // used by WebSocketServer
    ~WebSocket();

    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Connects to a ws:// or wss:// URL: host (name, IPv4 or [IPv6]), optional port, optional
    // path and query. Throws std::invalid_argument for another URL and std::logic_error unless
    // Closed. Returns at once; the outcome comes through the callbacks.
    void open(const std::string& url);
    // Sends a close frame after the messages already queued; Closed and onClosed follow.
    // Does nothing unless Connecting or Open.
    void close();
    // Queues one message (std::string: text, binary: binary). Returns true when nothing else was
    // queued, false if buffered behind earlier messages. Throws std::runtime_error unless Open,
    // or when the message is larger than maxMessageSize.
    bool send(message_variant data);
    bool send(const std::byte* data, size_t size);

    State readyState() const;
    bool isOpen() const;
    bool isClosed() const;
    // Bytes queued and not yet written to the socket.
    size_t bufferedAmount() const;
    // The peer's "ip:port" ("[ip]:port" for IPv6): for a client from the TCP connection on,
    // for a server's connection from its upgrade request on.
    std::optional<std::string> remoteAddress() const;
    // The request target (path and query, e.g. "/connect?name=a"): for a client from open()
    // on, for a server's connection from its upgrade request on. Kept after the close.
    std::optional<std::string> path() const;

    void onOpen(std::function<void()> callback);
    void onClosed(std::function<void()> callback);
    void onError(std::function<void(std::string error)> callback);
    void onMessage(std::function<void(message_variant data)> callback);
    void onMessage(std::function<void(binary data)> binaryCallback,
                   std::function<void(std::string data)> stringCallback);

  private:
    std::shared_ptr<impl::WebSocket> impl_;
};

}  // namespace rtc
