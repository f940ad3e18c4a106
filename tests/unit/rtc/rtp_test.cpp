#include "rtc/rtp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp_test_support.h"

namespace {

using rtc::RtpHeader;
using media_test::fromHex;

const RtpHeader* headerOf(const rtc::binary& packet) {
    return reinterpret_cast<const RtpHeader*>(packet.data());
}

TEST(RtpHeader, ReadsFfmpegH264Packet) {
    const rtc::binary packet = fromHex(media_test::kFfmpegH264Packet);
    const RtpHeader* header = headerOf(packet);
    EXPECT_EQ(header->version(), 2);
    EXPECT_FALSE(header->padding());
    EXPECT_FALSE(header->extension());
    EXPECT_EQ(header->csrcCount(), 0);
    EXPECT_TRUE(header->marker());  // the frame's only packet ends it
    EXPECT_EQ(header->payloadType(), 96);
    EXPECT_EQ(header->seqNumber(), 0x0031);
    EXPECT_EQ(header->timestamp(), 0x4ea4a6fdu);
    EXPECT_EQ(header->ssrc(), 0xafddbc3du);
    EXPECT_EQ(header->getSize(), 12u);
    EXPECT_EQ(header->getBody(), packet.data() + 12);
    EXPECT_EQ(std::to_integer<int>(*header->getBody()) & 0x1F, 1);  // non-IDR slice NAL unit
}

TEST(RtpHeader, FfmpegSequenceMarkerAndClock) {
    std::vector<rtc::binary> headers;
    for (const char* hex : media_test::kFfmpegH264Headers) headers.push_back(fromHex(hex));
    const rtc::binary next = fromHex(media_test::kFfmpegH264Packet);
    for (size_t i = 0; i < headers.size(); ++i) {
        EXPECT_EQ(headerOf(headers[i])->seqNumber(), headerOf(headers[0])->seqNumber() + i);
        EXPECT_EQ(headerOf(headers[i])->timestamp(), headerOf(headers[0])->timestamp());
        EXPECT_EQ(headerOf(headers[i])->marker(), i == 2) << i;  // last packet of the frame
    }
    // 30 frames per second at the 90 kHz video clock (RFC 6184 section 5.1).
    EXPECT_EQ(headerOf(next)->timestamp() - headerOf(headers[0])->timestamp(), 3000u);

    const rtc::binary opus0 = fromHex(media_test::kFfmpegOpusHeaders[0]);
    const rtc::binary opus1 = fromHex(media_test::kFfmpegOpusHeaders[1]);
    EXPECT_EQ(headerOf(opus0)->payloadType(), 97);
    EXPECT_EQ(headerOf(opus1)->seqNumber(), headerOf(opus0)->seqNumber() + 1);
    EXPECT_EQ(headerOf(opus1)->timestamp() - headerOf(opus0)->timestamp(), 960u);  // 20 ms
}

TEST(RtpHeader, SetSsrcWritesBytes8To11Only) {
    rtc::binary packet = fromHex(media_test::kFfmpegH264Packet);
    const rtc::binary before = packet;
    reinterpret_cast<RtpHeader*>(packet.data())->setSsrc(42);
    const rtc::binary expected = {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0x2A}};
    EXPECT_EQ(rtc::binary(packet.begin() + 8, packet.begin() + 12), expected);
    for (size_t i = 0; i < packet.size(); ++i) {
        if (i < 8 || i >= 12) {
            EXPECT_EQ(packet[i], before[i]) << "byte " << i;
        }
    }
    EXPECT_EQ(headerOf(packet)->ssrc(), 42u);
}

TEST(RtpHeader, SettersKeepNeighbouringBits) {
    rtc::binary packet(12);
    auto* header = reinterpret_cast<RtpHeader*>(packet.data());
    header->prepare();
    header->setMarker(true);
    header->setPayloadType(0xFF);  // only 7 bits fit
    EXPECT_TRUE(header->marker());
    EXPECT_EQ(header->payloadType(), 0x7F);
    header->setPayloadType(111);
    header->setMarker(false);
    EXPECT_EQ(header->payloadType(), 111);
    EXPECT_FALSE(header->marker());
    header->setSeqNumber(0xBEEF);
    header->setTimestamp(0x01020304);
    header->setSsrc(0xCAFEBABE);
    EXPECT_EQ(media_test::toHex(packet), "806fbeef01020304cafebabe");
}

