#include "rtc/rtcp.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rtp_test_support.h"

namespace {

using media_test::fromHex;
using media_test::toHex;

// Sender report with one report block, then an SDES CNAME: RFC 3550 sections 6.4.1 and 6.5,
// written out by hand.
const char* const kSenderReport =
    "81c8000c 0000002a e7d4a3b1 80000000 01020304 0000000a 000003e8"
    "11223344 40fffffe 00010005 00000020 a3b18000 00010000";
const char* const kSdes =
    "81ca0005 0000002a 010c"
    "766964656f2d73747265616d"
    "0000";

rtc::RtcpSenderReport expectedReport() {
    rtc::RtcpSenderReport report;
    report.ssrc = 42;
    report.ntpTimestamp = 0xe7d4a3b180000000ULL;
    report.rtpTimestamp = 0x01020304;
    report.packetCount = 10;
    report.octetCount = 1000;
    report.reports.push_back({0x11223344, 0x40, -2, 0x00010005, 0x20, 0xa3b18000, 0x00010000});
    return report;
}

TEST(Rtcp, WritesSenderReportAndCnameByteForByte) {
    rtc::binary out;
    rtc::appendSenderReport(out, expectedReport());
    rtc::appendSdesCname(out, 42, "video-stream");
    EXPECT_EQ(toHex(out), toHex(fromHex(std::string(kSenderReport) + kSdes)));
}

TEST(Rtcp, ParsesCompoundSenderReportAndCname) {
    const rtc::binary bytes = fromHex(std::string(kSenderReport) + kSdes);
    const auto packets = rtc::parseRtcp(bytes.data(), bytes.size());
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].payloadType, 200);
    EXPECT_EQ(packets[0].size, 52u);
    const auto report = rtc::decodeSenderReport(packets[0]);
    ASSERT_TRUE(report);
    const auto expected = expectedReport();
    EXPECT_EQ(report->ssrc, expected.ssrc);
    EXPECT_EQ(report->ntpTimestamp, expected.ntpTimestamp);
    EXPECT_EQ(report->rtpTimestamp, expected.rtpTimestamp);
    EXPECT_EQ(report->packetCount, expected.packetCount);
    EXPECT_EQ(report->octetCount, expected.octetCount);
    ASSERT_EQ(report->reports.size(), 1u);
    const rtc::RtcpReportBlock& block = report->reports[0];
    EXPECT_EQ(block.ssrc, 0x11223344u);
    EXPECT_EQ(block.fractionLost, 0x40);
    EXPECT_EQ(block.cumulativeLost, -2);
    EXPECT_EQ(block.highestSeqNumber, 0x00010005u);
    EXPECT_EQ(block.jitter, 0x20u);
    EXPECT_EQ(block.lastSr, 0xa3b18000u);
    EXPECT_EQ(block.delaySinceLastSr, 0x00010000u);

    const auto cnames = rtc::decodeSdesCnames(packets[1]);
    ASSERT_EQ(cnames.size(), 1u);
    EXPECT_EQ(cnames[0].ssrc, 42u);
    EXPECT_EQ(cnames[0].cname, "video-stream");
    EXPECT_FALSE(rtc::decodeSenderReport(packets[1]));  // not an SR
}

TEST(Rtcp, ReceiverReportRoundTrip) {
    rtc::RtcpReceiverReport rr;
    rr.ssrc = 7;
    rr.reports.push_back({42, 3, 0x7FFFFF, 65536 + 17, 90, 0x1234, 0x5678});
    rr.reports.push_back({2, 0, -0x800000, 5, 0, 0, 0});
    rtc::binary out;
    rtc::appendReceiverReport(out, rr);
    EXPECT_EQ(out.size(), 8u + 2 * 24);
    const auto packets = rtc::parseRtcp(out.data(), out.size());
    ASSERT_EQ(packets.size(), 1u);
    const auto decoded = rtc::decodeReceiverReport(packets[0]);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->ssrc, 7u);
    ASSERT_EQ(decoded->reports.size(), 2u);
    EXPECT_EQ(decoded->reports[0].cumulativeLost, 0x7FFFFF);
    EXPECT_EQ(decoded->reports[0].highestSeqNumber, 65536u + 17);
    EXPECT_EQ(decoded->reports[1].ssrc, 2u);
    EXPECT_EQ(decoded->reports[1].cumulativeLost, -0x800000);
}

