#include "rtc/websocketserver.h"

#include "ws_server.h"

namespace rtc {

WebSocketServer::WebSocketServer() : WebSocketServer(WebSocketServerConfiguration()) {}

WebSocketServer::WebSocketServer(WebSocketServerConfiguration config)
    : impl_(impl::WebSocketServer::create(std::move(config))) {}

WebSocketServer::~WebSocketServer() {
    try {
        impl_->setClientCallback(nullptr);
        impl_->stop();
    } catch (...) {
        // Destructors never throw.
    }
}

void WebSocketServer::stop() { impl_->stop(); }

uint16_t WebSocketServer::port() const { return impl_->port(); }

void WebSocketServer::onClient(std::function<void(std::shared_ptr<WebSocket>)> callback) {
    impl_->setClientCallback(std::move(callback));
}

}  // namespace rtc
