#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rtc/peerconnection.h"
#include "rtc/rtcpsrreporter.h"
#include "rtc/rtppacketizationconfig.h"
#include "ws_test_support.h"

// Helpers of the media-track tests: the streamer's two tracks, and the aiortc peer that
// receives them (peers/media_answerer.py) with its reports parsed.
namespace track_test {

using namespace std::chrono_literals;
using rtc_test::LineLog;

// One track as the streamer builds it, with a log of its callbacks: "open", "closed",
// "message <hex>".
struct StreamerTrack {
    std::shared_ptr<rtc::Track> track;
    std::shared_ptr<rtc::RtpPacketizationConfig> config;
    std::shared_ptr<rtc::RtcpSrReporter> reporter;
    std::shared_ptr<LineLog> log;
};

inline constexpr uint32_t kVideoSsrc = 42;
inline constexpr uint32_t kAudioSsrc = 2;

// mid "video-stream", H264 (packetization mode 1) at payloadType, SSRC 42: pass-through root,
// sender-report reporter, NACK responder keeping 512 packets. The samples are complete RTP
// packets.
StreamerTrack addVideoTrack(rtc::PeerConnection& pc, int payloadType = 102);
// mid "audio-stream", Opus 111, SSRC 2: the 48 kHz packetizer as root, then the same chain.
StreamerTrack addAudioTrack(rtc::PeerConnection& pc);

// What the answerer reports for one RTP packet ("RTP ...") and one sender report ("SR ...").
struct ReceivedRtp {
    std::string mid;
    int payloadType = 0;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    bool marker = false;
    size_t size = 0;
    std::string data;  // hex, or "sha256:<hex>" above 256 bytes
};
struct ReceivedSr {
    std::string mid;
    uint32_t ssrc = 0;
    uint32_t rtpTimestamp = 0;
    uint32_t packets = 0;
    uint32_t octets = 0;
};
std::optional<ReceivedRtp> parseRtp(const std::string& line);
std::optional<ReceivedSr> parseSr(const std::string& line);

// The aiortc answerer of media tracks (peers/media_answerer.py).
class MediaAnswerer {
  public:
    MediaAnswerer();
    LineLog& out() { return process_.out(); }
    rtc_test::PeerProcess& process() { return process_; }
    // Sends the offer; the answer's SDP text, or "" when none came in time.
    std::string answer(const rtc::Description& offer, std::chrono::milliseconds timeout = 20s);
    // Sends a command and waits for its "DONE"; a failure with the peer's errors otherwise.
    ::testing::AssertionResult command(const std::string& json);
    // The next packet that the peer reports for mid, nullopt when none comes in time.
    std::optional<ReceivedRtp> nextRtp(const std::string& mid,
                                       std::chrono::milliseconds timeout = 10s);
    std::optional<ReceivedSr> nextSr(const std::string& mid,
                                     std::chrono::milliseconds timeout = 10s);

  private:
    rtc_test::PeerProcess process_;
};

}  // namespace track_test