TEST(Rtcp, GenericNackPacksPidAndBlp) {
    rtc::binary out;
    rtc::appendGenericNack(out, 1, 42, {100, 101, 103, 117, 200});
    // 101 and 103 are bits 0 and 2 of PID 100's BLP; 117 is 17 after 100: a new entry.
    EXPECT_EQ(toHex(out),
              "81cd0005"
              "00000001"
              "0000002a"
              "00640005"
              "00750000"
              "00c80000");
    const auto packets = rtc::parseRtcp(out.data(), out.size());
    ASSERT_EQ(packets.size(), 1u);
    const auto nack = rtc::decodeGenericNack(packets[0]);
    ASSERT_TRUE(nack);
    EXPECT_EQ(nack->senderSsrc, 1u);
    EXPECT_EQ(nack->mediaSsrc, 42u);
    EXPECT_EQ(nack->lost, (std::vector<uint16_t>{100, 101, 103, 117, 200}));
}

TEST(Rtcp, GenericNackAcrossSequenceWrapAndHighestBlpBit) {
    rtc::binary out;
    rtc::appendGenericNack(out, 1, 42, {65535, 0, 1, 15});
    EXPECT_EQ(toHex(out).substr(24), "ffff8003");  // 0 = bit 0, 1 = bit 1, 15 = bit 15
    auto nack = rtc::decodeGenericNack(rtc::parseRtcp(out.data(), out.size()).at(0));
    ASSERT_TRUE(nack);
    EXPECT_EQ(nack->lost, (std::vector<uint16_t>{65535, 0, 1, 15}));
}

TEST(Rtcp, PliRoundTrip) {
    rtc::binary out;
    rtc::appendPli(out, 1, 42);
    EXPECT_EQ(toHex(out),
              "81ce0002"
              "00000001"
              "0000002a");
    const auto pli = rtc::decodePli(rtc::parseRtcp(out.data(), out.size()).at(0));
    ASSERT_TRUE(pli);
    EXPECT_EQ(pli->senderSsrc, 1u);
    EXPECT_EQ(pli->mediaSsrc, 42u);
}

TEST(Rtcp, LongCnameIsCutTo255Bytes) {
    rtc::binary out;
    rtc::appendSdesCname(out, 9, std::string(300, 'x'));
    const auto packets = rtc::parseRtcp(out.data(), out.size());
    ASSERT_EQ(packets.size(), 1u);
    const auto cnames = rtc::decodeSdesCnames(packets[0]);
    ASSERT_EQ(cnames.size(), 1u);
    EXPECT_EQ(cnames[0].cname, std::string(255, 'x'));
}

struct CompoundCase {
    const char* name;
    const char* hex;
    size_t packets;  // how many parseRtcp returns
};

class RtcpMalformedCompound : public ::testing::TestWithParam<CompoundCase> {};

TEST_P(RtcpMalformedCompound, ReturnsTheValidPrefix) {
    const rtc::binary bytes = fromHex(GetParam().hex);
    EXPECT_EQ(rtc::parseRtcp(bytes.data(), bytes.size()).size(), GetParam().packets);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtcpMalformedCompound,
    ::testing::Values(CompoundCase{"Empty", "", 0}, CompoundCase{"TwoBytes", "81c8", 0},
                      CompoundCase{"Version1", "41c90001 00000001", 0},
                      CompoundCase{"LengthBeyondEnd", "80c90002 00000001", 0},
                      CompoundCase{"TrailingBytes", "80c90001 00000001 ffffff", 1},
                      CompoundCase{"BadSecondPacket", "80c90001 00000001 00c90001 00000001", 1},
                      CompoundCase{"PaddingNotLast", "a0c90001 00000004 80c90001 00000001", 0},
                      CompoundCase{"PaddingZero", "a0c90001 00000000", 0},
                      CompoundCase{"PaddingOverBody", "a0c90001 00000009", 0},
                      CompoundCase{"PaddingOnLast", "80c90001 00000001 a0c90002 00000002 00000004",
                                   2}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(Rtcp, PaddingIsNotPartOfThePacket) {
    const rtc::binary bytes = fromHex("a0c90002 00000002 00000004");
    const auto packets = rtc::parseRtcp(bytes.data(), bytes.size());
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].size, 8u);
    const auto rr = rtc::decodeReceiverReport(packets[0]);
    ASSERT_TRUE(rr);
    EXPECT_EQ(rr->ssrc, 2u);
}

