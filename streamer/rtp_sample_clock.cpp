#include "streamer/rtp_sample_clock.h"

#include <algorithm>

#include "common/logger.h"

namespace {

// Beyond this many ticks from the anchor (more than a day at 90 kHz) the microsecond
// arithmetic could overflow; such a packet is anchored afresh.
constexpr int64_t kMaxAnchorDistanceTicks = int64_t{1} << 33;
constexpr int64_t kMaxArrivalUs = int64_t{1} << 62;  // keeps the sums below inside int64

int64_t signedDifference(uint32_t later, uint32_t earlier) {
    const uint32_t forward = later - earlier;  // modulo 2^32
    return forward < 0x80000000u ? int64_t{forward} : int64_t{forward} - (int64_t{1} << 32);
}

}  // namespace

RtpSampleClock::RtpSampleClock(uint32_t clockRate) : clockRate_(clockRate) {
    if (clockRate_ == 0) {
        yovapp::Logger::log(yovapp::level::warning, "RTP clock rate 0, using %u",
                            static_cast<unsigned>(kDefaultClockRate));
        clockRate_ = kDefaultClockRate;
    }
}

void RtpSampleClock::anchor(int64_t arrivalUs) {
    anchorTimestamp_ = extendedTimestamp_;
    anchorUs_ = arrivalUs;
    anchored_ = true;
}

uint64_t RtpSampleClock::sampleTime(uint32_t rtpTimestamp, int64_t arrivalUs) {
    arrivalUs = std::clamp<int64_t>(arrivalUs, 0, kMaxArrivalUs);
    if (!anchored_) {
        extendedTimestamp_ = rtpTimestamp;
        anchor(arrivalUs);
    } else {
        extendedTimestamp_ += signedDifference(rtpTimestamp, lastTimestamp_);
    }
    lastTimestamp_ = rtpTimestamp;

    const int64_t ticks = extendedTimestamp_ - anchorTimestamp_;
    if (ticks > kMaxAnchorDistanceTicks || ticks < -kMaxAnchorDistanceTicks) anchor(arrivalUs);
    int64_t rtpUs = anchorUs_ + (extendedTimestamp_ - anchorTimestamp_) * 1000000 / clockRate_;
    if (rtpUs - arrivalUs > kReanchorUs || arrivalUs - rtpUs > kReanchorUs) {
        anchor(arrivalUs);
        rtpUs = arrivalUs;
    }
    return static_cast<uint64_t>(std::max<int64_t>(std::min(rtpUs, arrivalUs), 0));
}
