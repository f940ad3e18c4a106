#include "common/mavlink_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/brevox_messages.h"
#include "common/mavlink.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes frameOf(const mavlink_message_t& msg) {
    Bytes frame(MAVLINK_MAX_PACKET_LEN);
    frame.resize(mavlink_msg_to_send_buffer(frame.data(), &msg));
    return frame;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Frames a payload already in `msg` through the library, as MAVLink 1, 2 or signed 2.
enum class Wire { v1, v2, signed2 };
Bytes finalize(mavlink_message_t& msg, uint8_t minLength, uint8_t length, uint8_t crcExtra,
               Wire wire, uint8_t seq = 0) {
    mavlink_status_t status{};
    mavlink_signing_t signing{};
    status.current_tx_seq = seq;
    if (wire == Wire::v1) status.flags |= MAVLINK_STATUS_FLAG_OUT_MAVLINK1;
    if (wire == Wire::signed2) {
        signing.flags = MAVLINK_SIGNING_FLAG_SIGN_OUTGOING;
        signing.link_id = 7;
        signing.timestamp = 0x0102030405ULL;
        for (size_t i = 0; i < sizeof(signing.secret_key); ++i) signing.secret_key[i] = i * 3;
        status.signing = &signing;
    }
    mavlink_finalize_message_buffer(&msg, msg.sysid, msg.compid, &status, minLength, length,
                                    crcExtra);
    return frameOf(msg);
}

mavlink_message_t heartbeatMessage(uint32_t customMode, uint8_t version, uint8_t sysid = 1) {
    mavlink_message_t msg{};
    mavlink_msg_heartbeat_pack(sysid, 1, &msg, MAV_TYPE_QUADROTOR, MAV_AUTOPILOT_ARDUPILOTMEGA,
                               0x51, customMode, MAV_STATE_ACTIVE);
    // mavlink_version is always packed as MAVLINK_VERSION; set it to test trimming.
    _MAV_PAYLOAD_NON_CONST(&msg)[8] = static_cast<char>(version);
    return msg;
}

Bytes heartbeat(Wire wire, uint32_t customMode = 0x11223344, uint8_t version = 3, uint8_t seq = 0,
                uint8_t sysid = 1) {
    mavlink_message_t msg = heartbeatMessage(customMode, version, sysid);
    return finalize(msg, MAVLINK_MSG_ID_HEARTBEAT_MIN_LEN, MAVLINK_MSG_ID_HEARTBEAT_LEN,
                    MAVLINK_MSG_ID_HEARTBEAT_CRC, wire, seq);
}

// A HEARTBEAT whose payload is all zero: MAVLink 2 sends one zero byte.
Bytes zeroHeartbeat() {
    mavlink_message_t msg{};
    msg.msgid = MAVLINK_MSG_ID_HEARTBEAT;
    return finalize(msg, MAVLINK_MSG_ID_HEARTBEAT_MIN_LEN, MAVLINK_MSG_ID_HEARTBEAT_LEN,
                    MAVLINK_MSG_ID_HEARTBEAT_CRC, Wire::v2);
}

template <typename Payload>
Bytes custom(uint32_t msgid, const Payload& payload, Wire wire = Wire::v2) {
    const mavlink_msg_entry_t* entry = mavlink_get_msg_entry(msgid);
    EXPECT_NE(entry, nullptr);
    mavlink_message_t msg{};
    msg.msgid = msgid;
    msg.sysid = 200;
    msg.compid = 1;
    std::memcpy(_MAV_PAYLOAD_NON_CONST(&msg), &payload, sizeof(payload));
    return finalize(msg, entry->min_msg_len, entry->max_msg_len, entry->crc_extra, wire);
}

// Collects what a parser hands on.
struct Collector {
    explicit Collector(int channel) : parser(channel) {
        parser.setOnReadyCallback([this](const mavlink_message_t& msg) { got.push_back(msg); });
    }
    void all(const Bytes& bytes) { parser.parse(bytes.data(), bytes.size()); }
    void byByte(const Bytes& bytes) {
        for (uint8_t b : bytes) parser.parse(&b, 1);
    }
    MavlinkParser parser;
    std::vector<mavlink_message_t> got;
};

struct FrameCase {
    std::string name;
    Bytes frame;
    uint32_t msgid;
    uint8_t magic;
    uint8_t len;
};

