#include "ws_transport.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstring>
#include <deque>
#include <type_traits>

#include "constants.h"
#include "logging.h"
#include "tls_transport.h"

namespace rtc::impl {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

size_t messageSize(const message_variant& message) {
    return std::visit([](const auto& data) { return data.size(); }, message);
}

const void* messageData(const message_variant& message) {
    return std::visit([](const auto& data) -> const void* { return data.data(); }, message);
}

message_variant takeMessage(beast::flat_buffer& buffer, bool text) {
    auto data = buffer.data();
    message_variant message;
    if (text) {
        message = std::string(static_cast<const char*>(data.data()), data.size());
    } else {
        const auto* bytes = static_cast<const std::byte*>(data.data());
        message = binary(bytes, bytes + data.size());
    }
    buffer.consume(buffer.size());
    if (buffer.capacity() > 64 * 1024) buffer.shrink_to_fit();  // after a large message
    return message;
}

// The websocket stream over Next, on a new strand (client) or on the socket's strand (server).
template <typename Next>
websocket::stream<Next> makeStream(IoPool& pool, ssl::context* tls) {
    if constexpr (std::is_same_v<Next, TlsStream>) {
        return websocket::stream<Next>(net::make_strand(pool.context()), *tls);
    } else {
        (void)tls;
        return websocket::stream<Next>(net::make_strand(pool.context()));
    }
}

template <typename Next>
websocket::stream<Next> makeStream(tcp::socket&& socket, ssl::context* tls) {
    if constexpr (std::is_same_v<Next, TlsStream>) {
        return websocket::stream<Next>(std::move(socket), *tls);
    } else {
        (void)tls;
        return websocket::stream<Next>(std::move(socket));
    }
}

struct Outgoing {
    message_variant message;
    size_t size;
};

// One connection. Every member below the atomics is touched only on the strand.
template <typename Next>
class WsStream final : public WsTransport, public std::enable_shared_from_this<WsStream<Next>> {
    static constexpr bool kTls = std::is_same_v<Next, TlsStream>;

  public:
    WsStream(std::shared_ptr<IoPool> pool, WsClientOptions options,
             std::shared_ptr<ssl::context> tls, WsTransportCallbacks callbacks)
        : pool_(std::move(pool)),
          tls_(std::move(tls)),
          ws_(makeStream<Next>(*pool_, tls_.get())),
          executor_(ws_.get_executor()),
          resolver_(executor_),
          timer_(executor_),
          server_(false),
          url_(std::move(options.url)),
          verifyTls_(options.verifyTls),
          connectionTimeout_(options.connectionTimeout),
          maxMessageSize_(options.maxMessageSize),
          callbacks_(std::move(callbacks)) {}

    WsStream(std::shared_ptr<IoPool> pool, tcp::socket socket, WsServerOptions options,
             WsTransportCallbacks callbacks)
        : pool_(std::move(pool)),
          tls_(std::move(options.tls)),
          ws_(makeStream<Next>(std::move(socket), tls_.get())),
          executor_(ws_.get_executor()),
          resolver_(executor_),
          timer_(executor_),
          server_(true),
          connectionTimeout_(options.connectionTimeout),
          maxMessageSize_(options.maxMessageSize),
          callbacks_(std::move(callbacks)) {}

    void start() override {
        net::post(executor_, [self = this->shared_from_this()] { self->begin(); });
    }

    size_t send(message_variant message) override {
        size_t size = messageSize(message);
        size_t before = buffered_.fetch_add(size);
        net::post(executor_,
                  [self = this->shared_from_this(), m = std::move(message), size]() mutable {
                      self->enqueue(Outgoing{std::move(m), size});
                  });
        return before;
    }

    void close() override {
        net::post(executor_, [self = this->shared_from_this()] { self->requestClose(); });
    }

    size_t bufferedAmount() const override { return buffered_.load(); }

  private:
    using Self = std::shared_ptr<WsStream>;
    Self self() { return this->shared_from_this(); }

    void begin() {
        armTimer(connectionTimeout_);
        if (server_) {
            serverBegin();
        } else {
            resolve();
        }
    }

    // --- client: resolve, TCP, TLS, upgrade ---

    void resolve() {
        resolver_.async_resolve(url_.host, std::to_string(url_.port),
                                [self = self()](error_code ec, tcp::resolver::results_type r) {
                                    self->onResolved(ec, r);
                                });
    }

    void onResolved(error_code ec, const tcp::resolver::results_type& results) {
        if (finished_) return;
        if (ec) return finish("Cannot resolve " + url_.host + ": " + ec.message());
        beast::get_lowest_layer(ws_).async_connect(
            results, [self = self()](error_code e, const tcp::endpoint& endpoint) {
                self->onConnected(e, endpoint);
            });
    }

    void onConnected(error_code ec, const tcp::endpoint& endpoint) {
        if (finished_) return;
        if (ec) return finish("Cannot connect to " + url_.hostHeader() + ": " + ec.message());
        remote_ = endpointText(endpoint);
        if constexpr (kTls) {
            try {
                prepareClientTls(ws_.next_layer().native_handle(), url_.host, verifyTls_);
            } catch (const std::exception& e) {
                return finish(std::string(e.what()));
            }
            ws_.next_layer().async_handshake(ssl::stream_base::client,
                                             [self = self()](error_code e) { self->onTls(e); });
        } else {
            upgrade();
        }
    }

