// The raw RC datagram: little-endian microseconds, 10 to 18 channels, short datagrams, extra
// and odd trailing bytes, targets and zeroing of the record.
#include "common/rc_channels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Datagram of `count` channels, channel n = 1000 + n (little-endian), plus `extra` bytes.
std::vector<uint8_t> datagram(size_t count, size_t extra = 0) {
    std::vector<uint8_t> bytes;
    for (size_t n = 1; n <= count; ++n) {
        const auto us = static_cast<uint16_t>(1000 + n);
        bytes.push_back(static_cast<uint8_t>(us & 0xFF));
        bytes.push_back(static_cast<uint8_t>(us >> 8));
    }
    bytes.insert(bytes.end(), extra, 0xAB);
    return bytes;
}

std::vector<uint16_t> channelsOf(const mavlink_rc_channels_override_t& rc) {
    return {rc.chan1_raw,  rc.chan2_raw,  rc.chan3_raw,  rc.chan4_raw,  rc.chan5_raw,
            rc.chan6_raw,  rc.chan7_raw,  rc.chan8_raw,  rc.chan9_raw,  rc.chan10_raw,
            rc.chan11_raw, rc.chan12_raw, rc.chan13_raw, rc.chan14_raw, rc.chan15_raw,
            rc.chan16_raw, rc.chan17_raw, rc.chan18_raw};
}

TEST(RawRcChannels, DatagramSizes) {
    struct Case {
        size_t channels;
        size_t extra;
        int read;  // channels expected in the record
    };
    const Case cases[] = {
        {10, 0, 10},  // 20 bytes: the smallest datagram
        {10, 1, 10},  // 21 bytes: odd trailing byte ignored
        {11, 0, 11},  // 22 bytes
        {16, 1, 16},  // 33 bytes
        {18, 0, 18},  // 36 bytes: the largest
        {18, 1, 18},  // 37 bytes
        {20, 3, 18},  // 43 bytes: channels 19, 20 and the rest ignored
        {9, 1, 0},    // 19 bytes: too short
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        const auto bytes = datagram(c.channels, c.extra);
        mavlink_rc_channels_override_t rc;
        std::memset(&rc, 0x77, sizeof rc);  // everything must be overwritten
        const int n =
            raw_channels_to_mavlink_rc_channels_override(bytes.data(), bytes.size(), &rc, 1, 1);
        EXPECT_EQ(n, c.read) << bytes.size() << " bytes";
        EXPECT_EQ(rc.target_system, 1);
        EXPECT_EQ(rc.target_component, 1);
        const auto channels = channelsOf(rc);
        for (size_t i = 0; i < channels.size(); ++i) {
            const uint16_t expected = static_cast<int>(i) < c.read ? 1001 + i : 0;
            EXPECT_EQ(channels[i], expected) << bytes.size() << " bytes, channel " << i + 1;
        }
    }
}

TEST(RawRcChannels, LittleEndianAndSpecialValuesPassThrough) {
    std::vector<uint8_t> bytes(20, 0);
    const uint8_t first[] = {0xDC, 0x05, 0xFF, 0xFF, 0x00, 0x00, 0xE8, 0x03, 0xD0, 0x07};
    std::memcpy(bytes.data(), first, sizeof first);
    bytes[18] = 0xFE;  // channel 10: 65534, "release" for channels 9 and up
    bytes[19] = 0xFF;
    mavlink_rc_channels_override_t rc{};
    ASSERT_EQ(raw_channels_to_mavlink_rc_channels_override(bytes.data(), bytes.size(), &rc, 7, 9),
              10);
    EXPECT_EQ(rc.chan1_raw, 1500);
    EXPECT_EQ(rc.chan2_raw, 65535);
    EXPECT_EQ(rc.chan3_raw, 0);
    EXPECT_EQ(rc.chan4_raw, 1000);
    EXPECT_EQ(rc.chan5_raw, 2000);
    EXPECT_EQ(rc.chan10_raw, 65534);
    EXPECT_EQ(rc.target_system, 7);
    EXPECT_EQ(rc.target_component, 9);
}

TEST(RawRcChannels, NullArguments) {
    const auto bytes = datagram(18);
    EXPECT_EQ(
        raw_channels_to_mavlink_rc_channels_override(bytes.data(), bytes.size(), nullptr, 1, 1), 0);
    mavlink_rc_channels_override_t rc;
    std::memset(&rc, 0x77, sizeof rc);
    EXPECT_EQ(raw_channels_to_mavlink_rc_channels_override(nullptr, 36, &rc, 1, 2), 0);
    for (uint16_t v : channelsOf(rc)) EXPECT_EQ(v, 0);
    EXPECT_EQ(rc.target_component, 2);
}

}  // namespace
