#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "rtc/configuration.h"
#include "rtc/datachannel.h"
#include "rtc/description.h"
#include "rtc/track.h"

namespace rtc {

namespace impl {
class PeerConnection;
}

// A WebRTC peer connection that makes the offer: ICE (libnice), DTLS 1.2 and SCTP for the data
// channels, all bundled on one ICE component.
//
// setLocalDescription() makes the offer and gathers candidates; the offer is complete (every
// candidate inside, a=end-of-candidates) when the gathering state becomes Complete.
// setRemoteDescription() takes the answer; the state then goes Connecting, and Connected once
// DTLS is up with the peer's certificate matching its fingerprint and SCTP is associated.
// A peer that goes silent (consent freshness, RFC 7675), closes, or fails makes it Disconnected
// or Failed; close() makes it Closed. Each change is reported once.
//
// Callbacks run on the library's callback threads, never on its I/O threads, one at a time and
// in order for this peer connection and its channels. A callback may block, call this peer
// connection, or destroy it. Destroying the peer connection closes it without calling its
// callbacks and without waiting for the network.
class PeerConnection final {
public:
    enum class State : int {
        New = 0,
        Connecting = 1,
        Connected = 2,
        Disconnected = 3,
        Failed = 4,
        Closed = 5
    };
    enum class GatheringState : int { New = 0, InProgress = 1, Complete = 2 };

    PeerConnection();
    explicit PeerConnection(Configuration config);
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // Makes the offer (type Unspec or Offer) and starts gathering. A second call does nothing.
    // Throws std::logic_error for another type or once closed, std::runtime_error when ICE or
    // DTLS cannot be set up.
    void setLocalDescription(Description::Type type = Description::Type::Unspec);
    // Applies the answer (type Answer or Unspec). Throws std::logic_error without a local offer,
    // for an offer or a second answer, or once closed; std::invalid_argument when the answer
    // lacks ICE credentials or a fingerprint.
    void setRemoteDescription(Description description);
    std::optional<Description> localDescription() const;
    std::optional<Description> remoteDescription() const;

    // A data channel, announced in the offer when created before setLocalDescription(). Throws
    // std::invalid_argument when both maxPacketLifeTime and maxRetransmits are set, or the
    // label is longer than 65535 bytes; std::logic_error once closed.
    std::shared_ptr<DataChannel> createDataChannel(std::string label, DataChannelInit init = {});

    // A send-only media track, announced in the offer when added before setLocalDescription().
    // Throws std::invalid_argument when the mid is taken, std::logic_error once the offer is
    // made or the connection is closed.
    std::shared_ptr<Track> addTrack(Description::Media description);

    void onDataChannel(std::function<void(std::shared_ptr<DataChannel> channel)> callback);
    void onStateChange(std::function<void(State state)> callback);
    void onGatheringStateChange(std::function<void(GatheringState state)> callback);

    State state() const;
    GatheringState gatheringState() const;

    void close();

    // The implementation, for the library's own media parts.
    std::shared_ptr<impl::PeerConnection> impl() const { return impl_; }

private:
    std::shared_ptr<impl::PeerConnection> impl_;
};

// "new", "connecting", "connected", "disconnected", "failed", "closed"
std::ostream& operator<<(std::ostream& out, PeerConnection::State state);
// "new", "in-progress", "complete"
std::ostream& operator<<(std::ostream& out, PeerConnection::GatheringState state);

}  // namespace rtc
