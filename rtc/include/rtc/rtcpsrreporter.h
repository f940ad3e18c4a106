#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "rtc/mediahandler.h"
#include "rtc/rtppacketizationconfig.h"

namespace rtc {

// Counts the outgoing RTP packets and their payload octets (RFC 3550 section 6.4.1: neither
// header nor padding), whether a packetizer before it made them or they came complete. When
// asked with setNeedsToReport, it adds after the next outgoing RTP packet one compound RTCP
// packet (a Control message): a sender report and an SDES with the configuration's cname. The
// report's NTP time is the wall clock now; its RTP time is the timestamp of the RTP packet it
// follows (RFC 3550 section 6.4.1: the units and random offset of the data packets, which for
// complete packets need not be the configuration's); its counts include that packet; it has no
// report blocks.
class RtcpSrReporter : public MediaHandler {
  public:
    // Throws std::invalid_argument for a null configuration.
    explicit RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> config);

    void outgoing(message_vector& messages, const message_callback& send) override;

    // The configuration's `timestamp` when the last report was made (the sender's time base,
    // not necessarily the report's RTP time); 0 before the first.
    uint32_t lastReportedTimestamp() const;
    // The next outgoing RTP packet carries a report after it.
    void setNeedsToReport();

    uint32_t packetCount() const;  // sent so far, wrapping at 2^32
    uint32_t octetCount() const;

    const std::shared_ptr<RtpPacketizationConfig> rtpConfig;

  private:
    Message makeReport();

    mutable std::mutex mutex_;  // guards the counts and the last packet's timestamp
    uint32_t packetCount_ = 0;
    uint32_t octetCount_ = 0;
    uint32_t lastPacketTimestamp_ = 0;  // of the last RTP packet counted
    std::atomic<bool> needsToReport_{false};
    std::atomic<uint32_t> lastReportedTimestamp_{0};
};

}  // namespace rtc
