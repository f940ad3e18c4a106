// The sample time of the camera's RTP packets on the stream's time line.
#pragma once

#include <cstdint>

// Maps each packet's 32-bit RTP timestamp to microseconds since the video source started.
//
// - The timestamp is extended to 64 bits by its signed difference to the previous one
//   (RFC 3550 section 5.1: it starts anywhere and wraps), so a wrap of 2^32 costs nothing.
// - The first packet after reset() is anchored at its arrival: rtpTime = anchor + (extended
//   timestamp - anchor timestamp) x 1e6 / clockRate. Packets of one frame share a timestamp
//   and so a time.
// - The sample time is min(rtpTime, arrival), never below 0: never later than the packet's
//   arrival, so a packet is due when it arrives and the stream adds no delay.
// - When rtpTime and the arrival differ by more than 1 s (camera restarted, clock jumped) the
//   packet becomes the new anchor.
class RtpSampleClock {
public:
    static constexpr uint32_t kDefaultClockRate = 90000;  // RFC 6184 section 8.2.1 (H264)
    static constexpr int64_t kReanchorUs = 1000000;

    // A clock rate of 0 is logged and taken as kDefaultClockRate.
    explicit RtpSampleClock(uint32_t clockRate = kDefaultClockRate);

    // The next packet is anchored at its arrival.
    void reset() { anchored_ = false; }
    // arrivalUs: microseconds since the source started (negative counts as 0).
    uint64_t sampleTime(uint32_t rtpTimestamp, int64_t arrivalUs);
    uint32_t clockRate() const { return clockRate_; }

private:
    void anchor(int64_t arrivalUs);

    uint32_t clockRate_;
    bool anchored_ = false;
    uint32_t lastTimestamp_ = 0;
    int64_t extendedTimestamp_ = 0;
    int64_t anchorTimestamp_ = 0;
    int64_t anchorUs_ = 0;
};
