#include "ws_server.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <stdexcept>

#include "constants.h"
#include "logging.h"
#include "tls_transport.h"
#include "websocket_impl.h"

namespace rtc::impl {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

std::shared_ptr<WebSocketServer> WebSocketServer::create(WebSocketServerConfiguration config) {
    std::shared_ptr<WebSocketServer> server(new WebSocketServer(std::move(config)));
    server->listen();
    server->acceptNext();
    return server;
}

WebSocketServer::WebSocketServer(WebSocketServerConfiguration config)
    : pool_(IoPool::get()),
      config_(std::move(config)),
      options_{nullptr, config_.connectionTimeout.value_or(kDefaultConnectionTimeout),
               config_.maxMessageSize.value_or(kDefaultMaxMessageSize)},
      strand_(net::make_strand(pool_->context())),
      acceptor_(strand_),
      retryTimer_(strand_) {
    if (config_.enableTls) options_.tls = makeServerTlsContext(config_);
}

// Binds config_.bindAddress, or "::" for both families ("0.0.0.0" where IPv6 is missing).
void WebSocketServer::listen() {
    std::string text = config_.bindAddress.value_or("::");
    error_code ec;
    net::ip::address address = net::ip::make_address(text, ec);
    if (ec) throw std::runtime_error("WebSocketServer: invalid bind address '" + text + "'");
    tcp::endpoint endpoint(address, config_.port);
    acceptor_.open(endpoint.protocol(), ec);
    if (ec && !config_.bindAddress) {
        endpoint = tcp::endpoint(tcp::v4(), config_.port);
        acceptor_.open(endpoint.protocol(), ec);
    }
    if (!ec && endpoint.address().is_v6() && !config_.bindAddress) {
        acceptor_.set_option(net::ip::v6_only(false), ec);
    }
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        throw std::runtime_error("WebSocketServer: cannot listen on " + endpointText(endpoint) +
                                 ": " + ec.message());
    }
    port_ = acceptor_.local_endpoint().port();
    logf(LogLevel::Info, "WebSocketServer: listening on %s%s",
         endpointText(acceptor_.local_endpoint()).c_str(), options_.tls ? " (TLS)" : "");
}

void WebSocketServer::stop() {
    if (stopped_.exchange(true)) return;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> closed = done->get_future();
    net::post(strand_, [self = shared_from_this(), done] {
        error_code ignored;
        self->acceptor_.close(ignored);
        self->retryTimer_.cancel();
        done->set_value();
    });
    if (!pool_->onPoolThread()) closed.wait();
    logf(LogLevel::Info, "WebSocketServer: stopped listening on port %u",
         static_cast<unsigned>(port_));
}

void WebSocketServer::setClientCallback(ClientCallback callback) {
    auto shared = callback ? std::make_shared<const ClientCallback>(std::move(callback)) : nullptr;
    std::lock_guard<std::mutex> lock(callbackMutex_);
    clientCallback_ = std::move(shared);
}

void WebSocketServer::acceptNext() {
    acceptor_.async_accept(net::make_strand(pool_->context()),
                           [self = shared_from_this()](const error_code& ec, tcp::socket socket) {
                               self->onAccepted(ec, std::move(socket));
                           });
}

void WebSocketServer::onAccepted(const error_code& ec, tcp::socket socket) {
    if (stopped_ || ec == net::error::operation_aborted) return;
    if (ec) {
        logf(LogLevel::Warning, "WebSocketServer: accept failed: %s", ec.message().c_str());
        return retryAccept();
    }
    try {
        std::weak_ptr<WebSocketServer> weak = weak_from_this();
        WebSocket::accept(pool_, std::move(socket), options_,
                          [weak](std::shared_ptr<rtc::WebSocket> client) {
                              if (auto self = weak.lock()) {
                                  self->announce(std::move(client));
                              } else {
                                  client->close();
                              }
                          });
    } catch (const std::exception& e) {
        logf(LogLevel::Error, "WebSocketServer: cannot serve a connection: %s", e.what());
    }
    acceptNext();
}

// Out of file descriptors or memory: try again a little later instead of spinning.
void WebSocketServer::retryAccept() {
    retryTimer_.expires_after(kAcceptRetryDelay);
    retryTimer_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (!ec && !self->stopped_) self->acceptNext();
    });
}

// On the connection's callback queue.
void WebSocketServer::announce(std::shared_ptr<rtc::WebSocket> client) {
    std::shared_ptr<const ClientCallback> callback;
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        callback = clientCallback_;
    }
    if (stopped_ || !callback) {
        logf(LogLevel::Info, "WebSocketServer: %s, connection closed",
             stopped_ ? "stopped" : "no client callback");
        client->close();
        return;
    }
    (*callback)(std::move(client));
}

}  // namespace rtc::impl
