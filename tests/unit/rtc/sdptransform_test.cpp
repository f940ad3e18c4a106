// The SDP parser on the texts the streamer meets: the camera's SDP file as ffmpeg and
// GStreamer write it, and the answers of Chromium and aiortc viewers. Checks the keys and JSON
// types the streamer reads, the "invalid" list, line ends, and the texts that are not SDP.
#include "sdptransform/sdptransform.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// A literal's bytes, NUL bytes included, without the terminating one.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
    return std::string(literal, N - 1);
}

// Written by: ffmpeg -f lavfi -i testsrc=size=320x240:rate=30 -c:v libx264 -profile:v baseline
//             -pix_fmt yuv420p -f rtp -sdp_file out.sdp rtp://127.0.0.1:5004
const std::string kFfmpegH264 =
    "v=0\r\n"
    "o=- 0 0 IN IP4 127.0.0.1\r\n"
    "s=No Name\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "t=0 0\r\n"
    "a=tool:libavformat LIBAVFORMAT_VERSION\r\n"
    "m=video 5004 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1\r\n";

// Written by ffmpeg for two outputs (H264 to 5004, Opus to 5006) into one -sdp_file: each
// medium has its own c line and the session has none.
const std::string kFfmpegVideoAudio =
    "v=0\r\n"
    "o=- 0 0 IN IP4 127.0.0.1\r\n"
    "s=No Name\r\n"
    "t=0 0\r\n"
    "a=tool:libavformat LIBAVFORMAT_VERSION\r\n"
    "m=video 5004 RTP/AVP 96\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1\r\n"
    "m=audio 5006 RTP/AVP 97\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "b=AS:64\r\n"
    "a=rtpmap:97 opus/48000/2\r\n";

// The form GStreamer's SDP writer gives an H264 RTP stream.
const std::string kGstreamerH264 =
    "v=0\r\n"
    "o=- 1188340656180883 1 IN IP4 127.0.0.1\r\n"
    "s=Session streamed with GStreamer\r\n"
    "i=rtp-stream\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "t=0 0\r\n"
    "a=tool:GStreamer\r\n"
    "a=type:broadcast\r\n"
    "m=video 5000 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f;"
    "sprop-parameter-sets=Z0LgH5WgUH5A,aM4xsg==\r\n";

// A Chromium answer: audio sendrecv with SSRC lines, video receive-only, data channel.
const std::string kChromium =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1 2\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS stream1\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=candidate:1467250027 1 udp 2122260223 192.168.1.10 46243 typ host generation 0 "
    "network-id 1\r\n"
    "a=candidate:3733262251 1 udp 1686052607 203.0.113.7 46243 typ srflx raddr 192.168.1.10 "
    "rport 46243 generation 0 network-id 1 network-cost 10\r\n"
    "a=candidate:435653019 1 tcp 1518280447 192.168.1.10 9 typ host tcptype active "
    "generation 0 network-id 1\r\n"
    "a=candidate:2999745851 1 udp 2122262783 4b8c2f9e-6d1a-4c3e-9f0b-7a2d5e8c1b3f.local "
    "54321 typ host generation 0 ufrag Xf4r network-id 2\r\n"
    "a=ice-ufrag:Xf4r\r\n"
    "a=ice-pwd:7ccSWnJZxH3rGjS1pRj2bV3s\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 EE:FE:28:E0:F2:62:56:C9:6B:9D:CC:D5:1C:2D:FA:AA:4E:E8:11:D0:CE:C2:"
    "BB:BD:A1:1A:85:BD:0A:E2:BD:B6\r\n"
    "a=setup:active\r\n"
    "a=mid:0\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
    "a=sendrecv\r\n"
    "a=msid:stream1 audio-track\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtcp-fb:111 transport-cc\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:63 red/48000/2\r\n"
    "a=fmtp:63 111/111\r\n"
    "a=ssrc:3735928559 cname:aBcDeFgHiJkLmNoP\r\n"
    "a=ssrc:3735928559 msid:stream1 audio-track\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Xf4r\r\n"
    "a=ice-pwd:7ccSWnJZxH3rGjS1pRj2bV3s\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 EE:FE:28:E0:F2:62:56:C9:6B:9D:CC:D5:1C:2D:FA:AA:4E:E8:11:D0:CE:C2:"
    "BB:BD:A1:1A:85:BD:0A:E2:BD:B6\r\n"
    "a=setup:active\r\n"
    "a=mid:1\r\n"
    "a=extmap:3/recvonly urn:ietf:params:rtp-hdrext:toffset\r\n"
    "a=recvonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=rtcp-fb:96 goog-remb\r\n"
    "a=rtcp-fb:96 ccm fir\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Xf4r\r\n"
    "a=ice-pwd:7ccSWnJZxH3rGjS1pRj2bV3s\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 EE:FE:28:E0:F2:62:56:C9:6B:9D:CC:D5:1C:2D:FA:AA:4E:E8:11:D0:CE:C2:"
    "BB:BD:A1:1A:85:BD:0A:E2:BD:B6\r\n"
    "a=setup:active\r\n"
    "a=mid:2\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// An aiortc 1.4 answer: candidates inside, data channels the old way (sctpmap).
