/*
 * Builds the tracks that the tests put on a PeerConnection and turns the text output of a Python
 * peer into structs they can compare. Video and audio each describe a send-only section, add it,
 * and pass through one shared step that hangs the report and NACK handlers on a chain and logs the
 * track's callbacks. The chain and the returned StreamerTrack share one packetization config, so a
 * timestamp that a test sets there reaches the handlers. Requests go to the peer as JSON, one per
 * line, and replies are recognised by their first words.
 */
#include "track_test_support.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "rtc/rtcpnackresponder.h"
#include "rtc/rtppacketizer.h"

namespace track_test {
namespace {

// The callbacks hold the log by shared_ptr, so it stays valid for a late call. Tests cut the 8
// characters of "message " off to get the hex back.
std::shared_ptr<LineLog> attachLog(rtc::Track& track) {
    auto log = std::make_shared<LineLog>();
    track.onOpen([log] { log->add("open"); });
    track.onClosed([log] { log->add("closed"); });
    track.onMessage([log](rtc::binary data) { log->add("message " + rtc_test::toHex(data)); },
                    nullptr);
    return log;
}

// Order matters: root comes first, so an audio frame is already an RTP packet when the reporter
// counts it and the responder stores it. A handler that a test adds later sits behind both, so a
// packet dropped there can still be resent.
StreamerTrack finish(std::shared_ptr<rtc::Track> track,
                     std::shared_ptr<rtc::RtpPacketizationConfig> config,
                     std::shared_ptr<rtc::MediaHandler> root) {
    auto reporter = std::make_shared<rtc::RtcpSrReporter>(config);
    root->addToChain(reporter);
    root->addToChain(std::make_shared<rtc::RtcpNackResponder>(512));
    track->setMediaHandler(root);
    // Must come before the return, which moves track away and leaves it null.
    auto log = attachLog(*track);
    return {std::move(track), std::move(config), std::move(reporter), std::move(log)};
}

// The value of "key=value" among the words of a line; "" when absent.
std::string field(const std::string& line, const std::string& key) {
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        // Compares from the start of a word, so "ts" finds "ts=5" but not the end of "packets=6".
        // The first match wins.
        if (word.rfind(key + "=", 0) == 0) return word.substr(key.size() + 1);
    }
    return "";
}

std::string secondWord(const std::string& line) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    return second;
}

// An absent key gives "", on which std::stoul throws std::invalid_argument: a malformed line ends
// the test instead of reading as 0.
unsigned long number(const std::string& line, const std::string& key) {
    return std::stoul(field(line, key));
}

}  // namespace

StreamerTrack addVideoTrack(rtc::PeerConnection& pc, int payloadType) {
    rtc::Description::Video media("video-stream", rtc::Description::Direction::SendOnly);
    // aiortc takes H264 in packetization mode 1 only (RFC 6184 section 8.1: without fmtp, the
    // mode is 0).
    media.addVideoCodec(payloadType, "H264",
                        "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1");
    media.addSSRC(kVideoSsrc, "video-stream", "stream0", "video-stream");
    auto track = pc.addTrack(media);
    // At 90000 ticks per second a frame of 1/30 s is 3000 ticks. The plain MediaHandler as root
    // adds no header, because the tests pass complete RTP packets for video.
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(
        kVideoSsrc, "video-stream", static_cast<uint8_t>(payloadType), 90000);
    return finish(std::move(track), config, std::make_shared<rtc::MediaHandler>());
}

StreamerTrack addAudioTrack(rtc::PeerConnection& pc) {
    rtc::Description::Audio media("audio-stream", rtc::Description::Direction::SendOnly);
    media.addOpusCodec(111,
                       "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;"
                       "useinbandfec=1");
    media.addSSRC(kAudioSsrc, "audio-stream", "stream0", "audio-stream");
    auto track = pc.addTrack(media);
    // Payload type and clock must agree with the Opus codec above. The packetizer writes its
    // headers from this config: 0.02 s at 48000 is a step of 960.
    auto config =
        std::make_shared<rtc::RtpPacketizationConfig>(kAudioSsrc, "audio-stream", 111, 48000);
    return finish(std::move(track), config,
                  std::make_shared<rtc::AudioRtpPacketizer<48000>>(config));
}

// Gives nullopt only for another kind of line. In an RTP line a missing number throws, while
// missing data stays an empty string.
std::optional<ReceivedRtp> parseRtp(const std::string& line) {
    if (line.rfind("RTP ", 0) != 0) return std::nullopt;
    ReceivedRtp rtp;
    rtp.mid = secondWord(line);
    rtp.payloadType = static_cast<int>(number(line, "pt"));
    rtp.seq = static_cast<uint16_t>(number(line, "seq"));
    rtp.timestamp = static_cast<uint32_t>(number(line, "ts"));
    rtp.ssrc = static_cast<uint32_t>(number(line, "ssrc"));
    rtp.marker = number(line, "marker") != 0;
    rtp.size = number(line, "size");
    rtp.data = field(line, "data");
    return rtp;
}

std::optional<ReceivedSr> parseSr(const std::string& line) {
    if (line.rfind("SR ", 0) != 0) return std::nullopt;
    ReceivedSr sr;
    sr.mid = secondWord(line);
    sr.ssrc = static_cast<uint32_t>(number(line, "ssrc"));
    sr.rtpTimestamp = static_cast<uint32_t>(number(line, "rtp"));
    sr.packets = static_cast<uint32_t>(number(line, "packets"));
    sr.octets = static_cast<uint32_t>(number(line, "octets"));
    return sr;
}

MediaAnswerer::MediaAnswerer() : process_("media_answerer.py", {}) {}

std::string MediaAnswerer::answer(const rtc::Description& offer,
                                  std::chrono::milliseconds timeout) {
    // dump() escapes the line breaks of the SDP, so the whole offer fits on the one line that the
    // peer reads.
    process_.sendLine(nlohmann::json{{"sdp", std::string(offer)}}.dump());
    std::optional<std::string> line = out().waitFor("ANSWER ", timeout);
    if (!line) return "";
    // 7 is the length of "ANSWER "; the rest is a JSON string. A timeout has already returned "",
    // which callers take as no answer.
    return nlohmann::json::parse(line->substr(7)).get<std::string>();
}

::testing::AssertionResult MediaAnswerer::command(const std::string& json) {
    process_.sendLine(json);
    // The peer confirms by name: {"cmd": "nack", ...} is done when "DONE nack" appears. On a
    // timeout the ERROR lines logged so far go into the failure text.
    const std::string cmd = nlohmann::json::parse(json).at("cmd").get<std::string>();
    if (out().waitFor("DONE " + cmd)) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "the peer did not do " << json;
    for (const std::string& line : out().all()) {
        if (line.rfind("ERROR ", 0) == 0) failure << "; " << line;
    }
    return failure;
}

std::optional<ReceivedRtp> MediaAnswerer::nextRtp(const std::string& mid,
                                                  std::chrono::milliseconds timeout) {
    // The space after the mid keeps a mid that merely begins with the same letters from matching.
    std::optional<std::string> line = out().waitFor("RTP " + mid + " ", timeout);
    if (!line) return std::nullopt;
    return parseRtp(*line);
}

std::optional<ReceivedSr> MediaAnswerer::nextSr(const std::string& mid,
                                                std::chrono::milliseconds timeout) {
    std::optional<std::string> line = out().waitFor("SR " + mid + " ", timeout);
    if (!line) return std::nullopt;
    return parseSr(*line);
}

}  // namespace track_test
