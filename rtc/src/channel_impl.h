#pragma once

#include <memory>
#include <string>

#include "callback_executor.h"
#include "rtc/common.h"

// The callbacks behind rtc::Channel and the queue on which they run.
namespace rtc::impl {

class Channel : public std::enable_shared_from_this<Channel> {
public:
    explicit Channel(std::shared_ptr<SerialQueue> queue);
    virtual ~Channel() = default;

    // Post the callback to the queue; it runs unless the channel is gone by then.
    void triggerOpen();
    void triggerClosed();
    void triggerError(std::string error);
    void triggerMessage(message_variant message);

    void resetCallbacks();

    synchronized_callback<> openCallback;
    synchronized_callback<> closedCallback;
    synchronized_callback<std::string> errorCallback;
    synchronized_callback<message_variant> messageCallback;

protected:
    const std::shared_ptr<SerialQueue> queue_;
};

}  // namespace rtc::impl
