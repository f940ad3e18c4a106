#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "rtc/common.h"

namespace rtc {

namespace impl {
class Channel;
}

// A message channel of a peer connection: a data channel (or a media track).
//
// Callbacks run on the library's callback threads, never on its I/O threads, one at a time and
// in order for all channels of one peer connection. A callback may block, send on or close its
// channel, or drop the last reference to it or to its peer connection. A callback set after its
// event has happened is not called for it; a message that arrives while no message callback is
// set is dropped. Exceptions thrown by callbacks are caught and logged.
class Channel {
public:
    virtual ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    virtual void close() = 0;
    // Queues one message (std::string: text, binary: binary). Returns true when it was sent
    // or queued for sending, false when it was dropped (the send buffer is full). Throws
    // std::runtime_error when the channel is not open, or when the message is larger than
    // maxMessageSize().
    virtual bool send(message_variant data) = 0;
    virtual bool send(const std::byte* data, size_t size) = 0;  // binary
    virtual bool isOpen() const = 0;
    virtual bool isClosed() const = 0;
    // Largest message the peer takes, in bytes.
    virtual size_t maxMessageSize() const = 0;
    // Bytes queued and not yet handed to the transport.
    virtual size_t bufferedAmount() const = 0;

    virtual void onOpen(std::function<void()> callback);
    virtual void onClosed(std::function<void()> callback);
    virtual void onError(std::function<void(std::string error)> callback);
    virtual void onMessage(std::function<void(message_variant data)> callback);
    virtual void onMessage(std::function<void(binary data)> binaryCallback,
                           std::function<void(std::string data)> stringCallback);

protected:
    explicit Channel(std::shared_ptr<impl::Channel> impl);
    // Clears the callbacks: none runs after this returns, except one that is running.
    void resetCallbacks();

private:
    std::shared_ptr<impl::Channel> impl_;
};

}  // namespace rtc
