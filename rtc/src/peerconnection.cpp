#include "rtc/peerconnection.h"

#include "logging.h"
#include "peer_connection_impl.h"

namespace rtc {

PeerConnection::PeerConnection() : PeerConnection(Configuration()) {}

PeerConnection::PeerConnection(Configuration config)
    : impl_(std::make_shared<impl::PeerConnection>(std::move(config))) {}

PeerConnection::~PeerConnection() {
    try {
        impl_->resetCallbacks();
        impl_->close();
    } catch (...) {
        // Destructors never throw.
    }
}

void PeerConnection::setLocalDescription(Description::Type type) {
    impl_->setLocalDescription(type);
}

void PeerConnection::setRemoteDescription(Description description) {
    impl_->setRemoteDescription(std::move(description));
}

std::optional<Description> PeerConnection::localDescription() const {
    return impl_->localDescription();
}

std::optional<Description> PeerConnection::remoteDescription() const {
    return impl_->remoteDescription();
}

std::shared_ptr<DataChannel> PeerConnection::createDataChannel(std::string label,
                                                               DataChannelInit init) {
    return std::make_shared<DataChannel>(impl_->createDataChannel(std::move(label),
                                                                  std::move(init)));
}

std::shared_ptr<Track> PeerConnection::addTrack(Description::Media description) {
    return std::make_shared<Track>(impl_->addTrack(description));
}

void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) {
    impl_->dataChannelCallback = std::move(callback);
}

void PeerConnection::onStateChange(std::function<void(State)> callback) {
    impl_->stateChangeCallback = std::move(callback);
}

void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> callback) {
    impl_->gatheringStateChangeCallback = std::move(callback);
}

PeerConnection::State PeerConnection::state() const { return impl_->state(); }

PeerConnection::GatheringState PeerConnection::gatheringState() const {
    return impl_->gatheringState();
}

void PeerConnection::close() { impl_->close(); }

std::ostream& operator<<(std::ostream& out, PeerConnection::State state) {
    switch (state) {
        case PeerConnection::State::New: return out << "new";
        case PeerConnection::State::Connecting: return out << "connecting";
        case PeerConnection::State::Connected: return out << "connected";
        case PeerConnection::State::Disconnected: return out << "disconnected";
        case PeerConnection::State::Failed: return out << "failed";
        case PeerConnection::State::Closed: return out << "closed";
    }
    return out << "unknown";
}

std::ostream& operator<<(std::ostream& out, PeerConnection::GatheringState state) {
    switch (state) {
        case PeerConnection::GatheringState::New: return out << "new";
        case PeerConnection::GatheringState::InProgress: return out << "in-progress";
        case PeerConnection::GatheringState::Complete: return out << "complete";
    }
    return out << "unknown";
}

}  // namespace rtc