// V=2 P=1 X=1 CC=2, two CSRCs, an extension of 1 word, 3 payload bytes, 4 bytes of padding.
const char* const kFullPacket =
    "b2 60 00 07 00 00 00 64 00 00 00 01"  // header
    "11 11 11 11 22 22 22 22"              // CSRC list
    "be de 00 01 10 aa 00 00"              // extension (RFC 8285 one-byte profile)
    "01 02 03"                             // payload
    "00 00 00 04";                         // padding, its count last

TEST(RtpHeader, CsrcExtensionAndPadding) {
    const rtc::binary packet = fromHex(kFullPacket);
    const RtpHeader* header = headerOf(packet);
    EXPECT_EQ(header->csrcCount(), 2);
    EXPECT_EQ(header->csrc(0), 0x11111111u);
    EXPECT_EQ(header->csrc(1), 0x22222222u);
    EXPECT_EQ(header->extensionProfile(), 0xBEDE);
    EXPECT_EQ(header->extensionLength(), 1);
    EXPECT_EQ(header->getSize(), 12u + 8 + 8);
    EXPECT_EQ(std::to_integer<int>(header->getBody()[0]), 1);

    const auto view = rtc::parseRtp(packet.data(), packet.size());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->headerSize, 28u);
    EXPECT_EQ(view->payloadSize, 3u);
    EXPECT_EQ(view->paddingSize, 4u);
    EXPECT_EQ(view->payload, packet.data() + 28);
}

struct MalformedRtp {
    const char* name;
    const char* hex;
};

class ParseRtpMalformed : public ::testing::TestWithParam<MalformedRtp> {};

TEST_P(ParseRtpMalformed, Rejected) {
    const rtc::binary packet = fromHex(GetParam().hex);
    EXPECT_FALSE(rtc::parseRtp(packet.data(), packet.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRtpMalformed,
    ::testing::Values(MalformedRtp{"Empty", ""},
                      MalformedRtp{"ElevenBytes", "806000010000000000002a"},
                      MalformedRtp{"Version1", "406000010000000000000001"},
                      MalformedRtp{"CsrcBeyondEnd", "82600001000000000000000111111111"},
                      MalformedRtp{"ExtensionHeaderCut", "9060000100000000000000010000"},
                      MalformedRtp{"ExtensionBeyondEnd",
                                   "906000010000000000000001bede0002aaaaaaaa"},
                      MalformedRtp{"PaddingZero", "a06000010000000000000001010200"},
                      MalformedRtp{"PaddingOverPayload", "a060000100000000000000010105"},
                      MalformedRtp{"PaddingBitHeaderOnly", "a06000010000000000000001"}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(RtpHeader, ParseAcceptsHeaderOnlyPacket) {
    const rtc::binary packet = fromHex("806000010000000000000001");
    const auto view = rtc::parseRtp(packet.data(), packet.size());
    ASSERT_TRUE(view);
    EXPECT_EQ(view->payloadSize, 0u);
    EXPECT_FALSE(rtc::parseRtp(nullptr, 12));
}

TEST(RtpHeader, IsRtcpByPacketType) {
    struct Case {
        uint8_t second;
        bool rtcp;
    };
    for (const Case c : {Case{96, false}, Case{0x7F, false}, Case{191, false}, Case{192, true},
                         Case{200, true}, Case{206, true}, Case{223, true}, Case{224, false}}) {
        const rtc::binary packet = {std::byte{0x80}, std::byte{c.second}};
        EXPECT_EQ(rtc::isRtcp(packet.data(), packet.size()), c.rtcp) << int{c.second};
    }
    const rtc::binary one = {std::byte{0x80}};
    EXPECT_FALSE(rtc::isRtcp(one.data(), one.size()));
}

}  // namespace
