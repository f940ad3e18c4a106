#include "websocket_impl.h"

#include <stdexcept>

#include "constants.h"
#include "logging.h"
#include "ws_url.h"

namespace rtc::impl {

WebSocket::WebSocket(WebSocketConfiguration config)
    : config_(std::move(config)),
      maxMessageSize_(config_.maxMessageSize.value_or(kDefaultMaxMessageSize)),
      serverSide_(false),
      queue_(SerialQueue::create()) {}

WebSocket::WebSocket(size_t maxMessageSize, bool serverSide)
    : maxMessageSize_(maxMessageSize), serverSide_(serverSide), queue_(SerialQueue::create()) {}

WebSocket::~WebSocket() {
    try {
        // An ended transport goes with this object, so the I/O pool may end on this thread;
        // else the transport finishes in the background.
        if (transport_ && state_.load() != State::Closed) transport_->close();
    } catch (...) {
        // Destructors never throw; the transport then ends by its own timeouts.
    }
}

void WebSocket::accept(std::shared_ptr<IoPool> pool, boost::asio::ip::tcp::socket socket,
                       WsServerOptions options, Announce announce) {
    std::shared_ptr<WebSocket> self(new WebSocket(options.maxMessageSize, true));
    auto publicSocket = std::make_shared<rtc::WebSocket>(self);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->keepAlive_ = std::move(publicSocket);
    self->announce_ = std::move(announce);
    self->state_ = State::Connecting;
    self->transport_ = makeServerTransport(std::move(pool), std::move(socket), std::move(options),
                                           self->transportCallbacks());
    self->transport_->start();
}

void WebSocket::open(const std::string& url) {
    if (serverSide_) throw std::logic_error("A server's WebSocket cannot be opened");
    WsUrl parsed = parseWsUrl(url);
    std::lock_guard<std::mutex> lock(mutex_);
    State expected = State::Closed;
    if (!state_.compare_exchange_strong(expected, State::Connecting)) {
        throw std::logic_error("WebSocket must be closed before opening");
    }
    path_ = parsed.target;
    remote_.reset();
    std::string endpoint = parsed.hostHeader();  // never the query: it may carry a secret
    WsClientOptions options{std::move(parsed), !config_.disableTlsVerification,
                            config_.connectionTimeout.value_or(kDefaultConnectionTimeout),
                            maxMessageSize_};
    try {
        transport_ = makeClientTransport(IoPool::get(), std::move(options), transportCallbacks());
    } catch (...) {
        state_ = State::Closed;
        throw;
    }
    logf(LogLevel::Info, "WebSocket: connecting to %s", endpoint.c_str());
    transport_->start();
}

void WebSocket::close() {
    State current = state_.load();
    while (current == State::Connecting || current == State::Open) {
        if (state_.compare_exchange_weak(current, State::Closing)) break;
    }
    if (current != State::Connecting && current != State::Open) return;
    std::shared_ptr<WsTransport> transport;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        transport = transport_;
    }
    if (transport) transport->close();
}

bool WebSocket::send(message_variant message) {
    if (state_.load() != State::Open) throw std::runtime_error("WebSocket is not open");
    size_t size = std::visit([](const auto& data) { return data.size(); }, message);
    if (size > maxMessageSize_) throw std::runtime_error("Message size exceeds limit");
    std::shared_ptr<WsTransport> transport;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        transport = transport_;
    }
    return transport->send(std::move(message)) == 0;
}

size_t WebSocket::bufferedAmount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return transport_ ? transport_->bufferedAmount() : 0;
}

std::optional<std::string> WebSocket::remoteAddress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return remote_;
}

std::optional<std::string> WebSocket::path() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
}

void WebSocket::resetCallbacks() {
    openCallback = nullptr;
    closedCallback = nullptr;
    errorCallback = nullptr;
    messageCallback = nullptr;
}

template <typename Task>
void WebSocket::post(Task task) {
    queue_->post([weak = weak_from_this(), task = std::move(task)]() mutable {
        if (auto self = weak.lock()) task(*self);
    });
}

WsTransportCallbacks WebSocket::transportCallbacks() {
    std::weak_ptr<WebSocket> weak = weak_from_this();
    WsTransportCallbacks callbacks;
    callbacks.onRequest = [weak](std::string target, std::string remote) {
        if (auto self = weak.lock()) self->onTransportRequest(std::move(target), std::move(remote));
    };
    callbacks.onOpen = [weak](std::string remote) {
        if (auto self = weak.lock()) self->onTransportOpen(std::move(remote));
    };
    callbacks.onMessage = [weak](message_variant message) {
        if (auto self = weak.lock()) self->onTransportMessage(std::move(message));
    };
    callbacks.onClosed = [weak](std::optional<std::string> error) {
        if (auto self = weak.lock()) self->onTransportClosed(std::move(error));
    };
    return callbacks;
}

void WebSocket::onTransportRequest(std::string target, std::string remote) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        path_ = std::move(target);
        remote_ = std::move(remote);
    }
    post([](WebSocket& self) {
        std::shared_ptr<rtc::WebSocket> publicSocket;
        Announce announce;
        {
            std::lock_guard<std::mutex> lock(self.mutex_);
            publicSocket = self.keepAlive_;
            announce = self.announce_;
        }
        if (publicSocket && announce) announce(std::move(publicSocket));
    });
}

void WebSocket::onTransportOpen(std::string remote) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        remote_ = std::move(remote);
    }
    State expected = State::Connecting;
    if (!state_.compare_exchange_strong(expected, State::Open)) return;  // close() came first
    logf(LogLevel::Info, "WebSocket: open, peer %s", peerName().c_str());
    post([](WebSocket& self) { self.openCallback(); });
}

void WebSocket::onTransportMessage(message_variant message) {
    post([message = std::move(message)](WebSocket& self) mutable {
        self.messageCallback(std::move(message));
    });
}

void WebSocket::onTransportClosed(std::optional<std::string> error) {
    state_.store(State::Closed);
    if (error) {
        logf(LogLevel::Warning, "WebSocket: peer %s: %s", peerName().c_str(), error->c_str());
    } else {
        logf(LogLevel::Info, "WebSocket: closed, peer %s", peerName().c_str());
    }
    post([error = std::move(error)](WebSocket& self) {
        if (error) self.errorCallback(*error);
        self.closedCallback();
        std::shared_ptr<rtc::WebSocket> keepAlive;
        {
            std::lock_guard<std::mutex> lock(self.mutex_);
            keepAlive = std::move(self.keepAlive_);
            self.announce_ = nullptr;
        }
        // keepAlive goes here, after the callback; it may hold the last reference.
    });
}

std::string WebSocket::peerName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return remote_.value_or("(not connected)");
}

}  // namespace rtc::impl
