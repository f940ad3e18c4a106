// CRSF: CRC-8 vectors, channel packing and the exact channel and heartbeat frames, the mode
// addresses, the byte-stream parser (chunks, garbage, bad crc, sizes), and every telemetry
// conversion decoded back with the generated MAVLink decoders.
#include "common/crsf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes frameBytes(uint8_t address, uint8_t type, const Bytes& payload) {
    Bytes frame(payload.size() + 4);
    frame[0] = address;
    frame[1] = static_cast<uint8_t>(payload.size() + 2);
    frame[2] = type;
    std::copy(payload.begin(), payload.end(), frame.begin() + 3);
    frame.pop_back();
    frame.push_back(crsf_crc8(frame.data() + 2, payload.size() + 1));
    return frame;
}

template <typename Frame>
Bytes bytesOf(const Frame& frame) {
    const auto* p = reinterpret_cast<const uint8_t*>(&frame);
    return Bytes(p, p + sizeof frame);
}

mavlink_rc_channels_override_t overrideOf(std::initializer_list<uint16_t> values) {
    mavlink_rc_channels_override_t rc{};
    uint16_t us[18] = {};
    size_t i = 0;
    for (uint16_t v : values) us[i++] = v;
    rc.chan1_raw = us[0], rc.chan2_raw = us[1], rc.chan3_raw = us[2], rc.chan4_raw = us[3];
    rc.chan5_raw = us[4], rc.chan6_raw = us[5], rc.chan7_raw = us[6], rc.chan8_raw = us[7];
    rc.chan9_raw = us[8], rc.chan10_raw = us[9], rc.chan11_raw = us[10], rc.chan12_raw = us[11];
    rc.chan13_raw = us[12], rc.chan14_raw = us[13], rc.chan15_raw = us[14];
    rc.chan16_raw = us[15], rc.chan17_raw = us[16], rc.chan18_raw = us[17];
    return rc;
}

// ---- CRC, packing, frames we send -------------------------------------------------------

