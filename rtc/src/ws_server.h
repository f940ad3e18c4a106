#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "rtc/websocketserver.h"
#include "threadpool.h"
#include "ws_transport.h"

// The listening side of rtc::WebSocketServer: accepts TCP connections on the I/O pool and
// makes each a server-side impl::WebSocket.
namespace rtc::impl {

class WebSocketServer : public std::enable_shared_from_this<WebSocketServer> {
  public:
    using ClientCallback = std::function<void(std::shared_ptr<rtc::WebSocket>)>;

    // Listens at once. Throws std::runtime_error when it cannot (address, port, TLS files).
    static std::shared_ptr<WebSocketServer> create(WebSocketServerConfiguration config);

    WebSocketServer(const WebSocketServer&) = delete;
    WebSocketServer& operator=(const WebSocketServer&) = delete;

    // Closes the listening socket; waits for that unless called on an I/O thread. Idempotent.
    void stop();
    uint16_t port() const { return port_; }
    // The callback is called without any lock of the server held, so calls for different
    // connections may run at the same time.
    void setClientCallback(ClientCallback callback);

  private:
    explicit WebSocketServer(WebSocketServerConfiguration config);
    void listen();
    void acceptNext();
    void onAccepted(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
    void retryAccept();
    void announce(std::shared_ptr<rtc::WebSocket> socket);

    std::shared_ptr<IoPool> pool_;  // first: the I/O objects below go before it
    const WebSocketServerConfiguration config_;
    WsServerOptions options_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retryTimer_;
    uint16_t port_ = 0;
    std::atomic<bool> stopped_{false};

    std::mutex callbackMutex_;
    std::shared_ptr<const ClientCallback> clientCallback_;
};

}  // namespace rtc::impl
