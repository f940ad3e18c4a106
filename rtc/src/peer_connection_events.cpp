// The transports' events of a peer connection; all of them arrive on the GLib loop thread.
#include <stdexcept>

#include "logging.h"
#include "peer_connection_impl.h"
#include "rtc/rtp.h"
#include "sdp_offer.h"

namespace rtc::impl {
namespace {

// RFC 7983 section 7: the first byte tells DTLS from RTP/RTCP (STUN stays inside libnice).
bool isDtls(std::byte first) { return first >= std::byte(20) && first <= std::byte(63); }
bool isRtp(std::byte first) { return first >= std::byte(128) && first <= std::byte(191); }

}  // namespace

IceTransport::Callbacks PeerConnection::iceCallbacks() {
    std::weak_ptr<PeerConnection> weak = weak_from_this();
    IceTransport::Callbacks callbacks;
    callbacks.onGatheringDone = [weak](std::vector<std::string> candidates) {
        if (auto self = weak.lock()) self->onGatheringDone(std::move(candidates));
    };
    callbacks.onStateChange = [weak](IceTransport::State state) {
        if (auto self = weak.lock()) self->onIceState(state);
    };
    callbacks.onReceive = [weak](const std::byte* data, size_t size) {
        if (auto self = weak.lock()) self->onIceReceive(data, size);
    };
    return callbacks;
}

DtlsTransport::Callbacks PeerConnection::dtlsCallbacks() {
    std::weak_ptr<PeerConnection> weak = weak_from_this();
    DtlsTransport::Callbacks callbacks;
    callbacks.onConnected = [weak] {
        if (auto self = weak.lock()) self->onDtlsConnected();
    };
    callbacks.onFailed = [weak](std::string reason) {
        if (auto self = weak.lock()) self->fail(State::Failed, "DTLS " + reason);
    };
    callbacks.onClosed = [weak] {
        if (auto self = weak.lock()) self->fail(State::Disconnected, "DTLS closed by the peer");
    };
    callbacks.onReceive = [weak](const std::byte* data, size_t size) {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<SctpTransport> sctp;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            sctp = self->sctp_;
        }
        if (sctp) sctp->incoming(data, size);
    };
    return callbacks;
}

SctpTransport::Callbacks PeerConnection::sctpCallbacks() {
    std::weak_ptr<PeerConnection> weak = weak_from_this();
    SctpTransport::Callbacks callbacks;
    callbacks.onConnected = [weak] {
        if (auto self = weak.lock()) self->onSctpConnected();
    };
    callbacks.onClosed = [weak] {
        if (auto self = weak.lock()) self->fail(State::Disconnected, "SCTP association ended");
    };
    callbacks.onMessage = [weak](uint16_t stream, SctpTransport::PayloadType type, binary data) {
        if (auto self = weak.lock()) self->onSctpMessage(stream, type, std::move(data));
    };
    callbacks.onStreamReset = [weak](uint16_t stream) {
        if (auto self = weak.lock()) self->onSctpStreamReset(stream);
    };
    return callbacks;
}

void PeerConnection::onGatheringDone(std::vector<std::string> candidates) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (local_) addGatheredCandidates(*local_, candidates);
    }
    changeGatheringState(GatheringState::Complete);
}

void PeerConnection::onIceState(IceTransport::State state) {
    if (state == IceTransport::State::Failed) {
        fail(State::Failed, "ICE failed (no pair, or consent lost)");
        return;
    }
    if (state != IceTransport::State::Connected) return;
    std::shared_ptr<DtlsTransport> dtls = dtlsTransport();
    if (dtls) dtls->start();
}

void PeerConnection::onIceReceive(const std::byte* data, size_t size) {
    if (size == 0) return;
    if (isDtls(data[0])) {
        std::shared_ptr<DtlsTransport> dtls = dtlsTransport();
        if (dtls) dtls->incoming(data, size);
    } else if (isRtp(data[0]) && isRtcp(data, size)) {
        onRtcp(data, size);
    }
    // RTP from the peer (our tracks only send), ZRTP, TURN channels and garbage are dropped.
}

