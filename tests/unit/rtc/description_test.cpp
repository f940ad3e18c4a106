// rtc::Description on the answers the streamer meets (Chromium's, aiortc's in both data-channel
// forms), on texts that are not SDP, and the offer that the peer connection builds from its
// sections (BUNDLE, mids, transport lines, default candidate).
#include "rtc/description.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "rtc/src/sdp_offer.h"
#include "sdptransform/sdptransform.h"

namespace {

using rtc::Description;

const std::string kPrint =
    "8C:71:B6:8B:ED:11:21:4F:66:63:3F:1D:A0:F2:83:99:3A:51:FE:F0:5D:3F:1B:E6:3E:49:28:2A:03:92:"
    "4F:8A";

// As Chromium answers an offer with video, audio and data (host candidate, no mDNS).
const std::string kChromiumAnswer =
    "v=0\r\n"
    "o=- 6632795384436227546 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE video-stream audio-stream data\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=candidate:3442447574 1 udp 2122260223 10.200.0.2 58264 typ host generation 0 "
    "network-id 1\r\n"
    "a=ice-ufrag:Hn7q\r\n"
    "a=ice-pwd:Lqk9pzbEJY1dTI1j1hR/y0Gp\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 " + kPrint + "\r\n"
    "a=setup:active\r\n"
    "a=mid:video-stream\r\n"
    "a=recvonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=rtcp-fb:96 goog-remb\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Hn7q\r\n"
    "a=ice-pwd:Lqk9pzbEJY1dTI1j1hR/y0Gp\r\n"
    "a=fingerprint:sha-256 " + kPrint + "\r\n"
    "a=setup:active\r\n"
    "a=mid:audio-stream\r\n"
    "a=recvonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Hn7q\r\n"
    "a=ice-pwd:Lqk9pzbEJY1dTI1j1hR/y0Gp\r\n"
    "a=fingerprint:sha-256 " + kPrint + "\r\n"
    "a=setup:active\r\n"
    "a=mid:data\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// As aiortc 1.4 answers an offer in the form before RFC 8841 (recorded).
const std::string kAiortcSctpmapAnswer =
    "v=0\r\n"
    "o=- 4006856827 4006856827 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE data\r\n"
    "a=msid-semantic:WMS *\r\n"
    "m=application 33554 DTLS/SCTP 5000\r\n"
    "c=IN IP4 10.200.0.2\r\n"
    "a=mid:data\r\n"
    "a=sctpmap:5000 webrtc-datachannel 65535\r\n"
    "a=max-message-size:65536\r\n"
    "a=candidate:5278e256fe0be3ee26cb1cbaf499fbc7 1 udp 2130706431 10.200.0.2 33554 typ host\r\n"
    "a=candidate:579fcf2ab122dc02158537a836737180 1 udp 2130706431 10.200.0.1 37854 typ host\r\n"
    "a=end-of-candidates\r\n"
    "a=ice-ufrag:IVdK\r\n"
    "a=ice-pwd:6qBzcER5LGUvxiACDTwF5E\r\n"
    "a=fingerprint:sha-256 65:4E:80:B9:E8:C5:6D:5A:62:62:F5:09:DF:45:F8:39:14:7F:AA:63:EA:BF:41:"
    "A2:2F:BC:67:A4:B8:8A:95:41\r\n"
    "a=setup:active\r\n";

// A minimal answer with one data section given by its m= line and extra lines.
std::string dataAnswer(const std::string& mline, const std::string& lines) {
    return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + mline +
           "\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=ice-ufrag:abcd\r\n"
           "a=ice-pwd:abcdefghijklmnopqrstuv\r\na=fingerprint:sha-256 " + kPrint +
           "\r\na=setup:passive\r\n" + lines;
}

TEST(Description, ChromiumAnswerGivesTransportAndSections) {
    Description answer(kChromiumAnswer, "answer");
    EXPECT_EQ(answer.type(), Description::Type::Answer);
    EXPECT_EQ(answer.typeString(), "answer");
    EXPECT_EQ(answer.role(), Description::Role::Active);
    EXPECT_EQ(answer.iceUfrag(), "Hn7q");
    EXPECT_EQ(answer.icePwd(), "Lqk9pzbEJY1dTI1j1hR/y0Gp");
    ASSERT_TRUE(answer.fingerprint());
    EXPECT_EQ(answer.fingerprint()->algorithm, "sha-256");
    EXPECT_EQ(answer.fingerprint()->value, kPrint);
    ASSERT_EQ(answer.candidates().size(), 1u);
    EXPECT_EQ(answer.candidates()[0],
              "candidate:3442447574 1 udp 2122260223 10.200.0.2 58264 typ host generation 0 "
              "network-id 1");
    EXPECT_FALSE(answer.endOfCandidates());
    EXPECT_EQ(answer.bundleMids(),
              (std::vector<std::string>{"video-stream", "audio-stream", "data"}));
    EXPECT_EQ(answer.mids(), (std::vector<std::string>{"video-stream", "audio-stream", "data"}));

    auto video = std::dynamic_pointer_cast<Description::Video>(answer.media(0));
    ASSERT_TRUE(video);
    EXPECT_EQ(video->direction(), Description::Direction::RecvOnly);
    ASSERT_NE(video->rtpMap(96), nullptr);
    EXPECT_EQ(video->rtpMap(96)->format, "H264");
    EXPECT_EQ(video->rtpMap(96)->clockRate, 90000);
    EXPECT_EQ(video->rtpMap(96)->fmtps,
              std::vector<std::string>{
                  "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"});
    EXPECT_EQ(video->rtpMap(96)->rtcpFbs.size(), 3u);
    auto audio = std::dynamic_pointer_cast<Description::Audio>(answer.media(1));
    ASSERT_TRUE(audio);
    ASSERT_NE(audio->rtpMap(111), nullptr);
    EXPECT_EQ(audio->rtpMap(111)->encodingParameters, "2");

    auto app = answer.application();
    ASSERT_TRUE(app);
    EXPECT_EQ(app->mid(), "data");
    EXPECT_FALSE(app->isSctpmapForm());
    EXPECT_EQ(app->sctpPort(), 5000);
    EXPECT_EQ(app->maxMessageSize(), 262144u);
    EXPECT_EQ(answer.media(3), nullptr);
}

TEST(Description, AiortcSctpmapAnswer) {
    Description answer(kAiortcSctpmapAnswer, "answer");
    EXPECT_EQ(answer.role(), Description::Role::Active);
    EXPECT_EQ(answer.iceUfrag(), "IVdK");
    EXPECT_EQ(answer.candidates().size(), 2u);
    EXPECT_TRUE(answer.endOfCandidates());
    auto app = answer.application();
    ASSERT_TRUE(app);
    EXPECT_TRUE(app->isSctpmapForm());
    EXPECT_EQ(app->protocol(), "DTLS/SCTP");
    EXPECT_EQ(app->sctpPort(), 5000);
    EXPECT_EQ(app->maxMessageSize(), 65536u);  // a=max-message-size wins over the sctpmap
}

TEST(Description, DataSectionForms) {
    struct Case {
        const char* name;
        std::string mline;
        std::string lines;
        std::optional<uint16_t> port;
        std::optional<size_t> maxMessageSize;
        bool sctpmap;
    };
    const std::vector<Case> cases = {
        {"modern", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
         "a=sctp-port:5001\r\na=max-message-size:1000\r\n", 5001, 1000, false},
        {"modern without attributes", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "",
         std::nullopt, std::nullopt, false},
        {"no limit", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
         "a=max-message-size:0\r\n", std::nullopt, 0, false},
        {"sctpmap only", "m=application 9 DTLS/SCTP 5000",
         "a=sctpmap:5000 webrtc-datachannel 65535\r\n", 5000, 65535, true},
        {"sctpmap without size", "m=application 9 DTLS/SCTP 5002",
         "a=sctpmap:5002 webrtc-datachannel\r\n", 5002, std::nullopt, true},
        {"bad values ignored", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
         "a=sctp-port:70000\r\na=max-message-size:-1\r\n", std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Description answer(dataAnswer(c.mline, c.lines), "answer");
        EXPECT_EQ(answer.role(), Description::Role::Passive);
        auto app = answer.application();
        ASSERT_TRUE(app);
        EXPECT_EQ(app->sctpPort(), c.port);
        EXPECT_EQ(app->maxMessageSize(), c.maxMessageSize);
        EXPECT_EQ(app->isSctpmapForm(), c.sctpmap);
    }
}

TEST(Description, TextThatIsNotSdpThrows) {
    const std::vector<std::string> texts = {
        "",
        "hello",
        "{\"type\": \"answer\", \"sdp\": \"v=0\"}",
        "v=0\r\nthis is not sdp\r\n",
        "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=application\r\n",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_THROW(Description(text, "answer"), std::invalid_argument);
    }
}

TEST(Description, TypeStrings) {
    const std::vector<std::pair<std::string, Description::Type>> cases = {
        {"offer", Description::Type::Offer},       {"answer", Description::Type::Answer},
        {"pranswer", Description::Type::Pranswer}, {"rollback", Description::Type::Rollback},
        {"", Description::Type::Unspec},           {"ANSWER", Description::Type::Unspec},
    };
    for (const auto& [text, type] : cases) {
        EXPECT_EQ(Description(kAiortcSctpmapAnswer, text).type(), type) << text;
        EXPECT_EQ(Description::stringToType(Description::typeToString(type)), type);
    }
    EXPECT_EQ(Description::typeToString(Description::Type::Offer), "offer");
}

TEST(Description, FingerprintsAreCheckedAndNormalised) {
    std::string lower = kPrint;
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"sha-256 " + lower, kPrint},                    // hex case does not matter
        {"SHA-256 " + kPrint, kPrint},                   // nor the function's name
        {"sha-256 " + kPrint.substr(3), std::nullopt},   // a byte short
        {"sha-1 " + kPrint, std::nullopt},               // wrong length for sha-1
        {"md5 " + kPrint, std::nullopt},                 // unknown function
        {"sha-256 " + std::string(95, 'G'), std::nullopt},
        {"sha-256", std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value);
        std::string sdp = dataAnswer("m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "");
        size_t at = sdp.find("a=fingerprint:");
        sdp.replace(at, sdp.find("\r\n", at) - at, "a=fingerprint:" + value);
        Description answer(sdp, "answer");
        if (expected) {
            ASSERT_TRUE(answer.fingerprint());
            EXPECT_EQ(answer.fingerprint()->value, *expected);
        } else {
            EXPECT_FALSE(answer.fingerprint());
        }
    }
}

TEST(Description, GeneratedTextParsesBackToTheSame) {
    Description original(kChromiumAnswer, "answer");
    std::string text = original;
    EXPECT_EQ(text.rfind("v=0\r\n", 0), 0u);
    EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);
    EXPECT_NO_THROW(sdptransform::parse(text));
    Description again(text, "answer");
    EXPECT_EQ(again.iceUfrag(), original.iceUfrag());
    EXPECT_EQ(again.icePwd(), original.icePwd());
    EXPECT_EQ(again.fingerprint()->value, original.fingerprint()->value);
    EXPECT_EQ(again.role(), original.role());
    EXPECT_EQ(again.mids(), original.mids());
    EXPECT_EQ(again.candidates(), original.candidates());
    EXPECT_EQ(again.application()->maxMessageSize(), 262144u);
    auto video = std::dynamic_pointer_cast<Description::Video>(again.media(0));
    ASSERT_TRUE(video);
    EXPECT_EQ(video->rtpMap(96)->rtcpFbs.size(), 3u);
    EXPECT_NE(text.find("a=rtcp-rsize\r\n"), std::string::npos);  // kept as it stood