std::vector<FrameCase> frameCases() {
    const mavlink_brevox_heartbeat_t brevoxHeartbeat{1700000000123ULL, 2};
    const mavlink_brevox_bind_t bind{1700000000123ULL};
    const mavlink_brevox_gs_hp_t hp{77};
    const mavlink_brevox_yov_auth_request_t auth{356938035643809ULL, 67588};
    const mavlink_brevox_yov_auth_response_t response{2};
    return {
        {"heartbeat_v1", heartbeat(Wire::v1), 0, 0xFE, 9},
        {"heartbeat_v2", heartbeat(Wire::v2), 0, 0xFD, 9},
        // mavlink_version 0 and custom_mode high bytes: the payload is trimmed to 7 bytes.
        {"heartbeat_v2_trailing_zeros", heartbeat(Wire::v2, 0x11223344, 0), 0, 0xFD, 8},
        {"heartbeat_v2_zero_payload", zeroHeartbeat(), 0, 0xFD, 1},
        {"heartbeat_signed", heartbeat(Wire::signed2), 0, 0xFD, 9},
        {"brevox_heartbeat", custom(MAVLINK_MSG_ID_BREVOX_HEARTBEAT, brevoxHeartbeat), 8004, 0xFD,
         9},
        {"brevox_bind", custom(MAVLINK_MSG_ID_BREVOX_BIND, bind), 8005, 0xFD, 6},
        {"brevox_gs_hp", custom(MAVLINK_MSG_ID_BREVOX_GS_HP, hp), 52004, 0xFD, 1},
        {"brevox_auth_request", custom(MAVLINK_MSG_ID_BREVOX_YOV_AUTH_REQUEST, auth), 52020, 0xFD,
         11},
        {"brevox_auth_response", custom(MAVLINK_MSG_ID_BREVOX_YOV_AUTH_RESPONSE, response), 52021,
         0xFD, 1},
        {"brevox_auth_response_signed",
         custom(MAVLINK_MSG_ID_BREVOX_YOV_AUTH_RESPONSE, response, Wire::signed2), 52021, 0xFD, 1},
    };
}

}  // namespace

// Each kind of frame, whole and byte by byte: one message, as sent, and serialised again
// (frame as received) to the very same bytes.
TEST(MavlinkParserTest, ParsesEachKindOfFrameWholeAndByteByByte) {
    for (const FrameCase& c : frameCases()) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.frame.size(), 10u);
        Collector whole(0);
        whole.all(c.frame);
        Collector bytes(1);
        bytes.byByte(c.frame);
        for (const Collector* collector : {&whole, &bytes}) {
            ASSERT_EQ(collector->got.size(), 1u);
            const mavlink_message_t& msg = collector->got[0];
            EXPECT_EQ(msg.msgid, c.msgid);
            EXPECT_EQ(msg.magic, c.magic);
            EXPECT_EQ(msg.len, c.len);
            EXPECT_EQ(frameOf(msg), c.frame);
        }
    }
}

TEST(MavlinkParserTest, SignedFrameKeepsFlagAndSignature) {
    const Bytes frame = heartbeat(Wire::signed2);
    ASSERT_EQ(frame[2] & MAVLINK_IFLAG_SIGNED, MAVLINK_IFLAG_SIGNED);
    Collector c(0);
    c.all(frame);
    ASSERT_EQ(c.got.size(), 1u);
    EXPECT_EQ(c.got[0].incompat_flags, MAVLINK_IFLAG_SIGNED);
    EXPECT_EQ(Bytes(c.got[0].signature, c.got[0].signature + MAVLINK_SIGNATURE_BLOCK_LEN),
              Bytes(frame.end() - MAVLINK_SIGNATURE_BLOCK_LEN, frame.end()));
    EXPECT_EQ(c.got[0].signature[0], 7);  // link id
}

// A trimmed payload reads back zero-filled, not with bytes of an earlier, longer frame.
TEST(MavlinkParserTest, TrimmedPayloadIsZeroFilled) {
    Collector c(0);
    c.all(concat(
        {heartbeat(Wire::v2, 0x11223344, 3), heartbeat(Wire::v2, 0x44, 0), zeroHeartbeat()}));
    ASSERT_EQ(c.got.size(), 3u);
    mavlink_heartbeat_t hb{};
    mavlink_msg_heartbeat_decode(&c.got[1], &hb);
    EXPECT_EQ(c.got[1].len, 8);
    EXPECT_EQ(hb.custom_mode, 0x44u);
    EXPECT_EQ(hb.type, MAV_TYPE_QUADROTOR);
    EXPECT_EQ(hb.mavlink_version, 0);
    mavlink_msg_heartbeat_decode(&c.got[2], &hb);
    EXPECT_EQ(c.got[2].len, 1);
    EXPECT_EQ(hb.custom_mode, 0u);
    EXPECT_EQ(hb.type, 0);
    EXPECT_EQ(hb.system_status, 0);
}

