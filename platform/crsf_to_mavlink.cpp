// CRSF telemetry frames to standard MAVLink 2 messages; common/crsf.h documents each mapping.
// CRSF payload fields are big-endian.
#include <algorithm>
#include <cstring>

#include "common/crsf.h"
#include "common/logger.h"

namespace {

constexpr size_t kGpsPayload = 15;
constexpr size_t kBatteryPayload = 8;
constexpr size_t kAttitudePayload = 6;
constexpr size_t kLinkStatisticsPayload = 10;
constexpr size_t kFlightModePayloadMin = 1;
constexpr char kFlightModePrefix[] = "Flight mode: ";
constexpr uint16_t kUnknown16 = UINT16_MAX;
constexpr uint16_t kCellMax = UINT16_MAX - 1;  // BATTERY_STATUS: larger voltages spill over
constexpr size_t kCells = 10;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
int16_t be16s(const uint8_t* p) { return static_cast<int16_t>(be16(p)); }
uint32_t be24(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}
int32_t be32s(const uint8_t* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 24 | be24(p + 1));
}

bool longEnough(uint8_t type, size_t length, size_t needed) {
    if (length >= needed) return true;
    yovapp::Logger::log(
        yovapp::level::warning, "CRSF frame type 0x%02X: payload of %u bytes, %u needed",
        static_cast<unsigned>(type), static_cast<unsigned>(length), static_cast<unsigned>(needed));
    return false;
}

// SiK radio scale of RADIO_STATUS levels: (dBm + 127) x 1.9, 0..254.
uint8_t sikLevel(int dbm) {
    return static_cast<uint8_t>(std::clamp((dbm + 127) * 19 / 10, 0, 254));
}

}  // namespace

CrsfToMavlink::CrsfToMavlink(uint8_t systemId, uint8_t componentId)
    : systemId_(systemId), componentId_(componentId) {}

bool CrsfToMavlink::process(const crsf_header_s* frame, mavlink_message_t* out) {
    if (frame == nullptr || out == nullptr) return false;
    if (frame->frame_size < CRSF_FRAME_LENGTH_MIN || frame->frame_size > CRSF_FRAME_LENGTH_MAX) {
        yovapp::Logger::log(yovapp::level::warning, "CRSF frame with bad frame size %u",
                            static_cast<unsigned>(frame->frame_size));
        return false;
    }
    const size_t length = static_cast<size_t>(frame->frame_size) - 2;  // less type and crc
    const uint8_t* payload = frame->data;
    switch (frame->type) {
        case CRSF_FRAMETYPE_GPS:
            return longEnough(frame->type, length, kGpsPayload) && gps(payload, length, out);
        case CRSF_FRAMETYPE_BATTERY_SENSOR:
            return longEnough(frame->type, length, kBatteryPayload) &&
                   battery(payload, length, out);
        case CRSF_FRAMETYPE_ATTITUDE:
            return longEnough(frame->type, length, kAttitudePayload) &&
                   attitude(payload, length, out);
        case CRSF_FRAMETYPE_FLIGHT_MODE:
            return longEnough(frame->type, length, kFlightModePayloadMin) &&
                   flightMode(payload, length, out);
        case CRSF_FRAMETYPE_LINK_STATISTICS:
            return longEnough(frame->type, length, kLinkStatisticsPayload) &&
                   linkStatistics(payload, length, out);
        default:
            return false;
    }
}

bool CrsfToMavlink::gps(const uint8_t* p, size_t, mavlink_message_t* out) {
    const int32_t lat = be32s(p);
    const int32_t lon = be32s(p + 4);
    const uint32_t groundspeed = be16(p + 8);  // km/h x 10
    const uint16_t heading = be16(p + 10);     // deg x 100
    const int32_t altitude = be16(p + 12);     // m + 1000
    const uint8_t satellites = p[14];
    const auto vel = static_cast<uint16_t>(std::min<uint32_t>((groundspeed * 25 + 4) / 9, 65534));
    const uint8_t fix = satellites >= 4 ? GPS_FIX_TYPE_3D_FIX : GPS_FIX_TYPE_NO_FIX;
    mavlink_msg_gps_raw_int_pack_status(systemId_, componentId_, &status_, out, 0, fix, lat, lon,
                                        (altitude - 1000) * 1000, kUnknown16, kUnknown16, vel,
                                        heading, satellites, 0, 0, 0, 0, 0, 0);
    return true;
}

