#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "callback_executor.h"
#include "rtc/websocket.h"
#include "ws_transport.h"

// The state behind rtc::WebSocket: its state machine, its user callbacks and their queue, and
// its transport. Transport events arrive on an I/O strand; they change the state at once and
// post the user callbacks to this object's serial queue, each holding a weak reference.
namespace rtc::impl {

class WebSocket : public std::enable_shared_from_this<WebSocket> {
  public:
    using State = rtc::WebSocket::State;
    // Called on the connection's queue with the public object of a server's connection.
    using Announce = std::function<void(std::shared_ptr<rtc::WebSocket>)>;

    explicit WebSocket(WebSocketConfiguration config);  // a client, Closed
    ~WebSocket();

    // A server's connection on an accepted socket. Its public WebSocket is kept alive until its
    // onClosed has run; announce is posted to its queue once the upgrade request has been read,
    // before any other of its callbacks. A handshake that fails ends silently (logged).
    static void accept(std::shared_ptr<IoPool> pool, boost::asio::ip::tcp::socket socket,
                       WsServerOptions options, Announce announce);

    void open(const std::string& url);
    void close();
    bool send(message_variant message);

    State state() const { return state_.load(); }
    size_t bufferedAmount() const;
    std::optional<std::string> remoteAddress() const;
    std::optional<std::string> path() const;

    // Clears the user callbacks: none runs after this returns, except one already running.
    void resetCallbacks();

    synchronized_callback<> openCallback;
    synchronized_callback<> closedCallback;
    synchronized_callback<std::string> errorCallback;
    synchronized_callback<message_variant> messageCallback;

  private:
    WebSocket(size_t maxMessageSize, bool serverSide);

    WsTransportCallbacks transportCallbacks();
    void onTransportRequest(std::string target, std::string remote);
    void onTransportOpen(std::string remote);
    void onTransportMessage(message_variant message);
    void onTransportClosed(std::optional<std::string> error);
    std::string peerName() const;

    // Posts task(*this) to the queue; it does nothing once this object is gone.
    template <typename Task>
    void post(Task task);

    const WebSocketConfiguration config_;
    const size_t maxMessageSize_;
    const bool serverSide_;
    const std::shared_ptr<SerialQueue> queue_;
    std::atomic<State> state_{State::Closed};

    mutable std::mutex mutex_;  // guards the members below; never held around user code
    std::shared_ptr<WsTransport> transport_;
    std::optional<std::string> remote_;
    std::optional<std::string> path_;
    std::shared_ptr<rtc::WebSocket> keepAlive_;  // a server's connection, until onClosed ran
    Announce announce_;
};

}  // namespace rtc::impl