struct DecodeCase {
    const char* name;
    const char* hex;
};

class RtcpUndecodable : public ::testing::TestWithParam<DecodeCase> {};

// Each packet parses (its length is consistent) but is too short or of another kind for the
// decoders: none of them may yield a value.
TEST_P(RtcpUndecodable, NoDecoderAccepts) {
    const rtc::binary bytes = fromHex(GetParam().hex);
    const auto packets = rtc::parseRtcp(bytes.data(), bytes.size());
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_FALSE(rtc::decodeSenderReport(packets[0]));
    EXPECT_FALSE(rtc::decodeReceiverReport(packets[0]));
    EXPECT_FALSE(rtc::decodeGenericNack(packets[0]));
    EXPECT_FALSE(rtc::decodePli(packets[0]));
    EXPECT_TRUE(rtc::decodeSdesCnames(packets[0]).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtcpUndecodable,
    ::testing::Values(DecodeCase{"SrBlocksMissing",
                                 "82c8000c 0000002a e7d4a3b1 80000000 01020304 0000000a"
                                 "000003e8 11223344 40fffffe 00010005 00000020 a3b18000"
                                 "00010000"},
                      DecodeCase{"SrNoSenderInfo", "80c80001 0000002a"},
                      DecodeCase{"RrBlockMissing", "81c90001 00000001"},
                      DecodeCase{"NackOtherFmt", "82cd0003 00000001 0000002a 00640005"},
                      DecodeCase{"NackNoMediaSsrc", "81cd0001 00000001"},
                      DecodeCase{"PliOtherFmt", "82ce0002 00000001 0000002a"},
                      DecodeCase{"SdesItemBeyondChunk", "81ca0003 0000002a 01ff6162 63000000"},
                      DecodeCase{"SdesNoEnd", "81ca0002 0000002a 01026162"},
                      DecodeCase{"Bye", "81cb0001 0000002a"}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(Rtcp, SdesSecondChunkCname) {
    const rtc::binary bytes = fromHex("82ca0005 00000001 02016100 00000002 01036162 63000000");
    const auto cnames = rtc::decodeSdesCnames(rtc::parseRtcp(bytes.data(), bytes.size()).at(0));
    ASSERT_EQ(cnames.size(), 1u);  // the first chunk has a NAME item only
    EXPECT_EQ(cnames[0].ssrc, 2u);
    EXPECT_EQ(cnames[0].cname, "abc");
}

// Random bytes that mostly look like RTCP: every view stays inside the input, and decoding never
// reads outside it (AddressSanitizer watches in CI).
TEST(Rtcp, RandomInputStaysInBounds) {
    std::mt19937 random(1234);
    for (int round = 0; round < 20000; ++round) {
        rtc::binary bytes(random() % 80);
        for (auto& b : bytes) b = std::byte{static_cast<uint8_t>(random())};
        for (size_t at = 0; at + 4 <= bytes.size(); at += 4 + 4 * (random() % 4)) {
            bytes[at] = std::byte{static_cast<uint8_t>(0x80 | (random() % 3))};
            bytes[at + 1] = std::byte{static_cast<uint8_t>(200 + random() % 7)};
            bytes[at + 2] = std::byte{0};
            bytes[at + 3] = std::byte{static_cast<uint8_t>(random() % 8)};
        }
        const auto* end = bytes.data() + bytes.size();
        for (const auto& packet : rtc::parseRtcp(bytes.data(), bytes.size())) {
            ASSERT_GE(packet.size, 4u);
            ASSERT_LE(packet.data + packet.size, end);
            (void)rtc::decodeSenderReport(packet);
            (void)rtc::decodeReceiverReport(packet);
            (void)rtc::decodeSdesCnames(packet);
            (void)rtc::decodeGenericNack(packet);
            (void)rtc::decodePli(packet);
        }
    }
}

}  // namespace