bool CrsfToMavlink::battery(const uint8_t* p, size_t, mavlink_message_t* out) {
    uint32_t millivolts = be16(p) * 100u;
    const uint32_t centiamps = be16(p + 2) * 10u;
    const uint32_t capacity = be24(p + 4);
    const uint8_t remaining = std::min<uint8_t>(p[7], 100);

    uint16_t voltages[kCells];
    std::fill(std::begin(voltages), std::end(voltages), kUnknown16);
    size_t cell = 0;
    for (; millivolts > kCellMax && cell + 1 < kCells; ++cell) {
        voltages[cell] = kCellMax;
        millivolts -= kCellMax;
    }
    voltages[cell] = static_cast<uint16_t>(std::min<uint32_t>(millivolts, kCellMax));
    const uint16_t voltagesExt[4] = {0, 0, 0, 0};

    mavlink_msg_battery_status_pack_status(
        systemId_, componentId_, &status_, out, 0, MAV_BATTERY_FUNCTION_UNKNOWN,
        MAV_BATTERY_TYPE_UNKNOWN, INT16_MAX, voltages,
        static_cast<int16_t>(std::min<uint32_t>(centiamps, INT16_MAX)),
        static_cast<int32_t>(capacity), -1, static_cast<int8_t>(remaining), 0,
        MAV_BATTERY_CHARGE_STATE_UNDEFINED, voltagesExt, 0, 0);
    return true;
}

bool CrsfToMavlink::attitude(const uint8_t* p, size_t, mavlink_message_t* out) {
    constexpr float kScale = 10000.0f;  // rad x 10000
    const float pitch = static_cast<float>(be16s(p)) / kScale;
    const float roll = static_cast<float>(be16s(p + 2)) / kScale;
    const float yaw = static_cast<float>(be16s(p + 4)) / kScale;
    mavlink_msg_attitude_pack_status(systemId_, componentId_, &status_, out, 0, roll, pitch, yaw,
                                     0.0f, 0.0f, 0.0f);
    return true;
}

bool CrsfToMavlink::flightMode(const uint8_t* p, size_t length, mavlink_message_t* out) {
    char text[sizeof lastFlightMode_] = {};
    constexpr size_t kPrefixLength = sizeof kFlightModePrefix - 1;
    std::memcpy(text, kFlightModePrefix, kPrefixLength);
    size_t n = kPrefixLength;
    for (size_t i = 0; i < length && p[i] != 0 && n < MAVLINK_MSG_STATUSTEXT_FIELD_TEXT_LEN; ++i) {
        text[n++] = (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '?';
    }
    if (n == kPrefixLength) return false;  // no mode text
    if (std::strcmp(text, lastFlightMode_) == 0) return false;
    std::memcpy(lastFlightMode_, text, sizeof text);
    mavlink_msg_statustext_pack_status(systemId_, componentId_, &status_, out, MAV_SEVERITY_INFO,
                                       text, 0, 0);
    return true;
}

bool CrsfToMavlink::linkStatistics(const uint8_t* p, size_t, mavlink_message_t* out) {
    const uint8_t activeAntenna = p[4];
    const int uplinkDbm = -static_cast<int>(activeAntenna != 0 ? p[1] : p[0]);
    const uint8_t uplinkLq = p[2];
    const int uplinkSnr = static_cast<int8_t>(p[3]);
    const int downlinkDbm = -static_cast<int>(p[7]);
    const int downlinkSnr = static_cast<int8_t>(p[9]);
    const auto rxerrors = static_cast<uint16_t>(uplinkLq >= 100 ? 0 : 100 - uplinkLq);
    mavlink_msg_radio_status_pack_status(
        systemId_, componentId_, &status_, out, sikLevel(uplinkDbm), sikLevel(downlinkDbm), 100,
        sikLevel(uplinkDbm - uplinkSnr), sikLevel(downlinkDbm - downlinkSnr), rxerrors, 0);
    return true;
}