    void onTls(error_code ec) {
        if (finished_) return;
        if (ec) {
            SSL* ssl = nullptr;
            if constexpr (kTls) ssl = ws_.next_layer().native_handle();
            return finish("TLS handshake failed: " + describeTlsError(ssl, ec));
        }
        if (server_) {
            readRequest();
        } else {
            upgrade();
        }
    }

    void upgrade() {
        configureHandshake();
        ws_.async_handshake(upgradeResponse_, url_.hostHeader(), url_.target,
                            [self = self()](error_code ec) { self->onUpgraded(ec); });
    }

    void onUpgraded(error_code ec) {
        if (finished_) return;
        if (ec) {
            std::string status = std::to_string(upgradeResponse_.result_int());
            return finish("WebSocket upgrade failed: " + ec.message() +
                          (upgradeResponse_.result_int() ? " (HTTP " + status + ")" : ""));
        }
        opened();
    }

    // --- server: TLS, upgrade request, upgrade response ---

    void serverBegin() {
        error_code ec;
        tcp::endpoint endpoint = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
        if (ec) return finish("Connection lost: " + ec.message());
        remote_ = endpointText(endpoint);
        if constexpr (kTls) {
            ws_.next_layer().async_handshake(ssl::stream_base::server,
                                             [self = self()](error_code e) { self->onTls(e); });
        } else {
            readRequest();
        }
    }

    void readRequest() {
        parser_.header_limit(kMaxUpgradeRequestSize);
        http::async_read(ws_.next_layer(), buffer_, parser_,
                         [self = self()](error_code ec, size_t) { self->onRequest(ec); });
    }

    void onRequest(error_code ec) {
        if (finished_) return;
        if (ec) return finish("Cannot read the upgrade request: " + ec.message());
        const auto& request = parser_.get();
        if (!websocket::is_upgrade(request)) return rejectRequest(request.version());
        buffer_.consume(buffer_.size());  // a client waits for the response before sending
        callbacks_.onRequest(std::string(request.target()), remote_);
        configureHandshake();
        ws_.async_accept(request, [self = self()](error_code e) { self->onAccepted(e); });
    }

    void onAccepted(error_code ec) {
        if (finished_) return;
        if (ec) return finish("WebSocket upgrade failed: " + ec.message());
        opened();
    }

    // An HTTP request that is no upgrade gets 400 (RFC 6455 section 4.2.1), then the end.
    void rejectRequest(unsigned version) {
        auto response =
            std::make_shared<http::response<http::string_body>>(http::status::bad_request, version);
        response->set(http::field::connection, "close");
        response->body() = "WebSocket upgrade expected\n";
        response->prepare_payload();
        http::async_write(ws_.next_layer(), *response,
                          [self = self(), response](error_code, size_t) {
                              self->finish("Not a WebSocket upgrade request");
                          });
    }

    // --- open connection ---

    // During the opening handshake our own timer bounds the whole attempt.
    void configureHandshake() {
        ws_.read_message_max(maxMessageSize_);
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = websocket::stream_base::none();
        timeout.idle_timeout = websocket::stream_base::none();
        timeout.keep_alive_pings = false;
        ws_.set_option(timeout);
    }

    void opened() {
        if (closeRequested_) return finish(std::nullopt);
        cancelTimer();
        open_ = true;
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = kCloseTimeout;
        timeout.idle_timeout = kIdleTimeout;
        timeout.keep_alive_pings = true;
        ws_.set_option(timeout);
        callbacks_.onOpen(remote_);
        readNext();
        writeNext();
    }

    void readNext() {
        ws_.async_read(buffer_, [self = self()](error_code ec, size_t) { self->onRead(ec); });
    }

    void onRead(error_code ec) {
        if (finished_) return;
        if (ec) return onReadFailed(ec);
        callbacks_.onMessage(takeMessage(buffer_, ws_.got_text()));
        readNext();
    }

    void onReadFailed(error_code ec) {
        if (ec == websocket::error::closed || closeRequested_) {
            logf(LogLevel::Debug, "WebSocket: closed by %s, code %u", remote_.c_str(),
                 static_cast<unsigned>(ws_.reason().code));
            return finish(std::nullopt);
        }
        if (ec == websocket::error::message_too_big) {
            // Beast has sent the close frame with 1009 (RFC 6455 section 7.4.1).
            return finish("Message larger than " + std::to_string(maxMessageSize_) +
                          " bytes, connection closed with 1009");
        }
        finish("Connection lost: " + ec.message());
    }

    void enqueue(Outgoing outgoing) {
        if (finished_ || closeRequested_) {
            buffered_ -= outgoing.size;
            return;
        }
        outbox_.push_back(std::move(outgoing));
        if (open_) writeNext();
    }