const std::string kAiortc =
    "v=0\r\n"
    "o=- 3886571034 3886571034 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1 2\r\n"
    "a=msid-semantic:WMS *\r\n"
    "m=video 52614 UDP/TLS/RTP/SAVPF 96 97\r\n"
    "c=IN IP4 192.168.1.20\r\n"
    "a=recvonly\r\n"
    "a=mid:0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=rtcp-fb:96 goog-remb\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "a=candidate:a8a0d8a3e0e9a2b3f1d5c0e2f3a4b5c6 1 udp 2130706431 192.168.1.20 52614 typ host\r\n"
    "a=candidate:9c1e4b7d2f6a8e0c3b5d7f9a1c3e5b7d 1 udp 1694498815 203.0.113.9 52614 typ srflx "
    "raddr 192.168.1.20 rport 52614\r\n"
    "a=end-of-candidates\r\n"
    "a=ice-ufrag:qWm3\r\n"
    "a=ice-pwd:Jn4cB2vKx8sPq0rTzYw1aE\r\n"
    "a=fingerprint:sha-256 7C:EB:4C:8E:8E:7A:29:E0:D6:9A:EB:9F:20:67:19:64:EC:2B:D5:91:46:5B:"
    "E0:35:B7:41:F1:AE:DD:74:D3:CD\r\n"
    "a=setup:active\r\n"
    "m=audio 52614 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 192.168.1.20\r\n"
    "a=recvonly\r\n"
    "a=mid:1\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=end-of-candidates\r\n"
    "a=ice-ufrag:qWm3\r\n"
    "a=ice-pwd:Jn4cB2vKx8sPq0rTzYw1aE\r\n"
    "a=setup:active\r\n"
    "m=application 52614 DTLS/SCTP 5000\r\n"
    "c=IN IP4 192.168.1.20\r\n"
    "a=mid:2\r\n"
    "a=sctpmap:5000 webrtc-datachannel 65535\r\n"
    "a=max-message-size:65536\r\n"
    "a=end-of-candidates\r\n"
    "a=ice-ufrag:qWm3\r\n"
    "a=ice-pwd:Jn4cB2vKx8sPq0rTzYw1aE\r\n"
    "a=setup:active\r\n";

// The first "rtp" entry of a medium, as the video track reads it.
struct FirstRtp {
    int payload;
    std::string codec;
    unsigned rate;
};

struct MediumCase {
    std::string type;
    unsigned port;
    std::string protocol;
    std::string payloads;
    std::optional<FirstRtp> rtp;  // absent: the medium has no rtpmap line
};

struct TextCase {
    const char* name;
    const std::string* text;
    std::optional<std::string> sessionIp;  // absent: no c line before the first m line
    std::vector<MediumCase> media;
};