TEST(CrsfCrc, KnownVectors) {
    const std::string check = "123456789";  // CRC-8/DVB-S2 check value 0xBC
    EXPECT_EQ(crsf_crc8(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xBC);
    const uint8_t one = 0x01, high = 0x80;
    const uint8_t ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(crsf_crc8(&one, 1), 0xD5);  // the polynomial itself
    EXPECT_EQ(crsf_crc8(&high, 1), 0xEF);
    EXPECT_EQ(crsf_crc8(ones, 4), 0x21);
    EXPECT_EQ(crsf_crc8(ones, 0), 0x00);
}

TEST(CrsfChannels, MicrosecondsToTicks) {
    struct Case {
        uint16_t us;
        uint16_t ticks;
    };
    for (const Case& c :
         {Case{988, 172}, Case{1500, 992}, Case{2012, 1811}, Case{1000, 192}, Case{2000, 1792},
          Case{1501, 993}, Case{1499, 990}, Case{880, 0}, Case{879, 0}, Case{0, 0},
          Case{2159, 2046}, Case{2160, 2047}, Case{65535, 2047}}) {
        EXPECT_EQ(crsf_us_to_ticks(c.us), c.ticks) << c.us << " us";
    }
}

TEST(CrsfChannels, PackingIsLeastSignificantBitFirst) {
    uint16_t ticks[CRSF_CHANNEL_COUNT] = {0x7FF};
    uint8_t payload[CRSF_CHANNELS_PAYLOAD_SIZE];
    crsf_pack_channels(ticks, payload);
    EXPECT_EQ(payload[0], 0xFF);
    EXPECT_EQ(payload[1], 0x07);
    for (size_t i = 2; i < sizeof payload; ++i) EXPECT_EQ(payload[i], 0) << i;

    uint16_t last[CRSF_CHANNEL_COUNT] = {};
    last[15] = 0x7FF;  // bits 165..175: the top 3 bits of byte 20 and all of byte 21
    crsf_pack_channels(last, payload);
    EXPECT_EQ(payload[20], 0xE0);
    EXPECT_EQ(payload[21], 0xFF);
}

TEST(CrsfChannels, PackUnpackRoundTrip) {
    uint16_t ticks[CRSF_CHANNEL_COUNT];
    for (size_t i = 0; i < CRSF_CHANNEL_COUNT; ++i) ticks[i] = (i * 131 + 7) & 0x7FF;
    ticks[3] = 0x7FF;
    ticks[4] = 0;
    uint8_t payload[CRSF_CHANNELS_PAYLOAD_SIZE];
    crsf_pack_channels(ticks, payload);
    uint16_t back[CRSF_CHANNEL_COUNT];
    crsf_unpack_channels(payload, back);
    for (size_t i = 0; i < CRSF_CHANNEL_COUNT; ++i) EXPECT_EQ(back[i], ticks[i]) << i;
}

TEST(CrsfChannels, AllCentreFrameBytes) {
    crsf_channels_t_frame_s frame;
    std::memset(&frame, 0xAA, sizeof frame);
    mavlink_channels_to_crsf_channels(overrideOf({1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500,
                                                  1500, 1500, 1500, 1500, 1500, 1500, 1500, 1500}),
                                      &frame, 0xC8);
    const Bytes expected = {0xC8, 0x18, 0x16, 0xE0, 0x03, 0x1F, 0xF8, 0xC0, 0x07,
                            0x3E, 0xF0, 0x81, 0x0F, 0x7C, 0xE0, 0x03, 0x1F, 0xF8,
                            0xC0, 0x07, 0x3E, 0xF0, 0x81, 0x0F, 0x7C, 0xAD};
    EXPECT_EQ(bytesOf(frame), expected);
}

TEST(CrsfChannels, OverrideValuesAndNoOverrideValues) {
    const auto rc = overrideOf({988, 2012, 1500, UINT16_MAX, 0, 1000, 2000, 1234,  // 1-8
                                0, UINT16_MAX - 1, UINT16_MAX, 1600, 988, 1500, 2012, 1811, 2000,
                                2000});  // 17, 18 have no place
    crsf_channels_t_frame_s frame{};
    mavlink_channels_to_crsf_channels(rc, &frame, 0xEE);
    EXPECT_EQ(frame.device_addr, 0xEE);
    EXPECT_EQ(frame.frame_size, 24);
    EXPECT_EQ(frame.type, CRSF_FRAMETYPE_RC_CHANNELS_PACKED);
    EXPECT_EQ(frame.crc, crsf_crc8(bytesOf(frame).data() + 2, 23));

    uint16_t ticks[CRSF_CHANNEL_COUNT];
    crsf_unpack_channels(frame.payload, ticks);
    const uint16_t expected[CRSF_CHANNEL_COUNT] = {172, 1811, 992, 992,  992, 192, 1792, 566,
                                                   992, 992,  992, 1152, 172, 992, 1811, 1489};
    for (size_t i = 0; i < CRSF_CHANNEL_COUNT; ++i) EXPECT_EQ(ticks[i], expected[i]) << i + 1;
}

TEST(CrsfHeartbeat, ExactBytes) {
    crsf_heartbeat_t_frame_s frame;
    std::memset(&frame, 0xAA, sizeof frame);
    make_crsf_heartbeat(&frame, 0xC8);
    EXPECT_EQ(bytesOf(frame), (Bytes{0xC8, 0x04, 0x0B, 0x00, 0xC8, 0xED}));
    make_crsf_heartbeat(&frame, 0xEC);
    EXPECT_EQ(bytesOf(frame), (Bytes{0xEC, 0x04, 0x0B, 0x00, 0xEC, 0xB7}));
}

TEST(CrsfSettings, ModeToAddress) {
    EXPECT_EQ(CrsfSettings::modeToCrsfAddr(0), 0xC8);
    EXPECT_EQ(CrsfSettings::modeToCrsfAddr(1), 0xEC);
    EXPECT_EQ(CrsfSettings::modeToCrsfAddr(2), 0xEE);
    EXPECT_EQ(CrsfSettings::modeToCrsfAddr(3), 0xC8);
    EXPECT_EQ(CrsfSettings::modeToCrsfAddr(-1), 0xC8);
}

// ---- parser -----------------------------------------------------------------------------

class CrsfParserTest : public ::testing::Test {
protected:
    void SetUp() override {
        parser.setOnReadyCallback([this](const crsf_header_s* h) {
            const auto* p = reinterpret_cast<const uint8_t*>(h);
            frames.emplace_back(p, p + h->frame_size + 2);
        });
    }
    void feed(const Bytes& bytes) { parser.parse(bytes.data(), bytes.size()); }

    CrsfParser parser;
    std::vector<Bytes> frames;
};

const Bytes kGps = frameBytes(0xC8, CRSF_FRAMETYPE_GPS, Bytes(15, 0x11));
const Bytes kAttitude = frameBytes(0xEA, CRSF_FRAMETYPE_ATTITUDE, {1, 2, 3, 4, 5, 6});
const Bytes kMode = frameBytes(0xEE, CRSF_FRAMETYPE_FLIGHT_MODE, {'A', 'C', 'R', 'O', 0});

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST_F(CrsfParserTest, SeveralFramesInOneChunk) {
    feed(concat({kGps, kAttitude, kMode}));
    EXPECT_EQ(frames, (std::vector<Bytes>{kGps, kAttitude, kMode}));
    EXPECT_EQ(parser.frameCount(), 3u);
}

TEST_F(CrsfParserTest, FrameSplitAtEveryPoint) {
    const Bytes two = concat({kGps, kAttitude});
    for (size_t cut = 0; cut <= two.size(); ++cut) {
        frames.clear();
        parser.parse(two.data(), cut);
        parser.parse(two.data() + cut, two.size() - cut);
        EXPECT_EQ(frames, (std::vector<Bytes>{kGps, kAttitude})) << "cut at " << cut;
    }
}

TEST_F(CrsfParserTest, ByteByByte) {
    const Bytes all = concat({kMode, kGps, kMode});
    for (uint8_t b : all) parser.parse(&b, 1);
    EXPECT_EQ(frames, (std::vector<Bytes>{kMode, kGps, kMode}));
}

TEST_F(CrsfParserTest, GarbageBeforeBetweenAndAfter) {
    // Non-address bytes, an address with an impossible size (0xC8 0x01, 0xC8 0x40), and a
    // truncated frame start whose crc cannot match, then real frames.
    const Bytes garbage = {0x01, 0x55, 0xC8, 0x01, 0xC8, 0x40, 0xFF, 0xEE, 0x05, 0x21};
    feed(concat({garbage, kGps, garbage, kAttitude, garbage}));
    feed(kMode);
    EXPECT_EQ(frames, (std::vector<Bytes>{kGps, kAttitude, kMode}));
}

TEST_F(CrsfParserTest, BadCrcIsDroppedAndNextFrameFound) {
    Bytes bad = kAttitude;
    bad.back() ^= 0x01;
    Bytes badPayload = kGps;
    badPayload[5] ^= 0x80;
    feed(concat({bad, kMode, badPayload, kAttitude}));
    EXPECT_EQ(frames, (std::vector<Bytes>{kMode, kAttitude}));
    EXPECT_GE(parser.crcErrorCount(), 2u);
}

TEST_F(CrsfParserTest, SmallestAndLargestFrames) {
    const Bytes empty = frameBytes(0xC8, 0x7F, {});
    Bytes sixty(60);
    for (size_t i = 0; i < sixty.size(); ++i) sixty[i] = static_cast<uint8_t>(i * 7);
    const Bytes largest = frameBytes(0xC8, CRSF_FRAMETYPE_MSP_RESP, sixty);
    ASSERT_EQ(largest.size(), CRSF_FRAME_SIZE_MAX);
    sixty.push_back(0x42);
    const Bytes tooLarge = frameBytes(0xC8, CRSF_FRAMETYPE_MSP_RESP, sixty);  // frame_size 63
    feed(concat({empty, largest, tooLarge, kMode}));
    EXPECT_EQ(frames, (std::vector<Bytes>{empty, largest, kMode}));
}

TEST_F(CrsfParserTest, CallbackExceptionDoesNotStopParsing) {
    int calls = 0;
    parser.setOnReadyCallback([&calls](const crsf_header_s*) {
        ++calls;
        throw std::runtime_error("callback fault");
    });
    feed(concat({kGps, kMode}));
    EXPECT_EQ(calls, 2);
}

TEST(CrsfParserNoCallback, CountsFramesAndIgnoresNull) {
    CrsfParser parser;
    parser.parse(nullptr, 10);
    parser.parse(kGps.data(), kGps.size());
    EXPECT_EQ(parser.frameCount(), 1u);
}

// ---- CRSF telemetry to MAVLink ----------------------------------------------------------

class CrsfToMavlinkTest : public ::testing::Test {
protected:
    // Converts one frame; on success checks the identity and that the message survives a
    // send-and-parse round trip (length, crc extra).
    bool convert(uint8_t type, const Bytes& payload) {
        const Bytes frame = frameBytes(0xC8, type, payload);
        std::memset(&msg, 0, sizeof msg);
        if (!converter.process(reinterpret_cast<const crsf_header_s*>(frame.data()), &msg)) {
            return false;
        }
        EXPECT_EQ(msg.magic, MAVLINK_STX);
        EXPECT_EQ(msg.sysid, 1);
        EXPECT_EQ(msg.compid, 191);
        expectReparses();
        return true;
    }

    void expectReparses() {
        uint8_t wire[MAVLINK_MAX_PACKET_LEN];
        const uint16_t n = mavlink_msg_to_send_buffer(wire, &msg);
        mavlink_message_t rx{}, parsed{};
        mavlink_status_t rxStatus{}, status{};
        uint8_t result = MAVLINK_FRAMING_INCOMPLETE;
        for (uint16_t i = 0; i < n; ++i) {
            result = mavlink_frame_char_buffer(&rx, &rxStatus, wire[i], &parsed, &status);
        }
        EXPECT_EQ(result, MAVLINK_FRAMING_OK);
        EXPECT_EQ(parsed.msgid, msg.msgid);
    }

    CrsfToMavlink converter;
    mavlink_message_t msg{};
};

TEST_F(CrsfToMavlinkTest, GpsToGpsRawInt) {
    // lat -123456789, lon 1234567890, 36.0 km/h, 123.45 deg, 100 m, 9 satellites
    ASSERT_TRUE(convert(CRSF_FRAMETYPE_GPS, {0xF8, 0xA4, 0x32, 0xEB, 0x49, 0x96, 0x02, 0xD2, 0x01,
                                             0x68, 0x30, 0x39, 0x04, 0x4C, 0x09}));
    ASSERT_EQ(msg.msgid, MAVLINK_MSG_ID_GPS_RAW_INT);
    mavlink_gps_raw_int_t gps;
    mavlink_msg_gps_raw_int_decode(&msg, &gps);
    EXPECT_EQ(gps.lat, -123456789);
    EXPECT_EQ(gps.lon, 1234567890);
    EXPECT_EQ(gps.vel, 1000);  // cm/s
    EXPECT_EQ(gps.cog, 12345);
    EXPECT_EQ(gps.alt, 100000);  // mm
    EXPECT_EQ(gps.satellites_visible, 9);
    EXPECT_EQ(gps.fix_type, GPS_FIX_TYPE_3D_FIX);
    EXPECT_EQ(gps.eph, UINT16_MAX);
    EXPECT_EQ(gps.epv, UINT16_MAX);
    EXPECT_EQ(gps.time_usec, 0u);
}

TEST_F(CrsfToMavlinkTest, GpsLimits) {
    // altitude 0 (-1000 m), groundspeed 6553.5 km/h, 3 satellites
    ASSERT_TRUE(convert(CRSF_FRAMETYPE_GPS,
                        {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x8C, 0x9F, 0x00, 0x00, 0x03}));
    mavlink_gps_raw_int_t gps;
    mavlink_msg_gps_raw_int_decode(&msg, &gps);
    EXPECT_EQ(gps.alt, -1000000);
    EXPECT_EQ(gps.vel, 65534);
    EXPECT_EQ(gps.cog, 35999);
    EXPECT_EQ(gps.fix_type, GPS_FIX_TYPE_NO_FIX);
}

TEST_F(CrsfToMavlinkTest, BatteryToBatteryStatus) {
    // 16.8 V, 12.3 A, 74565 mAh used, 77 %
    ASSERT_TRUE(
        convert(CRSF_FRAMETYPE_BATTERY_SENSOR, {0x00, 0xA8, 0x00, 0x7B, 0x01, 0x23, 0x45, 77}));
    ASSERT_EQ(msg.msgid, MAVLINK_MSG_ID_BATTERY_STATUS);
    mavlink_battery_status_t b;
    mavlink_msg_battery_status_decode(&msg, &b);
    EXPECT_EQ(b.voltages[0], 16800);
    for (size_t i = 1; i < 10; ++i) EXPECT_EQ(b.voltages[i], UINT16_MAX) << i;
    EXPECT_EQ(b.current_battery, 1230);
    EXPECT_EQ(b.current_consumed, 74565);
    EXPECT_EQ(b.energy_consumed, -1);
    EXPECT_EQ(b.battery_remaining, 77);
    EXPECT_EQ(b.temperature, INT16_MAX);
    EXPECT_EQ(b.id, 0);
}

TEST_F(CrsfToMavlinkTest, BatteryLimits) {
    // 100.0 V (spills into the second cell), 6553.5 A, 16777215 mAh, 200 %
    ASSERT_TRUE(
        convert(CRSF_FRAMETYPE_BATTERY_SENSOR, {0x03, 0xE8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 200}));
    mavlink_battery_status_t b;
    mavlink_msg_battery_status_decode(&msg, &b);
    EXPECT_EQ(b.voltages[0], 65534);
    EXPECT_EQ(b.voltages[1], 100000 - 65534);
    EXPECT_EQ(b.voltages[2], UINT16_MAX);
    EXPECT_EQ(b.current_battery, INT16_MAX);
    EXPECT_EQ(b.current_consumed, 16777215);
    EXPECT_EQ(b.battery_remaining, 100);
}

TEST_F(CrsfToMavlinkTest, AttitudeToAttitude) {
    // pitch 1.2345, roll -0.5, yaw 3.1416 rad, big-endian
    ASSERT_TRUE(convert(CRSF_FRAMETYPE_ATTITUDE, {0x30, 0x39, 0xEC, 0x78, 0x7A, 0xB8}));
    ASSERT_EQ(msg.msgid, MAVLINK_MSG_ID_ATTITUDE);
    mavlink_attitude_t a;
    mavlink_msg_attitude_decode(&msg, &a);
    EXPECT_FLOAT_EQ(a.pitch, 1.2345f);
    EXPECT_FLOAT_EQ(a.roll, -0.5f);
    EXPECT_FLOAT_EQ(a.yaw, 3.1416f);
    EXPECT_EQ(a.rollspeed, 0.0f);
    EXPECT_EQ(a.time_boot_ms, 0u);
}

std::string statusText(const mavlink_message_t& msg, uint8_t* severity) {
    mavlink_statustext_t t;
    mavlink_msg_statustext_decode(&msg, &t);
    *severity = t.severity;
    return std::string(t.text, strnlen(t.text, sizeof t.text));
}

TEST_F(CrsfToMavlinkTest, FlightModeToStatusTextOnChange) {
    uint8_t severity = 0;
    ASSERT_TRUE(convert(CRSF_FRAMETYPE_FLIGHT_MODE, {'A', 'C', 'R', 'O', 0}));
    ASSERT_EQ(msg.msgid, MAVLINK_MSG_ID_STATUSTEXT);
    EXPECT_EQ(statusText(msg, &severity), "Flight mode: ACRO");
    EXPECT_EQ(severity, MAV_SEVERITY_INFO);

    EXPECT_FALSE(convert(CRSF_FRAMETYPE_FLIGHT_MODE, {'A', 'C', 'R', 'O', 0}));  // repeat
    ASSERT_TRUE(convert(CRSF_FRAMETYPE_FLIGHT_MODE, {'!', 'F', 'S', 0x01, 0, 'X'}));
    EXPECT_EQ(statusText(msg, &severity), "Flight mode: !FS?");
    ASSERT_TRUE(convert(CRSF_FRAMETYPE_FLIGHT_MODE, {'A', 'C', 'R', 'O'}));  // no NUL
    EXPECT_EQ(statusText(msg, &severity), "Flight mode: ACRO");
    EXPECT_FALSE(convert(CRSF_FRAMETYPE_FLIGHT_MODE, {0}));  // no text
}

TEST_F(CrsfToMavlinkTest, LongFlightModeIsCut) {
    ASSERT_TRUE(convert(CRSF_FRAMETYPE_FLIGHT_MODE, Bytes(60, 'M')));
    uint8_t severity = 0;
    EXPECT_EQ(statusText(msg, &severity), "Flight mode: " + std::string(37, 'M'));
}

TEST_F(CrsfToMavlinkTest, LinkStatisticsToRadioStatus) {
    // uplink -60/-70 dBm, LQ 95, SNR 10, antenna 0, RF mode 4, power 3; downlink -80 dBm,
    // LQ 100, SNR -5
    ASSERT_TRUE(convert(CRSF_FRAMETYPE_LINK_STATISTICS, {60, 70, 95, 10, 0, 4, 3, 80, 100, 0xFB}));
    ASSERT_EQ(msg.msgid, MAVLINK_MSG_ID_RADIO_STATUS);
    mavlink_radio_status_t r;
    mavlink_msg_radio_status_decode(&msg, &r);
    EXPECT_EQ(r.rssi, 127);     // (-60 + 127) * 1.9
    EXPECT_EQ(r.remrssi, 89);   // (-80 + 127) * 1.9
    EXPECT_EQ(r.noise, 108);    // -70 dBm
    EXPECT_EQ(r.remnoise, 98);  // -75 dBm
    EXPECT_EQ(r.txbuf, 100);
    EXPECT_EQ(r.rxerrors, 5);
    EXPECT_EQ(r.fixed, 0);

    // second antenna active; levels beyond the scale clamp
    ASSERT_TRUE(convert(CRSF_FRAMETYPE_LINK_STATISTICS, {60, 130, 100, 0, 1, 4, 3, 0, 0, 0x80}));
    mavlink_msg_radio_status_decode(&msg, &r);
    EXPECT_EQ(r.rssi, 0);
    EXPECT_EQ(r.remrssi, 241);   // 0 dBm
    EXPECT_EQ(r.remnoise, 254);  // 0 dBm - (-128 dB)
    EXPECT_EQ(r.rxerrors, 0);
}

TEST_F(CrsfToMavlinkTest, OwnSequenceCounterLeavesChannelStatusAlone) {
    const uint8_t globalSeq = mavlink_get_channel_status(MAVLINK_COMM_0)->current_tx_seq;
    ASSERT_TRUE(convert(CRSF_FRAMETYPE_ATTITUDE, {0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(msg.seq, 0);
    ASSERT_TRUE(convert(CRSF_FRAMETYPE_LINK_STATISTICS, Bytes(10, 0)));
    EXPECT_EQ(msg.seq, 1);
    EXPECT_EQ(mavlink_get_channel_status(MAVLINK_COMM_0)->current_tx_seq, globalSeq);

    CrsfToMavlink custom(7, 42);
    const Bytes frame = frameBytes(0xC8, CRSF_FRAMETYPE_ATTITUDE, Bytes(6, 0));
    ASSERT_TRUE(custom.process(reinterpret_cast<const crsf_header_s*>(frame.data()), &msg));
    EXPECT_EQ(msg.sysid, 7);
    EXPECT_EQ(msg.compid, 42);
    EXPECT_EQ(msg.seq, 0);
}

TEST_F(CrsfToMavlinkTest, UnconvertedFramesLeaveMessageAlone) {
    struct Case {
        uint8_t type;
        Bytes payload;
    };
    const Case cases[] = {
        {CRSF_FRAMETYPE_RC_CHANNELS_PACKED, Bytes(22, 0)},
        {CRSF_FRAMETYPE_HEARTBEAT, {0x00, 0xC8}},
        {CRSF_FRAMETYPE_VARIO, {0x00, 0x10}},
        {CRSF_FRAMETYPE_GPS, Bytes(14, 0)},  // one byte short
        {CRSF_FRAMETYPE_BATTERY_SENSOR, Bytes(7, 0)},
        {CRSF_FRAMETYPE_ATTITUDE, Bytes(5, 0)},
        {CRSF_FRAMETYPE_LINK_STATISTICS, Bytes(9, 0)},
        {CRSF_FRAMETYPE_FLIGHT_MODE, {}},
    };
    for (const Case& c : cases) {
        const Bytes frame = frameBytes(0xC8, c.type, c.payload);
        mavlink_message_t untouched;
        std::memset(&untouched, 0x5A, sizeof untouched);
        mavlink_message_t out = untouched;
        EXPECT_FALSE(converter.process(reinterpret_cast<const crsf_header_s*>(frame.data()), &out))
            << "type " << int(c.type);
        EXPECT_EQ(std::memcmp(&out, &untouched, sizeof out), 0) << "type " << int(c.type);
    }
    const Bytes frame = frameBytes(0xC8, CRSF_FRAMETYPE_ATTITUDE, Bytes(6, 0));
    EXPECT_FALSE(converter.process(nullptr, &msg));
    EXPECT_FALSE(converter.process(reinterpret_cast<const crsf_header_s*>(frame.data()), nullptr));
}

}  // namespace
