#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "rtc/mediahandler.h"
#include "rtc/rtcp.h"
#include "rtc/rtcpsrreporter.h"
#include "rtc/rtp.h"
#include "rtc/rtppacketizer.h"
#include "rtp_test_support.h"

namespace {

using rtc::Message;
using rtc::message_vector;

// Wall clock in 64-bit NTP format, computed here independently of the library.
uint64_t ntpNow() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    const uint64_t seconds = static_cast<uint64_t>(micros / 1000000) + 2208988800ULL;
    const uint64_t fraction = (static_cast<uint64_t>(micros % 1000000) << 32) / 1000000;
    return seconds << 32 | fraction;
}

double ntpToSeconds(uint64_t ntp) {
    return static_cast<double>(ntp >> 32) + static_cast<double>(ntp & 0xFFFFFFFF) / 4294967296.0;
}

class SrReporterFixture : public ::testing::Test {
  protected:
    std::shared_ptr<rtc::RtpPacketizationConfig> config =
        std::make_shared<rtc::RtpPacketizationConfig>(2, "audio-stream", 111, 48000);
    std::shared_ptr<rtc::AudioRtpPacketizer<48000>> root =
        std::make_shared<rtc::AudioRtpPacketizer<48000>>(config);
    std::shared_ptr<rtc::RtcpSrReporter> reporter = std::make_shared<rtc::RtcpSrReporter>(config);

    void SetUp() override { root->addToChain(reporter); }

    message_vector sendFrame(size_t bytes) {
        message_vector messages{Message(media_test::pattern(bytes, static_cast<uint32_t>(bytes)))};
        root->outgoingChain(messages, nullptr);
        return messages;
    }
};

TEST_F(SrReporterFixture, ReportsOnlyWhenAsked) {
    EXPECT_EQ(sendFrame(100).size(), 1u);
    EXPECT_EQ(sendFrame(50).size(), 1u);
    EXPECT_EQ(reporter->packetCount(), 2u);
    EXPECT_EQ(reporter->octetCount(), 150u);
    EXPECT_EQ(reporter->lastReportedTimestamp(), 0u);  // none made yet
}

TEST_F(SrReporterFixture, SenderReportFields) {
    sendFrame(100);
    sendFrame(60);
    config->timestamp = config->startTimestamp + 96000;  // the sender stamps 2 s
    reporter->setNeedsToReport();
    const uint64_t before = ntpNow();
    const message_vector messages = sendFrame(40);
    const uint64_t after = ntpNow();

    ASSERT_EQ(messages.size(), 2u);
    ASSERT_EQ(messages[1].type, Message::Control);
    const rtc::binary& compound = messages[1].data;
    const auto packets = rtc::parseRtcp(compound.data(), compound.size());
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].size + packets[1].size, compound.size());
    const auto sr = rtc::decodeSenderReport(packets[0]);
    ASSERT_TRUE(sr);
    EXPECT_EQ(sr->ssrc, 2u);
    // The packetizer stamps its packets with the configuration's time: both agree here.
    const auto* header = reinterpret_cast<const rtc::RtpHeader*>(messages[0].data.data());
    EXPECT_EQ(header->timestamp(), config->timestamp);
    EXPECT_EQ(sr->rtpTimestamp, config->timestamp);
    EXPECT_EQ(sr->packetCount, 3u);  // counts include the packet it rides with
    EXPECT_EQ(sr->octetCount, 200u);
    EXPECT_TRUE(sr->reports.empty());
    // The NTP time is the wall clock when the report was made (microsecond bracket, plus the
    // rounding of the two conversions).
    EXPECT_GE(ntpToSeconds(sr->ntpTimestamp), ntpToSeconds(before) - 1e-6);
    EXPECT_LE(ntpToSeconds(sr->ntpTimestamp), ntpToSeconds(after) + 1e-6);

    const auto cnames = rtc::decodeSdesCnames(packets[1]);
    ASSERT_EQ(cnames.size(), 1u);
    EXPECT_EQ(cnames[0].ssrc, 2u);
    EXPECT_EQ(cnames[0].cname, "audio-stream");

    EXPECT_EQ(reporter->lastReportedTimestamp(), config->timestamp);
    EXPECT_EQ(sendFrame(10).size(), 1u);  // one report per request
}