const std::vector<TextCase> kTexts = {
    {"ffmpeg_h264",
     &kFfmpegH264,
     "127.0.0.1",
     {{"video", 5004, "RTP/AVP", "96", FirstRtp{96, "H264", 90000}}}},
    {"ffmpeg_video_audio",
     &kFfmpegVideoAudio,
     std::nullopt,
     {{"video", 5004, "RTP/AVP", "96", FirstRtp{96, "H264", 90000}},
      {"audio", 5006, "RTP/AVP", "97", FirstRtp{97, "opus", 48000}}}},
    {"gstreamer_h264",
     &kGstreamerH264,
     "127.0.0.1",
     {{"video", 5000, "RTP/AVP", "96", FirstRtp{96, "H264", 90000}}}},
    {"chromium",
     &kChromium,
     std::nullopt,
     {{"audio", 9, "UDP/TLS/RTP/SAVPF", "111 63", FirstRtp{111, "opus", 48000}},
      {"video", 9, "UDP/TLS/RTP/SAVPF", "96 97", FirstRtp{96, "H264", 90000}},
      {"application", 9, "UDP/DTLS/SCTP", "webrtc-datachannel", std::nullopt}}},
    {"aiortc",
     &kAiortc,
     std::nullopt,
     {{"video", 52614, "UDP/TLS/RTP/SAVPF", "96 97", FirstRtp{96, "H264", 90000}},
      {"audio", 52614, "UDP/TLS/RTP/SAVPF", "111", FirstRtp{111, "opus", 48000}},
      {"application", 52614, "DTLS/SCTP", "5000", std::nullopt}}},
};

TEST(SdpTransformTest, RealTextsGiveTheKeysAndTypesTheStreamerReads) {
    for (const TextCase& c : kTexts) {
        SCOPED_TRACE(c.name);
        const json session = sdptransform::parse(*c.text);
        ASSERT_TRUE(session.is_object());
        EXPECT_EQ(session.at("version"), 0);
        ASSERT_TRUE(session.at("timing").at("start").is_number_integer());
        if (c.sessionIp) {
            EXPECT_EQ(session.at("connection").at("ip"), *c.sessionIp);
            EXPECT_EQ(session.at("connection").at("version"), 4);
        } else {
            EXPECT_FALSE(session.contains("connection"));
        }
        const json& media = session.at("media");
        ASSERT_TRUE(media.is_array());
        ASSERT_EQ(media.size(), c.media.size());
        for (std::size_t i = 0; i < c.media.size(); ++i) {
            SCOPED_TRACE("medium " + std::to_string(i));
            const MediumCase& want = c.media[i];
            const json& medium = media[i];
            EXPECT_EQ(medium.at("type"), want.type);
            ASSERT_TRUE(medium.at("port").is_number_integer());
            EXPECT_EQ(medium.at("port").get<unsigned>(), want.port);
            EXPECT_EQ(medium.at("protocol"), want.protocol);
            EXPECT_EQ(medium.at("payloads"), want.payloads);
            ASSERT_TRUE(medium.at("rtp").is_array());
            ASSERT_TRUE(medium.at("fmtp").is_array());
            if (!want.rtp) {
                EXPECT_TRUE(medium.at("rtp").empty());
                continue;
            }
            const json& rtp = medium.at("rtp").at(0);
            ASSERT_TRUE(rtp.at("payload").is_number_integer());
            ASSERT_TRUE(rtp.at("codec").is_string());
            ASSERT_TRUE(rtp.at("rate").is_number_integer());
            EXPECT_EQ(rtp.at("payload").get<int>(), want.rtp->payload);
            EXPECT_EQ(rtp.at("codec").get<std::string>(), want.rtp->codec);
            EXPECT_EQ(rtp.at("rate").get<unsigned>(), want.rtp->rate);
        }
    }
}

