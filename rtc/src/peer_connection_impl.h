#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "callback_executor.h"
#include "data_channel.h"
#include "dtls_transport.h"
#include "glib_loop.h"
#include "ice_transport.h"
#include "peer_constants.h"
#include "rtc/peerconnection.h"
#include "sctp_transport.h"
#include "srtp_session.h"
#include "track_impl.h"

// The state behind rtc::PeerConnection: the offer, the answer, the stack of transports (ICE,
// then DTLS once ICE connects, then SCTP and SRTP once DTLS connects), the data channels and
// the media tracks.
//
// Threads: the transports report on the GLib loop thread; the user's callbacks go to this
// connection's serial queue. The transports are torn down on the loop thread, in order (SCTP
// ABORT, DTLS close_notify, ICE), without anyone waiting for it.
namespace rtc::impl {

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
public:
    using State = rtc::PeerConnection::State;
    using GatheringState = rtc::PeerConnection::GatheringState;

    explicit PeerConnection(Configuration config);
    ~PeerConnection();

    void setLocalDescription(Description::Type type);
    void setRemoteDescription(Description description);
    std::optional<Description> localDescription() const;
    std::optional<Description> remoteDescription() const;
    std::shared_ptr<DataChannel> createDataChannel(std::string label, DataChannelInit init);
    State state() const { return state_.load(); }
    GatheringState gatheringState() const { return gatheringState_.load(); }
    void close();
    void resetCallbacks();

    // --- media tracks (peer_connection_media.cpp) ---
    // Adds the section to the coming offer, after those added before, and its track. Throws
    // std::logic_error once the offer is made or closed, std::invalid_argument when the mid is
    // taken.
    std::shared_ptr<Track> addTrack(const Description::Media& description);
    // Sends one (protected) RTP or RTCP packet on the ICE transport; false when not sent.
    // Any thread.
    bool sendMedia(const std::byte* data, size_t size);
    std::shared_ptr<DtlsTransport> dtlsTransport() const;
    std::shared_ptr<SerialQueue> queue() const { return queue_; }

    synchronized_callback<State> stateChangeCallback;
    synchronized_callback<GatheringState> gatheringStateChangeCallback;
    synchronized_callback<std::shared_ptr<rtc::DataChannel>> dataChannelCallback;

private:
    IceTransport::Callbacks iceCallbacks();
    DtlsTransport::Callbacks dtlsCallbacks();
    SctpTransport::Callbacks sctpCallbacks();

    // Transport events, on the loop thread.
    void onGatheringDone(std::vector<std::string> candidates);
    void onIceState(IceTransport::State state);
    void onIceReceive(const std::byte* data, size_t size);
    void onDtlsConnected();
    void onSctpConnected();
    void onSctpMessage(uint16_t stream, SctpTransport::PayloadType type, binary data);
    void onRemoteOpen(uint16_t stream, const dcep::Open& open);
    void onSctpStreamReset(uint16_t stream);
    void onConnectTimeout();
    // Media tracks: the answer closes those it refuses (caller's thread); DTLS up opens the
    // others with SRTP from its keys, and RTCP from the peer reaches them (loop thread).
    void settleTracks(const Description& answer);
    void openTracks(const DtlsTransport& dtls);
    void onRtcp(const std::byte* data, size_t size);

    // Ends the connection as Disconnected or Failed: transports, channels and tracks close.
    void fail(State state, const std::string& why);
    bool changeState(State state);
    void changeGatheringState(GatheringState state);
    void assignStreams();  // under mutex_
    std::optional<uint16_t> freeStream() const;  // under mutex_
    void closeTransports();
    void closeChannels();  // the data channels
    void closeTracks();
    std::vector<std::shared_ptr<const Description::Entry>> offerMedia() const;  // under mutex_

    // Posts task(*this) to the queue; it does nothing once this object is gone.
    template <typename Task>
    void post(Task task) {
        queue_->post([weak = weak_from_this(), task = std::move(task)]() mutable {
            if (auto self = weak.lock()) task(*self);
        });
    }

    const Configuration config_;
    const std::shared_ptr<SerialQueue> queue_;
    std::atomic<State> state_{State::New};
    std::atomic<GatheringState> gatheringState_{GatheringState::New};
    std::mutex stateMutex_;  // orders state changes with their callbacks

    mutable std::mutex mutex_;  // guards the members below; never held around a callback or
                                // a transport call that reports back
    std::optional<Description> local_;
    std::optional<Description> remote_;
    std::vector<std::shared_ptr<Description::Entry>> media_;  // sections in the order added
    bool hasApplication_ = false;  // a data-channel section is among media_
    std::shared_ptr<GlibLoop> loop_;
    std::shared_ptr<IceTransport> ice_;
    std::shared_ptr<DtlsTransport> dtls_;
    std::shared_ptr<SctpTransport> sctp_;
    GSource* connectTimer_ = nullptr;
    std::optional<DtlsTransport::Role> role_;
    bool sctpNegotiated_ = false;  // both descriptions have a data-channel section
    uint16_t remoteSctpPort_ = kSctpPort;
    size_t remoteMaxMessageSize_ = kDefaultRemoteMaxMessageSize;
    std::vector<std::shared_ptr<DataChannel>> pending_;           // no stream yet
    std::map<uint16_t, std::shared_ptr<DataChannel>> channels_;  // by stream
    std::vector<std::shared_ptr<Track>> tracks_;  // in the order added, until refused or the
                                                  // connection ends
    std::shared_ptr<SrtpSession> srtp_;           // once DTLS is up, when there are tracks
};

}  // namespace rtc::impl
