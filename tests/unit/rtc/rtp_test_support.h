#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rtc/common.h"

// Packet bytes for the media tests.
namespace media_test {

// Bytes of a hex string; spaces are skipped.
rtc::binary fromHex(const std::string& hex);
std::string toHex(const rtc::binary& bytes);

// A version-2 RTP packet with a 12-byte header (no CSRC, extension or padding).
rtc::binary makeRtp(uint16_t seq, uint32_t ssrc, const rtc::binary& payload,
                    uint8_t payloadType = 96, uint32_t timestamp = 0);

// `count` bytes that differ from packet to packet (seed), for payloads.
rtc::binary pattern(size_t count, uint32_t seed);

// Captured from ffmpeg's RTP output:
//   ffmpeg -f lavfi -i testsrc=size=160x120:rate=30 -frames:v 2 -c:v libx264 -pix_fmt yuv420p
//          -profile:v baseline -g 30 -pkt_size 1200 -f rtp rtp://127.0.0.1:PORT
// The second frame: one packet, a single non-IDR slice NAL unit (RFC 6184 section 5.6).
extern const char* const kFfmpegH264Packet;
// The 12-byte headers of the first frame's three packets (STAP-A, then FU-A) in order.
extern const char* const kFfmpegH264Headers[3];
// The headers of two Opus packets in a row from
//   ffmpeg -f lavfi -i sine=frequency=440:sample_rate=48000 -t 0.1 -ac 2 -c:a libopus -b:a 64k
//          -frame_duration 20 -application lowdelay -f rtp rtp://127.0.0.1:PORT
extern const char* const kFfmpegOpusHeaders[2];

}  // namespace media_test