TEST(SdpTransformTest, CameraFileSessionKeys) {
    const json session = sdptransform::parse(kFfmpegH264);
    const json origin = {{"username", "-"}, {"sessionId", 0}, {"sessionVersion", 0},
                         {"netType", "IN"}, {"ipVer", 4},     {"address", "127.0.0.1"}};
    EXPECT_EQ(session.at("origin"), origin);
    EXPECT_EQ(session.at("name"), "No Name");
    EXPECT_EQ(session.at("timing"), json({{"start", 0}, {"stop", 0}}));
    // a=tool has no rule: kept as written, without "a=".
    EXPECT_EQ(session.at("invalid"),
              json::parse(R"([{"value":"tool:libavformat LIBAVFORMAT_VERSION"}])"));
    const json& video = session.at("media").at(0);
    EXPECT_EQ(video.at("fmtp"), json::parse(R"([{"payload":96,"config":"packetization-mode=1"}])"));
    EXPECT_FALSE(video.at("rtp").at(0).contains("encoding"));
    EXPECT_FALSE(video.contains("connection"));

    const json gst = sdptransform::parse(kGstreamerH264);
    EXPECT_EQ(gst.at("origin").at("sessionId"), 1188340656180883LL);
    EXPECT_EQ(gst.at("description"), "rtp-stream");
    EXPECT_EQ(gst.at("media").at(0).at("fmtp").at(0).at("config"),
              "packetization-mode=1;profile-level-id=42e01f;"
              "sprop-parameter-sets=Z0LgH5WgUH5A,aM4xsg==");
    EXPECT_EQ(gst.at("invalid").size(), 2u);
}

// A port is a number as written; the streamer keeps its low 16 bits (70000 listens on 4464).
TEST(SdpTransformTest, PortAbove65535IsKeptAsWritten) {
    const json session = sdptransform::parse(
        "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\n"
        "m=video 70000 RTP/AVP 96\na=rtpmap:96 H264/90000\n");
    EXPECT_EQ(session.at("media").at(0).at("port"), 70000);
}

TEST(SdpTransformTest, MediaLevelConnectionStaysInItsMedium) {
    const json session = sdptransform::parse(kFfmpegVideoAudio);
    EXPECT_FALSE(session.contains("connection"));
    const json& video = session.at("media").at(0);
    const json& audio = session.at("media").at(1);
    EXPECT_EQ(video.at("connection"), json({{"version", 4}, {"ip", "127.0.0.1"}}));
    EXPECT_EQ(audio.at("bandwidth"), json::parse(R"([{"type":"AS","limit":64}])"));
    EXPECT_FALSE(video.contains("bandwidth"));
    EXPECT_EQ(audio.at("rtp").at(0).at("encoding"), 2);

    // Both a session-level and a media-level c line: each lands at its own level.
    const json both = sdptransform::parse(
        "v=0\no=- 1 1 IN IP4 10.0.0.1\ns=-\nc=IN IP4 10.0.0.1\nt=0 0\n"
        "m=video 5004 RTP/AVP 96\nc=IN IP6 ff02::1\na=rtpmap:96 H264/90000\n");
    EXPECT_EQ(both.at("connection").at("ip"), "10.0.0.1");
    EXPECT_EQ(both.at("media").at(0).at("connection"), json({{"version", 6}, {"ip", "ff02::1"}}));
}

