#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "rtc/mediahandler.h"
#include "rtc/rtppacketizationconfig.h"

namespace rtc {

// Makes one RTP packet of each outgoing Binary message: the message becomes the payload behind
// a 12-byte header with the configuration's SSRC, payload type, sequence number and timestamp
// (read when the message passes). The sequence number then advances by one, wrapping at 2^16.
// Control messages pass unchanged. No fragmentation: a message must fit one packet.
class RtpPacketizer : public MediaHandler {
  public:
    // Throws std::invalid_argument for a null configuration.
    explicit RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> config);

    void outgoing(message_vector& messages, const message_callback& send) override;

    const std::shared_ptr<RtpPacketizationConfig> rtpConfig;

  protected:
    // The marker bit of the packet made of this payload. Here every message is a whole frame, so
    // each packet ends one (RFC 3551 section 4.1 for video): true.
    virtual bool markerFor(const binary& payload) const;
};

// Opus over RTP (RFC 7587 section 4.2): one packet per Opus frame, at the configuration's
// clock rate (48000 for Opus). The marker bit is 0 on every packet: RFC 3551 section 4.1 sets
// it only on the first packet after a silence that was not sent, and this sender sends every
// frame, silent or not.
template <uint32_t ClockRate>
class AudioRtpPacketizer : public RtpPacketizer {
  public:
    static constexpr uint32_t defaultClockRate = ClockRate;

    explicit AudioRtpPacketizer(std::shared_ptr<RtpPacketizationConfig> config)
        : RtpPacketizer(std::move(config)) {}

  protected:
    bool markerFor(const binary&) const override { return false; }
};

}  // namespace rtc
