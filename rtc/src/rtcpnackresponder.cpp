#include "rtc/rtcpnackresponder.h"

#include <algorithm>

#include "logging.h"
#include "rtc/rtp.h"

namespace rtc {
namespace {

constexpr size_t kMaxStored = 65536;         // one per 16-bit sequence number
constexpr size_t kMaxLookupsPerNack = 1024;  // bounds the work that one NACK can cause

size_t capacityFor(size_t requested) {
    if (requested > kMaxStored) {
        impl::logf(LogLevel::Warning, "NACK responder: %zu packets requested, keeping %zu",
                   requested, kMaxStored);
        return kMaxStored;
    }
    return requested;
}

}  // namespace

RtcpNackResponder::RtcpNackResponder(size_t maxStoredPacketCount)
    : ring_(capacityFor(maxStoredPacketCount)) {}

void RtcpNackResponder::outgoing(message_vector& messages, const message_callback&) {
    if (ring_.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Message& message : messages) {
        if (message.type != Message::Binary) continue;
        const auto rtp = parseRtp(message.data.data(), message.data.size());
        if (rtp) store(message.data, rtp->header->seqNumber(), rtp->header->ssrc());
    }
}

void RtcpNackResponder::store(const binary& packet, uint16_t seq, uint32_t ssrc) {
    Slot& slot = ring_[next_];
    slot.packet.assign(packet.begin(), packet.end());  // reuses the slot's buffer
    slot.seq = seq;
    slot.ssrc = ssrc;
    next_ = (next_ + 1) % ring_.size();
    count_ = std::min(count_ + 1, ring_.size());
}

const RtcpNackResponder::Slot* RtcpNackResponder::find(uint16_t seq, uint32_t ssrc) const {
    // From the newest back: a NACK asks for recent packets, so the search is short.
    size_t at = next_;
    for (size_t i = 0; i < count_; ++i) {
        at = (at == 0 ? ring_.size() : at) - 1;
        if (ring_[at].seq == seq && ring_[at].ssrc == ssrc) return &ring_[at];
    }
    return nullptr;
}

void RtcpNackResponder::incoming(message_vector& messages, const message_callback& send) {
    std::vector<binary> resend;
    for (const Message& message : messages) {
        if (message.type != Message::Control) continue;
        for (const RtcpPacketView& view : parseRtcp(message.data.data(), message.data.size())) {
            const auto nack = decodeGenericNack(view);
            if (nack) collect(nack->lost, nack->mediaSsrc, resend);
        }
    }
    if (!send) return;
    for (binary& packet : resend) send(Message(std::move(packet), Message::Binary));
}

void RtcpNackResponder::collect(const std::vector<uint16_t>& lost, uint32_t ssrc,
                                std::vector<binary>& out) const {
    std::vector<bool> seen(65536);
    size_t lookups = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const uint16_t seq : lost) {
        if (seen[seq]) continue;
        seen[seq] = true;
        if (++lookups > kMaxLookupsPerNack) {
            impl::logf(LogLevel::Warning,
                       "NACK responder: NACK for SSRC %u names more than %zu "
                       "packets; the rest are ignored",
                       ssrc, kMaxLookupsPerNack);
            break;
        }
        if (const Slot* slot = find(seq, ssrc)) out.push_back(slot->packet);  // a copy for SRTP
    }
}

size_t RtcpNackResponder::storedPacketCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

}  // namespace rtc