TEST(SdpTransformTest, ChromiumAnswerAttributes) {
    const json session = sdptransform::parse(kChromium);
    EXPECT_EQ(session.at("origin").at("sessionId"), 4611731400430051336LL);
    EXPECT_EQ(session.at("groups"), json::parse(R"([{"type":"BUNDLE","mids":"0 1 2"}])"));
    EXPECT_EQ(session.at("msidSemantic"), json({{"semantic", "WMS"}, {"token", "stream1"}}));
    EXPECT_EQ(session.at("extmapAllowMixed"), "extmap-allow-mixed");
    EXPECT_FALSE(session.contains("invalid"));

    const json& audio = session.at("media").at(0);
    EXPECT_EQ(audio.at("mid"), "0");  // a string, though it looks like a number
    EXPECT_EQ(audio.at("direction"), "sendrecv");
    EXPECT_EQ(audio.at("rtcpMux"), "rtcp-mux");
    EXPECT_EQ(audio.at("iceUfrag"), "Xf4r");
    EXPECT_EQ(audio.at("icePwd"), "7ccSWnJZxH3rGjS1pRj2bV3s");
    EXPECT_EQ(audio.at("iceOptions"), "trickle");
    EXPECT_EQ(audio.at("setup"), "active");
    EXPECT_EQ(audio.at("msid"), "stream1 audio-track");
    EXPECT_EQ(audio.at("fingerprint").at("type"), "sha-256");
    EXPECT_EQ(audio.at("fingerprint").at("hash").get<std::string>().size(), 95u);
    EXPECT_EQ(audio.at("rtcp"), json::parse(R"({"port":9,"netType":"IN","ipVer":4,
                                               "address":"0.0.0.0"})"));
    EXPECT_EQ(audio.at("ext"), json::parse(R"([{"value":1,
                                 "uri":"urn:ietf:params:rtp-hdrext:ssrc-audio-level"}])"));
    EXPECT_EQ(audio.at("rtp").at(1), json::parse(R"({"payload":63,"codec":"red","rate":48000,
                                                    "encoding":2})"));
    EXPECT_EQ(audio.at("ssrcs"), json::parse(R"([
        {"id":3735928559,"attribute":"cname","value":"aBcDeFgHiJkLmNoP"},
        {"id":3735928559,"attribute":"msid","value":"stream1 audio-track"}])"));
    EXPECT_TRUE(audio.at("ssrcs").at(0).at("id").is_number_integer());

    const json& candidates = audio.at("candidates");
    ASSERT_EQ(candidates.size(), 4u);
    EXPECT_EQ(candidates.at(0), json::parse(R"({"foundation":"1467250027","component":1,
        "transport":"udp","priority":2122260223,"ip":"192.168.1.10","port":46243,
        "type":"host","generation":0,"network-id":1})"));
    EXPECT_EQ(candidates.at(1).at("raddr"), "192.168.1.10");
    EXPECT_EQ(candidates.at(1).at("rport"), 46243);
    EXPECT_EQ(candidates.at(1).at("network-cost"), 10);
    EXPECT_EQ(candidates.at(2).at("tcptype"), "active");
    EXPECT_EQ(candidates.at(3).at("ip"), "4b8c2f9e-6d1a-4c3e-9f0b-7a2d5e8c1b3f.local");
    EXPECT_EQ(candidates.at(3).at("ufrag"), "Xf4r");
}

TEST(SdpTransformTest, ChromiumVideoAndDataChannel) {
    const json session = sdptransform::parse(kChromium);
    const json& video = session.at("media").at(1);
    EXPECT_EQ(video.at("direction"), "recvonly");
    EXPECT_EQ(video.at("rtcpRsize"), "rtcp-rsize");
    EXPECT_EQ(video.at("ext").at(0).at("direction"), "recvonly");
    EXPECT_EQ(video.at("rtp").size(), 2u);
    EXPECT_EQ(video.at("rtcpFb"), json::parse(R"([
        {"payload":"96","type":"goog-remb"},
        {"payload":"96","type":"ccm","subtype":"fir"},
        {"payload":"96","type":"nack"},
        {"payload":"96","type":"nack","subtype":"pli"}])"));
    EXPECT_EQ(video.at("fmtp").at(1), json({{"payload", 97}, {"config", "apt=96"}}));

    const json& data = session.at("media").at(2);
    EXPECT_EQ(data.at("sctpPort"), 5000);
    EXPECT_EQ(data.at("maxMessageSize"), 262144);
    EXPECT_TRUE(data.at("maxMessageSize").is_number_integer());
    EXPECT_FALSE(data.contains("sctpmap"));
    EXPECT_EQ(data.at("mid"), "2");
}

TEST(SdpTransformTest, AiortcAnswerWithSctpmap) {
    const json session = sdptransform::parse(kAiortc);
    EXPECT_EQ(session.at("msidSemantic"), json({{"semantic", "WMS"}, {"token", "*"}}));
    EXPECT_EQ(session.at("origin").at("sessionVersion"), 3886571034LL);
    const json& video = session.at("media").at(0);
    EXPECT_EQ(video.at("connection").at("ip"), "192.168.1.20");
    EXPECT_EQ(video.at("endOfCandidates"), "end-of-candidates");
    EXPECT_EQ(video.at("candidates").at(0).at("foundation"), "a8a0d8a3e0e9a2b3f1d5c0e2f3a4b5c6");
    EXPECT_EQ(video.at("candidates").at(1).at("type"), "srflx");

    const json& data = session.at("media").at(2);
    EXPECT_EQ(data.at("protocol"), "DTLS/SCTP");
    EXPECT_EQ(data.at("sctpmap"), json::parse(R"({"sctpmapNumber":5000,
                                   "app":"webrtc-datachannel","maxMessageSize":65535})"));
    EXPECT_TRUE(data.at("sctpmap").at("sctpmapNumber").is_number_integer());
    EXPECT_EQ(data.at("maxMessageSize"), 65536);
    EXPECT_FALSE(data.contains("sctpPort"));
}

