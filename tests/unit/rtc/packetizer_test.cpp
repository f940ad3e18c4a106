#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include "rtc/rtp.h"
#include "rtc/rtppacketizationconfig.h"
#include "rtc/rtppacketizer.h"
#include "rtp_test_support.h"

namespace {

using rtc::RtpPacketizationConfig;

TEST(RtpPacketizationConfig, StartsAtItsStartTimestamp) {
    const RtpPacketizationConfig config(2, "audio-stream", 111, 48000);
    EXPECT_EQ(config.timestamp, config.startTimestamp);
    EXPECT_EQ(config.ssrc, 2u);
    EXPECT_EQ(config.cname, "audio-stream");
    EXPECT_EQ(config.payloadType, 111);
    EXPECT_EQ(config.clockRate, 48000u);
    EXPECT_EQ(config.videoOrientationId, 0);
}

TEST(RtpPacketizationConfig, SecondsToTimestampRoundsToNearest) {
    struct Case {
        double seconds;
        uint32_t rate;
        uint32_t ticks;
    };
    const Case cases[] = {
        {0.0, 48000, 0},
        {0.02, 48000, 960},
        {1.5, 90000, 135000},
        {0.4 / 48000, 48000, 0},             // 0.4 tick
        {0.6 / 48000, 48000, 1},             // 0.6 tick
        {0.5 / 48000, 48000, 1},             // a half: away from zero
        {-1.0 / 48000, 48000, 4294967295u},  // wraps below 0
        {4294967296.0 / 48000, 48000, 0},    // exactly 2^32 ticks
        {(4294967296.0 + 7) / 48000, 48000, 7},
        {1.0, 0, 0},  // no clock
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RtpPacketizationConfig::secondsToTimestamp(c.seconds, c.rate), c.ticks)
            << c.seconds << " s at " << c.rate;
    }
}

TEST(RtpPacketizationConfig, NonFiniteSecondsGiveZero) {
    EXPECT_EQ(RtpPacketizationConfig::secondsToTimestamp(std::nan(""), 48000), 0u);
    EXPECT_EQ(
        RtpPacketizationConfig::secondsToTimestamp(std::numeric_limits<double>::infinity(), 48000),
        0u);
}

// The streamer stamps frame n of a 20 ms Opus stream with secondsToTimestamp(n x 20000 us / 1e6):
// every frame must be exactly 960 ticks after the one before.
TEST(RtpPacketizationConfig, TwentyMillisecondFramesAre960TicksApart) {
    const RtpPacketizationConfig config(2, "audio-stream", 111, 48000);
    for (uint64_t n = 0; n < 200000; ++n) {
        const double seconds = static_cast<double>(n * 20000) / 1000000.0;
        ASSERT_EQ(config.secondsToTimestamp(seconds), static_cast<uint32_t>(960 * n)) << n;
    }
}

TEST(RtpPacketizationConfig, TimestampToSecondsAcrossTheWrap) {
    EXPECT_DOUBLE_EQ(RtpPacketizationConfig::timestampToSeconds(960, 48000), 0.02);
    EXPECT_DOUBLE_EQ(RtpPacketizationConfig::timestampToSeconds(90000, 90000), 1.0);
    EXPECT_DOUBLE_EQ(RtpPacketizationConfig::timestampToSeconds(5, 0), 0.0);
    const uint32_t before = 4294967291u;  // 5 ticks before the wrap
    const uint32_t after = 5;
    const RtpPacketizationConfig config(2, "a", 111, 48000);
    EXPECT_DOUBLE_EQ(config.timestampToSeconds(after - before), 10.0 / 48000);
    // A second exactly: the streamer asks for a report only above 1.0.
    EXPECT_EQ(config.timestampToSeconds(48000), 1.0);
}

TEST(RtpPacketizationConfig, ZeroClockRateGivesZero) {
    const RtpPacketizationConfig config(42, "video-stream", 96, 0);
    EXPECT_EQ(config.secondsToTimestamp(2.5), 0u);
    EXPECT_EQ(config.timestampToSeconds(90000), 0.0);
}

