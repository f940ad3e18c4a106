#include "rtc/rtppacketizationconfig.h"

#include <cmath>
#include <utility>

#include "logging.h"
#include "random_value.h"

namespace rtc {

RtpPacketizationConfig::RtpPacketizationConfig(uint32_t ssrc_, std::string cname_,
                                               uint8_t payloadType_, uint32_t clockRate_,
                                               uint8_t videoOrientationId_)
    : ssrc(ssrc_),
      cname(std::move(cname_)),
      payloadType(payloadType_),
      clockRate(clockRate_),
      videoOrientationId(videoOrientationId_),
      sequenceNumber(static_cast<uint16_t>(impl::randomValue())),
      timestamp(0),
      startTimestamp(impl::randomValue()) {
    timestamp = startTimestamp;
    if (clockRate == 0) {
        impl::logf(LogLevel::Error, "RTP configuration of SSRC %u has clock rate 0", ssrc);
    }
}

uint32_t RtpPacketizationConfig::secondsToTimestamp(double seconds, uint32_t rate) {
    constexpr double kModulus = 4294967296.0;  // 2^32: RTP timestamps wrap (RFC 3550 5.1)
    const double ticks = std::round(seconds * rate);
    if (!std::isfinite(ticks)) return 0;
    double wrapped = std::fmod(ticks, kModulus);  // exact, in (-2^32, 2^32)
    if (wrapped < 0) wrapped += kModulus;
    return static_cast<uint32_t>(wrapped);
}

double RtpPacketizationConfig::timestampToSeconds(uint32_t ticks, uint32_t rate) {
    if (rate == 0) return 0.0;
    return static_cast<double>(ticks) / rate;
}

uint32_t RtpPacketizationConfig::secondsToTimestamp(double seconds) const {
    return secondsToTimestamp(seconds, clockRate);
}

double RtpPacketizationConfig::timestampToSeconds(uint32_t ticks) const {
    return timestampToSeconds(ticks, clockRate);
}

}  // namespace rtc