// Line ends: the same text with other line ends, blank lines and no final line end parses
// to the same object.
TEST(SdpTransformTest, LineEndsDoNotMatter) {
    auto replaceAll = [](std::string text, const std::string& from, const std::string& to) {
        for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos;) {
            text.replace(pos, from.size(), to);
            pos += to.size();
        }
        return text;
    };
    const json expected = sdptransform::parse(kChromium);
    const std::string lf = replaceAll(kChromium, "\r\n", "\n");
    const std::vector<std::pair<const char*, std::string>> variants = {
        {"lf", lf},
        {"cr", replaceAll(kChromium, "\r\n", "\r")},
        {"no final end", kChromium.substr(0, kChromium.size() - 2)},
        {"lf, no final end", lf.substr(0, lf.size() - 1)},
        {"blank lines", "\r\n\n" + replaceAll(kChromium, "\r\nm=", "\r\n\r\n  \r\nm=") + "\n\n"},
        {"mixed", replaceAll(lf, "a=mid", "\r\na=mid")},
        {"byte order mark", "\xEF\xBB\xBF" + kChromium},
    };
    for (const auto& [name, text] : variants) {
        SCOPED_TRACE(name);
        EXPECT_EQ(sdptransform::parse(text), expected);
    }
}

// What the video track relies on: only the first rtpmap counts, a missing clock rate leaves
// the entry without "rate", and a payload type above 255 is kept in full.
TEST(SdpTransformTest, RtpmapEntries) {
    const json session = sdptransform::parse(
        "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nt=0 0\n"
        "m=video 5004 RTP/AVP 98 96 300\n"
        "a=rtpmap:98 VP8/90000\na=rtpmap:96 H264/90000\na=rtpmap:300 H265/90000\n"
        "m=video 5006 RTP/AVP 96\na=rtpmap:96 H264\n"
        "m=video 5008 RTP/AVP 96\na=rtpmap:x H264/90000\na=rtpmap:96 H264/fast\n");
    const json& first = session.at("media").at(0).at("rtp");
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first.at(0), json({{"payload", 98}, {"codec", "VP8"}, {"rate", 90000}}));
    EXPECT_EQ(first.at(2).at("payload"), 300);

    const json& noRate = session.at("media").at(1).at("rtp");
    ASSERT_EQ(noRate.size(), 1u);
    EXPECT_EQ(noRate.at(0), json({{"payload", 96}, {"codec", "H264"}}));

    // Malformed rtpmap lines are no "rtp" entries but "invalid" ones of their medium.
    const json& bad = session.at("media").at(2);
    EXPECT_TRUE(bad.at("rtp").empty());
    EXPECT_EQ(bad.at("invalid"), json::parse(R"([{"value":"rtpmap:x H264/90000"},
                                                  {"value":"rtpmap:96 H264/fast"}])"));
    EXPECT_FALSE(session.contains("invalid"));
}