    Description legacy(std::string(Description(kAiortcSctpmapAnswer, "answer")), "answer");
    EXPECT_TRUE(legacy.application()->isSctpmapForm());
    EXPECT_EQ(legacy.application()->maxMessageSize(), 65536u);
}

TEST(Description, CopiesAreDeep) {
    Description original(kChromiumAnswer, "answer");
    Description copy = original;
    copy.media(0)->setDirection(Description::Direction::Inactive);
    EXPECT_EQ(original.media(0)->direction(), Description::Direction::RecvOnly);
}

// --- the offer ---

rtc::impl::OfferParameters offerParameters() {
    rtc::impl::OfferParameters parameters;
    parameters.iceUfrag = "uf01";
    parameters.icePwd = "pwpwpwpwpwpwpwpwpwpwpw";
    parameters.fingerprint = {"sha-256", kPrint};
    parameters.sctpPort = 5000;
    parameters.maxMessageSize = 262144;
    return parameters;
}

std::vector<std::string> sectionLines(const std::string& sdp, const std::string& mid) {
    std::vector<std::string> lines;
    size_t start = sdp.find("a=mid:" + mid + "\r\n");
    size_t end = sdp.find("\r\nm=", start);
    std::string section = sdp.substr(start, end == std::string::npos ? std::string::npos
                                                                     : end - start);
    for (size_t at = 0; at < section.size();) {
        size_t next = section.find("\r\n", at);
        lines.push_back(section.substr(at, next - at));
        at = next == std::string::npos ? section.size() : next + 2;
    }
    return lines;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(Offer, SectionsInOrderWithTheirTransport) {
    auto parameters = offerParameters();
    Description::Video video("video-stream");
    video.addVideoCodec(96, "H264", "packetization-mode=1");
    video.addSSRC(42, "video-stream", "stream0", "video-stream");
    parameters.media = {std::make_shared<Description::Video>(video),
                        std::make_shared<Description::Application>("data")};
    Description offer = rtc::impl::buildOffer(parameters);
    rtc::impl::addGatheredCandidates(
        offer, {"candidate:1 1 UDP 2015363327 10.200.0.2 37473 typ host", "not a candidate"});
    std::string sdp = offer;

    EXPECT_EQ(offer.type(), Description::Type::Offer);
    EXPECT_NE(sdp.find("\r\na=group:BUNDLE video-stream data\r\n"), std::string::npos);
    EXPECT_NE(sdp.find("\r\na=msid-semantic: WMS\r\n"), std::string::npos);
    EXPECT_LT(sdp.find("m=video 37473 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 10.200.0.2\r\n"),
              sdp.find("m=application 37473 UDP/DTLS/SCTP webrtc-datachannel\r\n"));
    for (const std::string mid : {"video-stream", "data"}) {
        SCOPED_TRACE(mid);
        std::vector<std::string> lines = sectionLines(sdp, mid);
        EXPECT_TRUE(contains(lines, "a=ice-ufrag:uf01"));
        EXPECT_TRUE(contains(lines, "a=ice-pwd:pwpwpwpwpwpwpwpwpwpwpw"));
        EXPECT_TRUE(contains(lines, "a=fingerprint:sha-256 " + kPrint));
        EXPECT_TRUE(contains(lines, "a=setup:actpass"));
        EXPECT_TRUE(contains(lines, "a=candidate:1 1 UDP 2015363327 10.200.0.2 37473 typ host"));
        EXPECT_TRUE(contains(lines, "a=end-of-candidates"));
    }
    std::vector<std::string> data = sectionLines(sdp, "data");
    EXPECT_TRUE(contains(data, "a=sctp-port:5000"));
    EXPECT_TRUE(contains(data, "a=max-message-size:262144"));
    std::vector<std::string> media = sectionLines(sdp, "video-stream");
    for (const char* line : {"a=sendonly", "a=rtcp-mux", "a=rtpmap:96 H264/90000",
                             "a=rtcp-fb:96 nack", "a=rtcp-fb:96 nack pli",
                             "a=fmtp:96 packetization-mode=1", "a=msid:stream0 video-stream",
                             "a=ssrc:42 cname:video-stream",
                             "a=ssrc:42 msid:stream0 video-stream"}) {
        EXPECT_TRUE(contains(media, line)) << line;
    }
    EXPECT_EQ(offer.candidates().size(), 1u);  // the bad one is skipped
    EXPECT_NO_THROW(sdptransform::parse(sdp));
}

TEST(Offer, WithoutSectionsGetsADataSection) {
    Description offer = rtc::impl::buildOffer(offerParameters());
    std::string sdp = offer;
    EXPECT_NE(sdp.find("\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                       "c=IN IP4 0.0.0.0\r\na=mid:data\r\n"),
              std::string::npos);
    EXPECT_NE(sdp.find("\r\na=group:BUNDLE data\r\n"), std::string::npos);
    EXPECT_EQ(sdp.find("a=end-of-candidates"), std::string::npos);  // not gathered yet
}

TEST(Offer, DuplicateMidIsRefused) {
    Description offer(Description::Type::Offer);
    offer.addMedia(Description::Application("data"));
    EXPECT_THROW(offer.addMedia(Description::Audio("data")), std::invalid_argument);
}

}  // namespace