    void writeNext() {
        if (writing_ || finished_ || !open_) return;
        if (outbox_.empty()) {
            if (closeRequested_ && !closing_) startClose();
            return;
        }
        writing_ = true;
        const Outgoing& front = outbox_.front();
        ws_.text(std::holds_alternative<std::string>(front.message));
        ws_.async_write(net::buffer(messageData(front.message), front.size),
                        [self = self()](error_code ec, size_t) { self->onWritten(ec); });
    }

    void onWritten(error_code ec) {
        writing_ = false;
        buffered_ -= outbox_.front().size;
        outbox_.pop_front();
        if (finished_) return dropOutbox();
        if (ec)
            return finish(closeRequested_ ? std::nullopt
                                          : std::optional("Write failed: " + ec.message()));
        writeNext();
    }

    void requestClose() {
        if (finished_ || closeRequested_) return;
        closeRequested_ = true;
        if (!open_) return finish(std::nullopt);  // ends the attempt
        armTimer(kCloseTimeout);
        writeNext();  // startClose once the queued messages are written
    }

    void startClose() {
        closing_ = true;
        ws_.async_close(websocket::close_code::normal,
                        [self = self()](error_code) { self->finish(std::nullopt); });
    }

    // --- deadline ---

    void armTimer(std::chrono::milliseconds duration) {
        unsigned generation = ++timerGeneration_;
        timer_.expires_after(duration);
        timer_.async_wait([self = self(), generation, duration](error_code ec) {
            if (ec || generation != self->timerGeneration_ || self->finished_) return;
            self->onDeadline(duration);
        });
    }

    void cancelTimer() {
        ++timerGeneration_;  // a handler already queued sees a stale generation
        timer_.cancel();
    }

    void onDeadline(std::chrono::milliseconds duration) {
        if (closeRequested_) {
            logf(LogLevel::Debug, "WebSocket: no closing handshake from %s, dropped",
                 remote_.c_str());
            return finish(std::nullopt);
        }
        finish(std::string(server_ ? "Handshake" : "Connection") + " timed out after " +
               std::to_string(duration.count()) + " ms");
    }

    // --- end ---

    void finish(std::optional<std::string> error) {
        if (finished_) return;
        finished_ = true;
        ending_.mark();
        cancelTimer();
        resolver_.cancel();
        beast::get_lowest_layer(ws_).close();  // pending operations end with errors
        if (!writing_) dropOutbox();           // else onWritten drops it
        WsTransportCallbacks callbacks = std::move(callbacks_);
        callbacks_ = {};
        if (callbacks.onClosed) callbacks.onClosed(std::move(error));
    }

    void dropOutbox() {
        for (const Outgoing& outgoing : outbox_) buffered_ -= outgoing.size;
        outbox_.clear();
    }

    IoPool::Ending ending_;              // goes last, after the pool
    std::shared_ptr<IoPool> pool_;       // the I/O objects below go before it
    std::shared_ptr<ssl::context> tls_;  // before ws_, which refers to it
    std::atomic<size_t> buffered_{0};
    websocket::stream<Next> ws_;
    const net::any_io_executor executor_;  // the strand; copied once, read from any thread
    tcp::resolver resolver_;
    net::steady_timer timer_;
    unsigned timerGeneration_ = 0;
    const bool server_;
    WsUrl url_;
    bool verifyTls_ = true;
    std::chrono::milliseconds connectionTimeout_;
    size_t maxMessageSize_;
    WsTransportCallbacks callbacks_;
    std::string remote_;
    beast::flat_buffer buffer_;
    http::request_parser<http::empty_body> parser_;
    websocket::response_type upgradeResponse_;
    std::deque<Outgoing> outbox_;
    bool open_ = false;
    bool writing_ = false;
    bool closeRequested_ = false;
    bool closing_ = false;  // our close frame is on its way
    bool finished_ = false;
};

}  // namespace

std::shared_ptr<WsTransport> makeClientTransport(std::shared_ptr<IoPool> pool,
                                                 WsClientOptions options,
                                                 WsTransportCallbacks callbacks) {
    if (!options.url.secure) {
        return std::make_shared<WsStream<PlainStream>>(std::move(pool), std::move(options), nullptr,
                                                       std::move(callbacks));
    }
    auto tls = makeClientTlsContext(options.verifyTls);
    return std::make_shared<WsStream<TlsStream>>(std::move(pool), std::move(options),
                                                 std::move(tls), std::move(callbacks));
}

std::shared_ptr<WsTransport> makeServerTransport(std::shared_ptr<IoPool> pool,
                                                 boost::asio::ip::tcp::socket socket,
                                                 WsServerOptions options,
                                                 WsTransportCallbacks callbacks) {
    if (!options.tls) {
        return std::make_shared<WsStream<PlainStream>>(std::move(pool), std::move(socket),
                                                       std::move(options), std::move(callbacks));
    }
    return std::make_shared<WsStream<TlsStream>>(std::move(pool), std::move(socket),
                                                 std::move(options), std::move(callbacks));
}

std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
    boost::asio::ip::address address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    std::string port = std::to_string(endpoint.port());
    return address.is_v6() ? "[" + address.to_string() + "]:" + port
                           : address.to_string() + ":" + port;
}

}  // namespace rtc::impl
