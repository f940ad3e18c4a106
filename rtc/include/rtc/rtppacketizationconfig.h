#pragma once

#include <cstdint>
#include <string>

namespace rtc {

// The RTP parameters of one sending track, shared by its handler chain (packetizer, sender-report
// reporter). The sender stamps `timestamp` before each send; the packetizer advances
// `sequenceNumber`. Not locked: use it from the thread that sends on the track.
class RtpPacketizationConfig {
  public:
    // sequenceNumber and startTimestamp are random (RFC 3550 section 5.1); timestamp starts at
    // startTimestamp. A clock rate of 0 is logged and makes every conversion give 0.
    RtpPacketizationConfig(uint32_t ssrc, std::string cname, uint8_t payloadType,
                           uint32_t clockRate, uint8_t videoOrientationId = 0);

    uint32_t ssrc;
    std::string cname;
    uint8_t payloadType;
    uint32_t clockRate;          // RTP ticks per second
    uint8_t videoOrientationId;  // header extension id; 0 = none
    uint16_t sequenceNumber;     // of the next packet
    uint32_t timestamp;          // RTP time of the next packet
    uint32_t startTimestamp;     // RTP time of the stream's time 0

    // seconds x clockRate rounded to the nearest tick (halves away from zero), modulo 2^32:
    // 0.02 s at 48000 Hz is 960 ticks, and frame n of a 20 ms stream is 960 n exactly. Negative
    // times wrap (-1 tick is 4294967295); a time that is not finite gives 0.
    static uint32_t secondsToTimestamp(double seconds, uint32_t clockRate);
    // ticks / clockRate; 0 when clockRate is 0. Pass a difference of two timestamps taken in
    // unsigned 32-bit arithmetic to measure across the wrap.
    static double timestampToSeconds(uint32_t timestamp, uint32_t clockRate);

    uint32_t secondsToTimestamp(double seconds) const;  // at this clockRate
    double timestampToSeconds(uint32_t timestamp) const;
};

}  // namespace rtc