std::shared_ptr<RtpPacketizationConfig> audioConfig() {
    return std::make_shared<RtpPacketizationConfig>(2, "audio-stream", 111, 48000);
}

TEST(AudioRtpPacketizer, OnePacketPerFrameWithTheConfiguration) {
    auto config = audioConfig();
    config->sequenceNumber = 1000;
    config->timestamp = 0x11223344;
    rtc::AudioRtpPacketizer<48000> packetizer(config);
    const rtc::binary frame = media_test::pattern(100, 1);
    rtc::message_vector messages{rtc::Message(frame)};
    packetizer.outgoing(messages, nullptr);

    ASSERT_EQ(messages.size(), 1u);
    const rtc::binary& packet = messages[0].data;
    EXPECT_EQ(messages[0].type, rtc::Message::Binary);
    ASSERT_EQ(packet.size(), 12u + frame.size());
    // V=2, no padding/extension/CSRC, marker 0, PT 111, seq 1000, the timestamp, SSRC 2.
    EXPECT_EQ(media_test::toHex(rtc::binary(packet.begin(), packet.begin() + 12)),
              "806f03e81122334400000002");
    EXPECT_EQ(rtc::binary(packet.begin() + 12, packet.end()), frame);
    EXPECT_EQ(config->sequenceNumber, 1001);
    EXPECT_EQ(config->timestamp, 0x11223344u);  // the sender stamps it, not the packetizer
}

TEST(AudioRtpPacketizer, SequenceNumbersIncreaseAndWrap) {
    auto config = audioConfig();
    config->sequenceNumber = 65534;
    rtc::AudioRtpPacketizer<48000> packetizer(config);
    rtc::message_vector messages;
    for (int i = 0; i < 4; ++i) messages.emplace_back(media_test::pattern(10, i));
    packetizer.outgoing(messages, nullptr);
    const uint16_t expected[] = {65534, 65535, 0, 1};
    for (size_t i = 0; i < messages.size(); ++i) {
        const auto view = rtc::parseRtp(messages[i].data.data(), messages[i].data.size());
        ASSERT_TRUE(view);
        EXPECT_EQ(view->header->seqNumber(), expected[i]);
        EXPECT_FALSE(view->header->marker());
    }
    EXPECT_EQ(config->sequenceNumber, 2);
}

TEST(AudioRtpPacketizer, EmptyFrameAndControlMessages) {
    auto config = audioConfig();
    rtc::AudioRtpPacketizer<48000> packetizer(config);
    const rtc::binary rtcp = media_test::fromHex("81ce0002 00000001 00000002");
    rtc::message_vector messages{rtc::Message(rtc::binary{}),
                                 rtc::Message(rtcp, rtc::Message::Control)};
    packetizer.outgoing(messages, nullptr);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].data.size(), 12u);  // a header and no payload
    EXPECT_EQ(messages[1].data, rtcp);        // Control passes unchanged
    EXPECT_EQ(messages[1].type, rtc::Message::Control);
}

TEST(RtpPacketizer, MarksEveryPacketAsTheEndOfAFrame) {
    auto config = std::make_shared<RtpPacketizationConfig>(42, "video-stream", 96, 90000);
    rtc::RtpPacketizer packetizer(config);
    rtc::message_vector messages{rtc::Message(media_test::pattern(5, 3))};
    packetizer.outgoing(messages, nullptr);
    const auto view = rtc::parseRtp(messages[0].data.data(), messages[0].data.size());
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->header->marker());
    EXPECT_EQ(view->header->payloadType(), 96);
    EXPECT_EQ(view->header->ssrc(), 42u);
}

TEST(RtpPacketizer, NeedsAConfiguration) {
    EXPECT_THROW(rtc::RtpPacketizer(nullptr), std::invalid_argument);
    EXPECT_THROW(rtc::AudioRtpPacketizer<48000>(nullptr), std::invalid_argument);
}

}  // namespace
