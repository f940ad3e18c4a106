#include "rtc/rtcpsrreporter.h"

#include <stdexcept>
#include <utility>

#include "ntp_clock.h"
#include "rtc/rtp.h"

namespace rtc {

RtcpSrReporter::RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> config)
    : rtpConfig(std::move(config)) {
    if (!rtpConfig) throw std::invalid_argument("RtcpSrReporter needs an RTP configuration");
}

void RtcpSrReporter::outgoing(message_vector& messages, const message_callback&) {
    bool sawPacket = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Message& message : messages) {
            if (message.type != Message::Binary) continue;
            const auto packet = parseRtp(message.data.data(), message.data.size());
            if (!packet) continue;
            ++packetCount_;
            octetCount_ += static_cast<uint32_t>(packet->payloadSize);
            lastPacketTimestamp_ = packet->header->timestamp();
            sawPacket = true;
        }
    }
    if (sawPacket && needsToReport_.exchange(false)) messages.push_back(makeReport());
}

Message RtcpSrReporter::makeReport() {
    RtcpSenderReport report;
    report.ssrc = rtpConfig->ssrc;
    report.ntpTimestamp = impl::ntpNow();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        report.rtpTimestamp = lastPacketTimestamp_;  // the report follows that packet
        report.packetCount = packetCount_;
        report.octetCount = octetCount_;
    }
    binary compound;
    compound.reserve(28 + 12 + rtpConfig->cname.size());
    appendSenderReport(compound, report);
    appendSdesCname(compound, rtpConfig->ssrc, rtpConfig->cname);
    lastReportedTimestamp_ = rtpConfig->timestamp;
    return Message(std::move(compound), Message::Control);
}

uint32_t RtcpSrReporter::lastReportedTimestamp() const { return lastReportedTimestamp_; }

void RtcpSrReporter::setNeedsToReport() { needsToReport_ = true; }

uint32_t RtcpSrReporter::packetCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packetCount_;
}

uint32_t RtcpSrReporter::octetCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return octetCount_;
}

}  // namespace rtc
