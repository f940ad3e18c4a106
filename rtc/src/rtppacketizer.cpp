#include "rtc/rtppacketizer.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "rtc/rtp.h"

namespace rtc {

RtpPacketizer::RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> config)
    : rtpConfig(std::move(config)) {
    if (!rtpConfig) throw std::invalid_argument("RtpPacketizer needs an RTP configuration");
}

bool RtpPacketizer::markerFor(const binary&) const { return true; }

void RtpPacketizer::outgoing(message_vector& messages, const message_callback&) {
    for (Message& message : messages) {
        if (message.type != Message::Binary) continue;
        binary packet(RtpHeader::kFixedSize + message.data.size());
        auto* header = reinterpret_cast<RtpHeader*>(packet.data());
        header->prepare();
        header->setMarker(markerFor(message.data));
        header->setPayloadType(rtpConfig->payloadType);
        header->setSeqNumber(rtpConfig->sequenceNumber++);
        header->setTimestamp(rtpConfig->timestamp);
        header->setSsrc(rtpConfig->ssrc);
        std::copy(message.data.begin(), message.data.end(), packet.begin() + RtpHeader::kFixedSize);
        message.data = std::move(packet);
    }
}

}  // namespace rtc
