#include "rtc/track.h"

#include <stdexcept>

#include "track_impl.h"

namespace rtc {

Track::Track(std::shared_ptr<impl::Track> impl) : Channel(impl), impl_(std::move(impl)) {}

Track::~Track() {
    try {
        resetCallbacks();
        impl_->close();
    } catch (...) {
        // Destructors never throw.
    }
}

std::string Track::mid() const { return impl_->mid(); }

Description::Direction Track::direction() const { return impl_->direction(); }

Description::Media Track::description() const { return impl_->description(); }

void Track::setMediaHandler(std::shared_ptr<MediaHandler> handler) {
    impl_->setMediaHandler(std::move(handler));
}

std::shared_ptr<MediaHandler> Track::getMediaHandler() const { return impl_->getMediaHandler(); }

void Track::close() { impl_->close(); }

bool Track::send(message_variant data) {
    auto* bytes = std::get_if<binary>(&data);
    if (!bytes) throw std::invalid_argument("A track sends binary messages only");
    return impl_->send(std::move(*bytes));
}

bool Track::send(const std::byte* data, size_t size) {
    if (!data && size > 0) throw std::invalid_argument("No bytes to send");
    return impl_->send(binary(data, data + size));
}

bool Track::isOpen() const { return impl_->state() == impl::Track::State::Open; }

bool Track::isClosed() const { return impl_->state() == impl::Track::State::Closed; }

size_t Track::maxMessageSize() const { return impl::Track::kMaxMessageSize; }

size_t Track::bufferedAmount() const { return 0; }  // nothing waits: send() sends at once

}  // namespace rtc
