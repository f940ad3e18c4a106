// mavlink_frame_as_received: a parsed record written back as the very frame that was
// received (length, flags, checksum and signature as the sender wrote them).
#include "linkd/mavlink_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "common/mavlink.h"
#include "common/mavlink_parser.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void append(Bytes& to, const Bytes& bytes) {
    for (const std::uint8_t b : bytes) to.push_back(b);
}

std::uint8_t crcExtra(std::uint32_t msgid) { return mavlink_get_msg_entry(msgid)->crc_extra; }

void appendChecksum(Bytes& frame, std::uint32_t msgid) {
    std::uint16_t crc =
        crc_calculate(frame.data() + 1, static_cast<std::uint16_t>(frame.size() - 1));
    crc_accumulate(crcExtra(msgid), &crc);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

// A MAVLink 1 frame: 6 header bytes, the payload as given, the checksum.
Bytes v1Frame(std::uint8_t msgid, const Bytes& payload, std::uint8_t seq = 7) {
    Bytes frame = {0xFE, static_cast<std::uint8_t>(payload.size()), seq, 1, 1, msgid};
    append(frame, payload);
    appendChecksum(frame, msgid);
    return frame;
}

// A MAVLink 2 frame with the payload exactly as given (no trimming), the checksum, and
// `signature` (13 bytes) after it when the signed flag is set.
Bytes v2Frame(std::uint32_t msgid, const Bytes& payload, std::uint8_t incompat = 0,
              std::uint8_t compat = 0, const Bytes& signature = {}) {
    Bytes frame = {0xFD,
                   static_cast<std::uint8_t>(payload.size()),
                   incompat,
                   compat,
                   200,
                   1,
                   1,
                   static_cast<std::uint8_t>(msgid & 0xFF),
                   static_cast<std::uint8_t>((msgid >> 8) & 0xFF),
                   static_cast<std::uint8_t>((msgid >> 16) & 0xFF)};
    append(frame, payload);
    appendChecksum(frame, msgid);
    append(frame, signature);
    return frame;
}

Bytes attitudePayload(bool trailingZeros) {
    Bytes payload(MAVLINK_MSG_ID_ATTITUDE_LEN, 0);
    for (std::size_t i = 0; i < 16; ++i) payload[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
    if (!trailingZeros) payload.resize(16);  // what a trimming sender writes
    return payload;
}

Bytes signatureBytes() {
    Bytes signature;
    for (std::uint8_t i = 0; i < MAVLINK_SIGNATURE_BLOCK_LEN; ++i) signature.push_back(0xA0 + i);
    return signature;
}

// The records the parser makes of `stream`.
std::vector<mavlink_message_t> parse(const Bytes& stream) {
    std::vector<mavlink_message_t> records;
    MavlinkParser parser(3);
    parser.setOnReadyCallback([&](const mavlink_message_t& m) { records.push_back(m); });
    parser.parse(stream.data(), stream.size());
    return records;
}

// The record serialised into a buffer larger than any frame, whose bytes past the frame
// must stay untouched.
Bytes serialise(const mavlink_message_t& record) {
    std::uint8_t buffer[320];
    std::memset(buffer, 0x5A, sizeof buffer);
    const std::uint16_t length = mavlink_frame_as_received(buffer, &record);
    EXPECT_LE(length, MAVLINK_MAX_PACKET_LEN);
    for (std::size_t i = length; i < sizeof buffer; ++i) {
        EXPECT_EQ(buffer[i], 0x5A) << "written past the frame at " << i;
    }
    return Bytes(buffer, buffer + length);
}

struct Case {
    std::string name;
    Bytes frame;
};

std::vector<Case> cases() {
    Bytes ftp(MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL_LEN);
    for (std::size_t i = 0; i < ftp.size(); ++i) ftp[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return {
        {"v1_full_payload_with_trailing_zeros",
         v1Frame(MAVLINK_MSG_ID_ATTITUDE, attitudePayload(true))},
        {"v1_heartbeat", v1Frame(MAVLINK_MSG_ID_HEARTBEAT, {1, 2, 3, 4, 2, 3, 81, 4, 3})},
        {"v2_trimmed", v2Frame(MAVLINK_MSG_ID_ATTITUDE, attitudePayload(false))},
        {"v2_trailing_zeros_kept", v2Frame(MAVLINK_MSG_ID_ATTITUDE, attitudePayload(true))},
        {"v2_all_zero_payload_kept", v2Frame(MAVLINK_MSG_ID_SYSTEM_TIME, Bytes(12, 0))},
        {"v2_all_zero_payload_trimmed", v2Frame(MAVLINK_MSG_ID_SYSTEM_TIME, Bytes(1, 0))},
        {"v2_compat_flags", v2Frame(MAVLINK_MSG_ID_ATTITUDE, attitudePayload(false), 0, 0x81)},
        {"v2_three_byte_id", v2Frame(MAVLINK_MSG_ID_BREVOX_YOV_AUTH_RESPONSE, {2})},
        {"v2_signed_trailing_zeros_kept", v2Frame(MAVLINK_MSG_ID_ATTITUDE, attitudePayload(true),
                                                  MAVLINK_IFLAG_SIGNED, 0, signatureBytes())},
        {"v2_signed_longest", v2Frame(MAVLINK_MSG_ID_FILE_TRANSFER_PROTOCOL, ftp,
                                      MAVLINK_IFLAG_SIGNED, 0, signatureBytes())},
    };
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FrameAsReceived : public ::testing::TestWithParam<Case> {};

TEST_P(FrameAsReceived, WritesBackTheFrameThatWasParsed) {
    const Bytes& frame = GetParam().frame;
    const std::vector<mavlink_message_t> records = parse(frame);
    ASSERT_EQ(records.size(), 1u) << "the parser did not take the frame";
    EXPECT_EQ(serialise(records[0]), frame);
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameAsReceived, ::testing::ValuesIn(cases()),
                         [](const auto& p) { return p.param.name; });

TEST(FrameAsReceivedTest, FramesInOneStreamComeBackOneByOne) {
    Bytes stream;
    std::vector<Bytes> frames;
    for (const Case& c : cases()) {
        frames.push_back(c.frame);
        append(stream, c.frame);
    }
    const std::vector<mavlink_message_t> records = parse(stream);
    ASSERT_EQ(records.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(serialise(records[i]), frames[i]);
}

// A record finalised by the library itself (the daemon's own RC override, converted CRSF
// telemetry) comes out as the library frames it.
TEST(FrameAsReceivedTest, ARecordTheLibraryPackedMatchesTheLibrarysFrame) {
    for (const bool mavlink1 : {false, true}) {
        mavlink_status_t status{};
        if (mavlink1) status.flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
        mavlink_message_t record{};
        mavlink_rc_channels_override_t rc{};
        rc.chan1_raw = 1500;
        rc.target_system = 1;
        rc.target_component = 1;
        mavlink_msg_rc_channels_override_encode_status(255, 190, &status, &record, &rc);
        std::uint8_t expected[MAVLINK_MAX_PACKET_LEN];
        const std::uint16_t length = mavlink_msg_to_send_buffer(expected, &record);
        EXPECT_EQ(serialise(record), Bytes(expected, expected + length)) << mavlink1;
    }
}

}  // namespace