void PeerConnection::onDtlsConnected() {
    std::shared_ptr<SctpTransport> sctp;
    std::shared_ptr<DtlsTransport> dtls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!dtls_ || !loop_) return;  // closed meanwhile
        dtls = dtls_;
        if (sctpNegotiated_) {
            std::weak_ptr<DtlsTransport> weakDtls = dtls_;
            SctpTransport::Settings settings{
                kSctpPort, remoteSctpPort_, config_.maxMessageSize.value_or(kLocalMaxMessageSize)};
            sctp_ = SctpTransport::create(
                loop_, settings,
                [weakDtls](const std::byte* data, size_t size) {
                    auto lower = weakDtls.lock();
                    return lower && lower->send(data, size);
                },
                sctpCallbacks());
            sctp = sctp_;
        }
    }
    openTracks(*dtls);
    if (!sctp) {
        closeChannels();    // the answer has no data-channel section
        onSctpConnected();  // DTLS is the last layer
        return;
    }
    try {
        sctp->start();
    } catch (const std::exception& e) {
        fail(State::Failed, e.what());
    }
}

void PeerConnection::onSctpConnected() {
    std::vector<std::shared_ptr<DataChannel>> channels;
    std::shared_ptr<SctpTransport> sctp;
    size_t remoteMax;
    GSource* timer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        timer = connectTimer_;
        connectTimer_ = nullptr;
        sctp = sctp_;
        remoteMax = remoteMaxMessageSize_;
        for (const auto& entry : channels_) channels.push_back(entry.second);
    }
    GlibLoop::cancel(timer);
    if (!changeState(State::Connected)) return;
    if (!sctp) return;
    for (const auto& channel : channels) channel->attach(sctp, remoteMax);
}

void PeerConnection::onSctpMessage(uint16_t stream, SctpTransport::PayloadType type,
                                   binary data) {
    if (type == SctpTransport::PayloadType::Control) {
        std::optional<dcep::Message> message = dcep::decode(data.data(), data.size());
        if (message && message->type == dcep::MessageType::Open) {
            onRemoteOpen(stream, message->open);
            return;
        }
    }
    std::shared_ptr<DataChannel> channel;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = channels_.find(stream);
        if (it != channels_.end()) channel = it->second;
    }
    if (!channel) {
        logf(LogLevel::Warning, "SCTP: message on stream %u without a channel dropped", stream);
        return;
    }
    channel->incoming(type, std::move(data));
}

void PeerConnection::onRemoteOpen(uint16_t stream, const dcep::Open& open) {
    auto channel = std::make_shared<DataChannel>(queue_, stream, open);
    std::shared_ptr<SctpTransport> sctp;
    size_t remoteMax;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (channels_.count(stream)) {
            logf(LogLevel::Warning, "DCEP: OPEN on stream %u, which is in use", stream);
            return;
        }
        channels_[stream] = channel;
        sctp = sctp_;
        remoteMax = remoteMaxMessageSize_;
    }
    logf(LogLevel::Info, "DataChannel %s opened by the peer on stream %u", open.label.c_str(),
         stream);
    if (sctp) channel->attach(sctp, remoteMax);  // sends the ACK
    post([channel](PeerConnection& self) {
        self.dataChannelCallback(std::make_shared<rtc::DataChannel>(channel));
    });
}

void PeerConnection::onSctpStreamReset(uint16_t stream) {
    std::shared_ptr<DataChannel> channel;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = channels_.find(stream);
        if (it == channels_.end()) return;
        channel = std::move(it->second);
        channels_.erase(it);
    }
    channel->remoteReset();
}

void PeerConnection::onConnectTimeout() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (connectTimer_) g_source_unref(connectTimer_);  // the source ends with this call
        connectTimer_ = nullptr;
    }
    if (state_ == State::Connecting) fail(State::Failed, "not connected in time");
}

}  // namespace rtc::impl