TEST_F(SrReporterFixture, RequestWaitsForAnRtpPacket) {
    reporter->setNeedsToReport();
    message_vector onlyRtcp{
        Message(media_test::fromHex("81ce0002 00000001 00000002"), Message::Control)};
    reporter->outgoing(onlyRtcp, nullptr);
    EXPECT_EQ(onlyRtcp.size(), 1u);
    message_vector none;
    reporter->outgoing(none, nullptr);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(sendFrame(10).size(), 2u);  // the request still stands
}

// The video track: complete RTP packets through a pass-through root. Only the payload counts,
// not the header (CSRCs, extension) nor the padding.
TEST(SrReporter, CountsPayloadOfCompleteRtpPackets) {
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(42, "video-stream", 96, 90000);
    auto root = std::make_shared<rtc::MediaHandler>();
    auto reporter = std::make_shared<rtc::RtcpSrReporter>(config);
    root->addToChain(reporter);

    const rtc::binary h264 = media_test::fromHex(media_test::kFfmpegH264Packet);  // 12 + 29
    const rtc::binary full = media_test::fromHex(
        "b2600007 00000064 00000001 11111111 22222222 bede0001 10aa0000 010203 00000004");
    const rtc::binary junk = media_test::fromHex("4060");  // not RTP: not counted
    message_vector messages{Message(h264), Message(full), Message(junk)};
    root->outgoingChain(messages, nullptr);
    EXPECT_EQ(reporter->packetCount(), 2u);
    EXPECT_EQ(reporter->octetCount(), 29u + 3u);
    EXPECT_EQ(messages[0].data, h264);  // unchanged

    // The sender's time base (configuration) differs from the camera's (the packets'): the
    // report carries the packet's, the reporter remembers the sender's.
    config->timestamp = 123456;
    reporter->setNeedsToReport();
    messages = {Message(h264)};
    root->outgoingChain(messages, nullptr);
    ASSERT_EQ(messages.size(), 2u);
    const auto sr = rtc::decodeSenderReport(
        rtc::parseRtcp(messages[1].data.data(), messages[1].data.size()).at(0));
    ASSERT_TRUE(sr);
    EXPECT_EQ(sr->ssrc, 42u);
    EXPECT_EQ(sr->rtpTimestamp, 0x4ea4a6fdu);  // kFfmpegH264Packet's own timestamp
    EXPECT_EQ(sr->packetCount, 3u);
    EXPECT_EQ(sr->octetCount, 29u + 3u + 29u);
    EXPECT_EQ(reporter->lastReportedTimestamp(), 123456u);
}

// With several messages in one pass, the report follows the last RTP packet and takes its
// timestamp; RTCP and bytes that are not RTP after it do not count.
TEST(SrReporter, ReportTakesTheTimestampOfTheLastRtpPacket) {
    struct Case {
        const char* name;
        std::vector<uint32_t> timestamps;  // of the RTP packets, in order
        bool trailingNonRtp;               // an RTCP message and junk after them
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {"one packet", {1000}, false, 1000},
        {"the last of three", {1000, 4000, 2000}, false, 2000},
        {"across the wrap", {0xFFFFFFF0u, 5}, false, 5},
        {"others after it", {7000, 8000}, true, 8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = std::make_shared<rtc::RtpPacketizationConfig>(42, "video-stream", 96, 90000);
        auto reporter = std::make_shared<rtc::RtcpSrReporter>(config);
        config->timestamp = 99;
        reporter->setNeedsToReport();
        message_vector messages;
        uint16_t seq = 1;
        for (uint32_t ts : c.timestamps) {
            messages.emplace_back(media_test::makeRtp(seq++, 42, media_test::pattern(10, ts), 96,
                                                      ts));
        }
        if (c.trailingNonRtp) {
            messages.emplace_back(media_test::fromHex("81ce0002 00000001 00000002"),
                                  Message::Control);
            messages.emplace_back(media_test::fromHex("4060"));
        }
        const size_t before = messages.size();
        reporter->outgoing(messages, nullptr);
        ASSERT_EQ(messages.size(), before + 1);
        const Message& report = messages.back();
        ASSERT_EQ(report.type, Message::Control);
        const auto sr =
            rtc::decodeSenderReport(rtc::parseRtcp(report.data.data(), report.data.size()).at(0));
        ASSERT_TRUE(sr);
        EXPECT_EQ(sr->rtpTimestamp, c.expected);
        EXPECT_EQ(sr->packetCount, c.timestamps.size());
        EXPECT_EQ(reporter->lastReportedTimestamp(), 99u);
    }
}

TEST(SrReporter, NeedsAConfiguration) {
    EXPECT_THROW(rtc::RtcpSrReporter(nullptr), std::invalid_argument);
}

}  // namespace
