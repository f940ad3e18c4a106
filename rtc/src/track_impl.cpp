#include "track_impl.h"

#include <algorithm>
#include <stdexcept>

#include "byte_io.h"
#include "logging.h"
#include "peer_connection_impl.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"
#include "srtp_session.h"

namespace rtc::impl {
namespace {

// Protects a copy of one packet and sends it: RTCP by its type (RFC 5761 section 4), or when
// a handler marked it so; RTP otherwise. The stored packets of a handler stay clear.
bool transmit(SrtpSession& srtp, PeerConnection& pc, const Message& message) {
    thread_local binary packet;  // its capacity is reused from packet to packet
    const std::byte* data = message.data.data();
    const size_t size = message.data.size();
    const bool rtcp = message.type == Message::Control || isRtcp(data, size);
    const bool ok =
        rtcp ? srtp.protectRtcp(data, size, packet) : srtp.protectRtp(data, size, packet);
    return ok && pc.sendMedia(packet.data(), packet.size());
}

std::vector<uint32_t> sortedSsrcs(const Description::Media& description) {
    std::vector<uint32_t> ssrcs = description.getSSRCs();
    std::sort(ssrcs.begin(), ssrcs.end());
    return ssrcs;
}

constexpr size_t kFeedbackHeaderSize = 8;  // sender SSRC, media SSRC: RFC 4585 section 6.1

}  // namespace

Track::Track(std::shared_ptr<SerialQueue> queue, std::weak_ptr<PeerConnection> pc,
             std::shared_ptr<const Description::Media> description)
    : Channel(std::move(queue)),
      pc_(std::move(pc)),
      description_(std::move(description)),
      ssrcs_(sortedSsrcs(*description_)) {}

Track::State Track::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void Track::setMediaHandler(std::shared_ptr<MediaHandler> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

std::shared_ptr<MediaHandler> Track::getMediaHandler() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handler_;
}

bool Track::send(binary data) {
    if (data.size() > kMaxMessageSize) {
        throw std::runtime_error("Message larger than an SRTP packet can be");
    }
    std::lock_guard<std::mutex> sending(sendMutex_);
    std::shared_ptr<SrtpSession> srtp;
    std::shared_ptr<MediaHandler> handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Open) throw std::runtime_error("Track " + mid() + " is not open");
        srtp = srtp_;
        handler = handler_;
    }
    std::shared_ptr<PeerConnection> pc = pc_.lock();
    if (!pc) return false;  // the peer connection is going away
    message_vector messages;
    messages.emplace_back(std::move(data), Message::Binary);
    bool allSent = true;
    if (handler) {
        const message_callback sink = [&](Message message) {
            allSent = transmit(*srtp, *pc, message) && allSent;
        };
        handler->outgoingChain(messages, sink);
    }
    for (const Message& message : messages) allSent = transmit(*srtp, *pc, message) && allSent;
    return allSent;
}

void Track::incoming(const std::byte* data, size_t size) {
    std::shared_ptr<SrtpSession> srtp;
    std::shared_ptr<MediaHandler> handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Open) return;
        srtp = srtp_;
        handler = handler_;
    }
    std::shared_ptr<PeerConnection> pc = pc_.lock();
    if (!pc) return;
    message_vector messages;
    messages.emplace_back(binary(data, data + size), Message::Control);
    if (handler) {
        const message_callback sink = [&](Message message) { transmit(*srtp, *pc, message); };
        try {
            handler->incomingChain(messages, sink);
        } catch (const std::exception& e) {
            logf(LogLevel::Warning, "Track %s: media handler failed on incoming RTCP: %s",
                 mid().c_str(), e.what());
            return;
        } catch (...) {
            logf(LogLevel::Warning, "Track %s: media handler failed on incoming RTCP",
                 mid().c_str());
            return;
        }
    }
    if (!messageCallback) return;
    for (Message& message : messages) triggerMessage(std::move(message.data));
}

void Track::open(std::shared_ptr<SrtpSession> srtp) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Pending || !srtp) return;
        state_ = State::Open;
        srtp_ = std::move(srtp);
    }
    logf(LogLevel::Info, "Track %s open", mid().c_str());
    triggerOpen();
}

void Track::close() {
    if (setClosed()) logf(LogLevel::Info, "Track %s closed", mid().c_str());
}

void Track::transportClosed() { setClosed(); }

bool Track::setClosed() {
    std::shared_ptr<SrtpSession> srtp;  // released outside the lock
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == State::Closed) return false;
        state_ = State::Closed;
        srtp = std::move(srtp_);
    }
    triggerClosed();
    return true;
}

bool Track::concerns(const std::vector<uint32_t>& mediaSsrcs) const {
    if (ssrcs_.empty()) return true;
    return std::any_of(mediaSsrcs.begin(), mediaSsrcs.end(), [&](uint32_t ssrc) {
        return std::binary_search(ssrcs_.begin(), ssrcs_.end(), ssrc);
    });
}

std::vector<uint32_t> rtcpMediaSsrcs(const std::byte* data, size_t size) {
    std::vector<uint32_t> ssrcs;
    auto addBlocks = [&](const std::vector<RtcpReportBlock>& blocks) {
        for (const RtcpReportBlock& block : blocks) ssrcs.push_back(block.ssrc);
    };
    for (const RtcpPacketView& packet : parseRtcp(data, size)) {
        switch (static_cast<RtcpType>(packet.payloadType)) {
            case RtcpType::SR:
                if (auto sr = decodeSenderReport(packet)) addBlocks(sr->reports);
                break;
            case RtcpType::RR:
                if (auto rr = decodeReceiverReport(packet)) addBlocks(rr->reports);
                break;
            case RtcpType::RTPFB:
            case RtcpType::PSFB:
                if (packet.bodySize() >= kFeedbackHeaderSize) {
                    ssrcs.push_back(load32(packet.body() + 4));
                }
                break;
            default:
                break;
        }
    }
    return ssrcs;
}

}  // namespace rtc::impl