// Frames made by a pymavlink peer with tests/system/brevox_dialect.py (system 200,
// component 1, sequence 0): the custom crc_extra values agree with the peers'. Packing the
// same payloads here gives the same bytes.
TEST(MavlinkParserTest, CustomFramesAgreeWithPymavlinkPeer) {
    const Bytes peerHeartbeat = {0xfd, 0x09, 0x00, 0x00, 0x00, 0xc8, 0x01, 0x44, 0x1f, 0x00, 0x7b,
                                 0x68, 0xe5, 0xcf, 0x8b, 0x01, 0x00, 0x00, 0x02, 0x8c, 0x5f};
    const Bytes peerBind = {0xfd, 0x06, 0x00, 0x00, 0x00, 0xc8, 0x01, 0x45, 0x1f,
                            0x00, 0x7b, 0x68, 0xe5, 0xcf, 0x8b, 0x01, 0x6e, 0xcd};
    const Bytes peerHp = {0xfd, 0x01, 0x00, 0x00, 0x00, 0xc8, 0x01,
                          0x24, 0xcb, 0x00, 0x4d, 0x61, 0xb3};
    const Bytes peerAuth = {0xfd, 0x0b, 0x00, 0x00, 0x00, 0xc8, 0x01, 0x34, 0xcb, 0x00, 0xa1, 0x45,
                            0xd2, 0x1c, 0xa2, 0x44, 0x01, 0x00, 0x04, 0x08, 0x01, 0x28, 0x31};
    const Bytes peerResponse = {0xfd, 0x01, 0x00, 0x00, 0x00, 0xc8, 0x01,
                                0x35, 0xcb, 0x00, 0x02, 0x3e, 0x95};
    EXPECT_EQ(
        custom(MAVLINK_MSG_ID_BREVOX_HEARTBEAT, mavlink_brevox_heartbeat_t{1700000000123ULL, 2}),
        peerHeartbeat);
    EXPECT_EQ(custom(MAVLINK_MSG_ID_BREVOX_BIND, mavlink_brevox_bind_t{1700000000123ULL}),
              peerBind);
    EXPECT_EQ(custom(MAVLINK_MSG_ID_BREVOX_GS_HP, mavlink_brevox_gs_hp_t{77}), peerHp);
    EXPECT_EQ(custom(MAVLINK_MSG_ID_BREVOX_YOV_AUTH_REQUEST,
                     mavlink_brevox_yov_auth_request_t{356938035643809ULL, 67588}),
              peerAuth);
    EXPECT_EQ(
        custom(MAVLINK_MSG_ID_BREVOX_YOV_AUTH_RESPONSE, mavlink_brevox_yov_auth_response_t{2}),
        peerResponse);

    Collector c(0);
    c.all(concat({peerHeartbeat, peerBind, peerHp, peerAuth, peerResponse}));
    ASSERT_EQ(c.got.size(), 5u);
    EXPECT_EQ(c.got[2].msgid, 52004u);
    EXPECT_EQ(static_cast<uint8_t>(_MAV_PAYLOAD(&c.got[2])[0]), 77);
    EXPECT_EQ(c.got[4].msgid, 52021u);
    EXPECT_EQ(static_cast<uint8_t>(_MAV_PAYLOAD(&c.got[4])[0]), 2);
    mavlink_brevox_yov_auth_request_t auth{};
    std::memcpy(&auth, _MAV_PAYLOAD(&c.got[3]), sizeof(auth));
    EXPECT_EQ(auth.imei, 356938035643809ULL);
    EXPECT_EQ(auth.version, 67588u);
}

// A stream cut at every position into two chunks still gives each frame exactly once.
TEST(MavlinkParserTest, SeveralFramesInAStreamCutAnywhere) {
    const Bytes stream = concat({heartbeat(Wire::v1, 1, 3, 10), heartbeat(Wire::signed2, 2, 3, 11),
                                 heartbeat(Wire::v2, 3, 0, 12)});
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        Collector c(0);
        c.parser.parse(stream.data(), cut);
        c.parser.parse(stream.data() + cut, stream.size() - cut);
        ASSERT_EQ(c.got.size(), 3u) << "cut at " << cut;
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(c.got[i].seq, 10 + i);
    }
}

