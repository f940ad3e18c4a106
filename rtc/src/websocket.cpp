#include "rtc/websocket.h"

#include "logging.h"
#include "websocket_impl.h"

namespace rtc {

WebSocket::WebSocket() : WebSocket(WebSocketConfiguration()) {}

WebSocket::WebSocket(WebSocketConfiguration config)
    : impl_(std::make_shared<impl::WebSocket>(std::move(config))) {}

WebSocket::WebSocket(std::shared_ptr<impl::WebSocket> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
    try {
        impl_->resetCallbacks();
        impl_->close();
    } catch (...) {
        // Destructors never throw.
    }
}

void WebSocket::open(const std::string& url) { impl_->open(url); }

void WebSocket::close() { impl_->close(); }

bool WebSocket::send(message_variant data) { return impl_->send(std::move(data)); }

bool WebSocket::send(const std::byte* data, size_t size) {
    return impl_->send(binary(data, data + size));
}

WebSocket::State WebSocket::readyState() const { return impl_->state(); }

bool WebSocket::isOpen() const { return impl_->state() == State::Open; }

bool WebSocket::isClosed() const { return impl_->state() == State::Closed; }

size_t WebSocket::bufferedAmount() const { return impl_->bufferedAmount(); }

std::optional<std::string> WebSocket::remoteAddress() const { return impl_->remoteAddress(); }

std::optional<std::string> WebSocket::path() const { return impl_->path(); }

void WebSocket::onOpen(std::function<void()> callback) {
    impl_->openCallback = std::move(callback);
}

void WebSocket::onClosed(std::function<void()> callback) {
    impl_->closedCallback = std::move(callback);
}

void WebSocket::onError(std::function<void(std::string)> callback) {
    impl_->errorCallback = std::move(callback);
}

void WebSocket::onMessage(std::function<void(message_variant)> callback) {
    impl_->messageCallback = std::move(callback);
}

void WebSocket::onMessage(std::function<void(binary)> binaryCallback,
                          std::function<void(std::string)> stringCallback) {
    impl_->messageCallback = [binaryCallback, stringCallback](message_variant data) {
        if (auto* text = std::get_if<std::string>(&data)) {
            if (stringCallback) stringCallback(std::move(*text));
        } else if (binaryCallback) {
            binaryCallback(std::move(std::get<binary>(data)));
        }
    };
}

}  // namespace rtc
