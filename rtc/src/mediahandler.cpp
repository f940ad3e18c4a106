#include "rtc/mediahandler.h"

#include <utility>

#include "logging.h"

namespace rtc {

void MediaHandler::incoming(message_vector&, const message_callback&) {}

void MediaHandler::outgoing(message_vector&, const message_callback&) {}

void MediaHandler::addToChain(std::shared_ptr<MediaHandler> handler) {
    if (!handler) {
        impl::log(LogLevel::Error, "Media handler chain: refused to add a null handler");
        return;
    }
    // The new links must not already be part of this chain, or the chain would loop.
    for (const MediaHandler* link = handler.get(); link; link = link->next().get()) {
        for (const MediaHandler* mine = this; mine; mine = mine->next().get()) {
            if (mine == link) {
                impl::log(LogLevel::Error,
                          "Media handler chain: refused a handler that is already in the chain");
                return;
            }
        }
    }
    MediaHandler* last = this;
    while (MediaHandler* after = last->next().get()) last = after;
    std::lock_guard<std::mutex> lock(last->mutex_);
    last->next_ = std::move(handler);
}

std::shared_ptr<MediaHandler> MediaHandler::next() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_;
}

void MediaHandler::outgoingChain(message_vector& messages, const message_callback& sink) {
    const message_callback send = [this, &sink](Message message) {
        emitAfterThis(std::move(message), sink);
    };
    outgoing(messages, send);
    if (auto after = next()) after->outgoingChain(messages, sink);
}

void MediaHandler::incomingChain(message_vector& messages, const message_callback& sink) {
    if (auto after = next()) after->incomingChain(messages, sink);
    const message_callback send = [this, &sink](Message message) {
        emitAfterThis(std::move(message), sink);
    };
    incoming(messages, send);
}

void MediaHandler::emitAfterThis(Message message, const message_callback& sink) {
    message_vector emitted;
    emitted.push_back(std::move(message));
    if (auto after = next()) after->outgoingChain(emitted, sink);
    if (!sink) return;
    for (auto& packet : emitted) sink(std::move(packet));
}

}  // namespace rtc