// Garbage between frames, with magic bytes that start false frames just before real ones.
TEST(MavlinkParserTest, FindsFramesBetweenGarbage) {
    const Bytes a = heartbeat(Wire::v2, 1, 3, 1);
    const Bytes b = heartbeat(Wire::v1, 2, 3, 2);
    const Bytes d = custom(MAVLINK_MSG_ID_BREVOX_GS_HP, mavlink_brevox_gs_hp_t{9});
    const Bytes stream = concat({{0x00, 0x55, 0xFD},  // a false v2 start...
                                 a,                   // ...whose length byte is a's 0xFD
                                 {0xFE, 0x08, 0x01},  // a false v1 frame over b
                                 b,
                                 {0x13, 0xFD, 0x09, 0x02},  // bad incompatibility flags
                                 d,
                                 {0xFD}});  // a start left open at the end
    Collector whole(0);
    whole.all(stream);
    Collector bytes(0);
    bytes.byByte(stream);
    for (const Collector* c : {&whole, &bytes}) {
        ASSERT_EQ(c->got.size(), 3u);
        EXPECT_EQ(frameOf(c->got[0]), a);
        EXPECT_EQ(frameOf(c->got[1]), b);
        EXPECT_EQ(frameOf(c->got[2]), d);
    }
}

// A corrupted frame is dropped and the frame after it still comes through.
TEST(MavlinkParserTest, DropsFramesWithBadChecksum) {
    const Bytes good = heartbeat(Wire::v2, 5, 3, 42);
    struct Corruption {
        const char* name;
        Bytes frame;
    };
    std::vector<Corruption> cases;
    for (size_t index : {size_t{1}, size_t{5}, size_t{12}, good.size() - 2, good.size() - 1}) {
        Bytes bad = good;
        bad[index] ^= 0x01;
        cases.push_back({"flipped byte", bad});
    }
    Bytes signedBad = heartbeat(Wire::signed2);
    signedBad[signedBad.size() - MAVLINK_SIGNATURE_BLOCK_LEN - 1] ^= 0x80;  // checksum byte
    cases.push_back({"signed, bad checksum", signedBad});
    // A custom message checked with a different crc_extra than its own.
    mavlink_message_t msg{};
    msg.msgid = MAVLINK_MSG_ID_BREVOX_HEARTBEAT;
    _MAV_PAYLOAD_NON_CONST(&msg)[0] = 1;
    cases.push_back({"wrong crc_extra", finalize(msg, 9, 9, 6, Wire::v2)});

    for (const Corruption& c : cases) {
        SCOPED_TRACE(c.name);
        Collector collector(0);
        collector.all(concat({c.frame, good}));
        ASSERT_EQ(collector.got.size(), 1u);
        EXPECT_EQ(collector.got[0].seq, 42);
    }
}

// Without its crc_extra a frame cannot be checked: an id that neither table knows is dropped.
TEST(MavlinkParserTest, DropsMessagesOfUnknownId) {
    ASSERT_EQ(mavlink_get_msg_entry(7777), nullptr);
    mavlink_message_t msg{};
    msg.msgid = 7777;
    _MAV_PAYLOAD_NON_CONST(&msg)[0] = 5;
    const Bytes unknown = finalize(msg, 4, 4, 0, Wire::v2);
    Collector c(0);
    c.all(concat({unknown, heartbeat(Wire::v2, 1, 3, 8)}));
    ASSERT_EQ(c.got.size(), 1u);
    EXPECT_EQ(c.got[0].msgid, 0u);
    EXPECT_EQ(c.got[0].seq, 8);
}

// Two parsers fed alternately with halves of their own frames keep their own state.
TEST(MavlinkParserTest, ParsersOnDifferentChannelsKeepSeparateState) {
    const Bytes a = heartbeat(Wire::v2, 1, 3, 1, 10);
    const Bytes b = custom(MAVLINK_MSG_ID_BREVOX_YOV_AUTH_REQUEST,
                           mavlink_brevox_yov_auth_request_t{123456789012345ULL, 67588});
    Collector first(0);
    Collector second(1);
    // The generated library's own per-channel state must not be involved either.
    mavlink_message_t ignored;
    mavlink_status_t ignoredStatus;
    for (size_t i = 0; i < 5; ++i) mavlink_parse_char(0, b[i], &ignored, &ignoredStatus);
    first.parser.parse(a.data(), 5);
    second.parser.parse(b.data(), 7);
    first.parser.parse(a.data() + 5, a.size() - 5);
    second.parser.parse(b.data() + 7, b.size() - 7);
    ASSERT_EQ(first.got.size(), 1u);
    ASSERT_EQ(second.got.size(), 1u);
    EXPECT_EQ(frameOf(first.got[0]), a);
    EXPECT_EQ(frameOf(second.got[0]), b);
    EXPECT_EQ(first.parser.channel(), 0);
    EXPECT_EQ(second.parser.channel(), 1);
}