TEST(SdpTransformTest, OtherLinesAndValueForms) {
    const json session = sdptransform::parse(
        "v=0\n"
        "o=jdoe 123456789012345678901234567890 18446744073709551615 IN IP6 ::1\n"
        "s= \nu=http://example.com/s\ne=j@example.com\np=+1 555 0100\n"
        "b=CT:1000\nt=3034423619 3042462419\nr=7d 1h 0 25h\nk=clear:secret\nx=unknown\n"
        "a=recvonly\na=ice-lite\na=\n"
        "m=video 5004/2 RTP/AVP 96\ni=camera\n"
        "a=framerate:29.97\na=ptime:20\na=control:streamid=0\na=rtcp-fb:* nack\n"
        "a=rtcp-fb:96 trr-int 100\na=rtcp-mux:yes\na=sctp-port:many\na=fmtp:96\n");
    const json& origin = session.at("origin");
    EXPECT_EQ(origin.at("sessionId"), "123456789012345678901234567890");
    EXPECT_TRUE(origin.at("sessionVersion").is_number_unsigned());
    EXPECT_EQ(origin.at("sessionVersion").get<std::uint64_t>(), 18446744073709551615ULL);
    EXPECT_EQ(origin.at("ipVer"), 6);
    EXPECT_EQ(session.at("name"), "");  // "s= " is RFC 8866's form for no name
    EXPECT_EQ(session.at("uri"), "http://example.com/s");
    EXPECT_EQ(session.at("email"), "j@example.com");
    EXPECT_EQ(session.at("phone"), "+1 555 0100");
    EXPECT_EQ(session.at("bandwidth"), json::parse(R"([{"type":"CT","limit":1000}])"));
    EXPECT_EQ(session.at("timing"), json({{"start", 3034423619LL}, {"stop", 3042462419LL}}));
    EXPECT_EQ(session.at("repeats"), "7d 1h 0 25h");
    EXPECT_FALSE(session.contains("key"));
    EXPECT_EQ(session.at("direction"), "recvonly");
    EXPECT_EQ(session.at("iceLite"), "ice-lite");
    EXPECT_EQ(session.at("invalid"), json::parse(R"([{"value":""}])"));

    const json& medium = session.at("media").at(0);
    EXPECT_EQ(medium.at("port"), 5004);
    EXPECT_EQ(medium.at("numPorts"), 2);
    EXPECT_EQ(medium.at("description"), "camera");
    EXPECT_TRUE(medium.at("framerate").is_number_float());
    EXPECT_DOUBLE_EQ(medium.at("framerate").get<double>(), 29.97);
    EXPECT_TRUE(medium.at("ptime").is_number_integer());
    EXPECT_EQ(medium.at("control"), "streamid=0");
    EXPECT_EQ(medium.at("rtcpFb"), json::parse(R"([{"payload":"*","type":"nack"}])"));
    EXPECT_EQ(medium.at("rtcpFbTrrInt"), json::parse(R"([{"payload":"96","value":100}])"));
    EXPECT_EQ(medium.at("fmtp"), json::parse(R"([{"payload":96,"config":""}])"));
    EXPECT_EQ(medium.at("invalid"), json::parse(R"([{"value":"rtcp-mux:yes"},
                                                     {"value":"sctp-port:many"}])"));
    EXPECT_FALSE(medium.contains("rtcpMux"));
}

TEST(SdpTransformTest, TextThatIsNotSdpThrows) {
    const std::string head = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"blank lines only", "\r\n \n\t\n"},
        {"hello", "hello"},
        {"missing v=", "o=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 5004 RTP/AVP 96\r\n"},
        {"version not a number", "v=zero\r\n"},
        {"upper-case type", "V=0\r\n"},
        {"line without =", head + "hello\r\n"},
        {"line with a long type", head + "ab=1\r\n"},
        {"m= without formats", head + "m=video 5004 RTP/AVP\r\n"},
        {"m= with a word as port", head + "m=video abc RTP/AVP 96\r\n"},
        {"m= bad port count", head + "m=video 5004/x RTP/AVP 96\r\n"},
        {"m= empty", head + "m=\r\n"},
        {"c= without address", head + "c=IN IP4\r\n"},
        {"c= bad address type", head + "c=IN XY 1.2.3.4\r\n"},
        {"o= short", "v=0\r\no=- 0 0 IN IP4\r\n"},
        {"t= word", "v=0\r\nt=now later\r\n"},
        {"b= without number", head + "b=AS\r\n"},
        {"NUL in a line", head + bytes("a=mid:0\0x\r\n")},
        {"binary", bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe")},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(sdptransform::parse(text), std::invalid_argument);
    }
}

TEST(SdpTransformTest, ErrorTextNamesTheLine) {
    try {
        sdptransform::parse("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\n\r\nm=video 5004 RTP/AVP\r\n");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("line 4"), std::string::npos) << what;
        EXPECT_NE(what.find("m=video 5004 RTP/AVP"), std::string::npos) << what;
    }
    try {
        sdptransform::parse(bytes("\x01\x02garbage\xff"));
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("line 1 (\"??garbage?\")"), std::string::npos)
            << e.what();
    }
}

}  // namespace
