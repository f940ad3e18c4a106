#include "channel_impl.h"

#include "rtc/channel.h"

namespace rtc::impl {

Channel::Channel(std::shared_ptr<SerialQueue> queue) : queue_(std::move(queue)) {}

void Channel::triggerOpen() {
    queue_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->openCallback();
    });
}

void Channel::triggerClosed() {
    queue_->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->closedCallback();
    });
}

void Channel::triggerError(std::string error) {
    queue_->post([weak = weak_from_this(), error = std::move(error)] {
        if (auto self = weak.lock()) self->errorCallback(error);
    });
}

void Channel::triggerMessage(message_variant message) {
    queue_->post([weak = weak_from_this(), message = std::move(message)]() mutable {
        if (auto self = weak.lock()) self->messageCallback(std::move(message));
    });
}

void Channel::resetCallbacks() {
    openCallback = nullptr;
    closedCallback = nullptr;
    errorCallback = nullptr;
    messageCallback = nullptr;
}

}  // namespace rtc::impl

namespace rtc {

Channel::Channel(std::shared_ptr<impl::Channel> impl) : impl_(std::move(impl)) {}

Channel::~Channel() = default;

void Channel::resetCallbacks() { impl_->resetCallbacks(); }

void Channel::onOpen(std::function<void()> callback) { impl_->openCallback = std::move(callback); }

void Channel::onClosed(std::function<void()> callback) {
    impl_->closedCallback = std::move(callback);
}

void Channel::onError(std::function<void(std::string)> callback) {
    impl_->errorCallback = std::move(callback);
}

void Channel::onMessage(std::function<void(message_variant)> callback) {
    impl_->messageCallback = std::move(callback);
}

void Channel::onMessage(std::function<void(binary)> binaryCallback,
                        std::function<void(std::string)> stringCallback) {
    impl_->messageCallback = [binaryCallback = std::move(binaryCallback),
                              stringCallback = std::move(stringCallback)](message_variant data) {
        if (auto* text = std::get_if<std::string>(&data)) {
            if (stringCallback) stringCallback(std::move(*text));
        } else if (binaryCallback) {
            binaryCallback(std::move(std::get<binary>(data)));
        }
    };
}

}  // namespace rtc