// Frames spread through random noise are all found; nothing crashes.
TEST(MavlinkParserTest, FindsEveryFrameInRandomNoise) {
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> gap(0, 300);
    Bytes stream;
    constexpr int kFrames = 300;
    for (int i = 0; i < kFrames; ++i) {
        for (int n = gap(random); n > 0; --n) {
            // Plenty of magic bytes, so that false frames start all the time.
            const int value = byte(random);
            stream.push_back(value < 40 ? 0xFD : value < 80 ? 0xFE : static_cast<uint8_t>(value));
        }
        const Bytes frame = heartbeat(i % 3 == 0   ? Wire::v1
                                      : i % 3 == 1 ? Wire::v2
                                                   : Wire::signed2,
                                      static_cast<uint32_t>(i), 3, static_cast<uint8_t>(i), 77);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    stream.insert(stream.end(), MAVLINK_MAX_PACKET_LEN, 0);  // ends any false frame at the end
    Collector c(0);
    c.all(stream);
    std::vector<uint32_t> found;
    for (const mavlink_message_t& msg : c.got) {
        mavlink_heartbeat_t hb{};
        if (msg.msgid == MAVLINK_MSG_ID_HEARTBEAT && msg.sysid == 77) {
            mavlink_msg_heartbeat_decode(&msg, &hb);
            found.push_back(hb.custom_mode);
        }
    }
    ASSERT_EQ(found.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(found[i], static_cast<uint32_t>(i));
}

TEST(MavlinkParserTest, NoCallbackOrNoDataIsHarmless) {
    MavlinkParser parser(3);
    const Bytes frame = heartbeat(Wire::v2);
    parser.parse(frame.data(), frame.size());
    parser.parse(nullptr, 100);
    parser.parse(frame.data(), 0);
    int calls = 0;
    parser.setOnReadyCallback([&calls](const mavlink_message_t&) { ++calls; });
    parser.parse(frame.data(), frame.size());
    EXPECT_EQ(calls, 1);
}

// An exception from the callback leaves the rest of that chunk unparsed, and the parser
// ready for the next one.
TEST(MavlinkParserTest, CallbackExceptionLeavesParserUsable) {
    MavlinkParser parser(0);
    int calls = 0;
    parser.setOnReadyCallback([&calls](const mavlink_message_t&) {
        if (++calls == 1) throw std::runtime_error("handler failed");
    });
    const Bytes two = concat({heartbeat(Wire::v2, 1), heartbeat(Wire::v2, 2)});
    EXPECT_THROW(parser.parse(two.data(), two.size()), std::runtime_error);
    EXPECT_EQ(calls, 1);
    parser.parse(two.data(), two.size());
    EXPECT_EQ(calls, 3);
}

TEST(MavlinkParserTest, MessageEntriesOfBothDialects) {
    struct Entry {
        uint32_t msgid;
        uint8_t crcExtra;
        uint8_t minLength;
        uint8_t maxLength;
    };
    const Entry expected[] = {
        {8004, 136, 9, 9},  {8005, 28, 8, 8},   {52020, 18, 16, 16},
        {52021, 197, 1, 1}, {52004, 123, 1, 1}, {0, 50, 9, 9},
        {70, 124, 18, 38},  {253, 83, 51, 54},  // generated ones
    };
    for (const Entry& e : expected) {
        SCOPED_TRACE(e.msgid);
        const mavlink_msg_entry_t* entry = mavlink_get_msg_entry(e.msgid);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->msgid, e.msgid);
        EXPECT_EQ(entry->crc_extra, e.crcExtra);
        EXPECT_EQ(entry->min_msg_len, e.minLength);
        EXPECT_EQ(entry->max_msg_len, e.maxLength);
    }
    for (uint32_t unknown : {1u << 23, 8003u, 8006u, 52003u, 52022u, 16777215u}) {
        EXPECT_EQ(mavlink_get_msg_entry(unknown), nullptr) << unknown;
    }
    // The library's own helpers see the custom dialect through the hook.
    mavlink_message_t msg{};
    msg.msgid = MAVLINK_MSG_ID_BREVOX_BIND;
    EXPECT_EQ(mavlink_get_crc_extra(&msg), 28);
    EXPECT_EQ(mavlink_max_message_length(&msg), 8);
}
