// CRSF (Crossfire serial protocol, TBS "CRSF Protocol" Rev 07): frame layout, CRC-8, the
// byte-stream parser, the RC channel and heartbeat frames we send, and the conversion of
// CRSF telemetry frames into standard MAVLink 2 messages. the README describes the same.
//
// Frame on the wire: [address][frame_size][type][payload ...][crc]
//   address     the device the frame is for (crsf_addr_e); 0xC8 doubles as the sync byte
//   frame_size  bytes that follow it: type + payload + crc, 2..62 (a frame is 4..64 bytes)
//   crc         CRC-8/DVB-S2 (polynomial 0xD5, initial value 0, no reflection) over type and
//               payload
// Multi-byte payload fields are big-endian, except the packed RC channels (little-endian
// bit order, below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/mavlink.h"

// Device addresses (Rev 07, "Device addresses").
enum crsf_addr_e : uint8_t {
    CRSF_ADDRESS_BROADCAST = 0x00,
    CRSF_ADDRESS_USB = 0x10,
    CRSF_ADDRESS_BLUETOOTH = 0x12,
    CRSF_ADDRESS_TBS_CORE_PNP_PRO = 0x80,
    CRSF_ADDRESS_RESERVED1 = 0x8A,
    CRSF_ADDRESS_CURRENT_SENSOR = 0xC0,
    CRSF_ADDRESS_GPS = 0xC2,
    CRSF_ADDRESS_TBS_BLACKBOX = 0xC4,
    CRSF_ADDRESS_FLIGHT_CONTROLLER = 0xC8,
    CRSF_ADDRESS_RESERVED2 = 0xCA,
    CRSF_ADDRESS_RACE_TAG = 0xCC,
    CRSF_ADDRESS_RADIO_TRANSMITTER = 0xEA,
    CRSF_ADDRESS_CRSF_RECEIVER = 0xEC,
    CRSF_ADDRESS_CRSF_TRANSMITTER = 0xEE,
};

// Frame types (Rev 07, "Frame Types").
enum crsf_frame_type_e : uint8_t {
    CRSF_FRAMETYPE_GPS = 0x02,
    CRSF_FRAMETYPE_VARIO = 0x07,
    CRSF_FRAMETYPE_BATTERY_SENSOR = 0x08,
    CRSF_FRAMETYPE_BARO_ALTITUDE = 0x09,
    CRSF_FRAMETYPE_HEARTBEAT = 0x0B,
    CRSF_FRAMETYPE_VIDEO_TRANSMITTER = 0x0F,
    CRSF_FRAMETYPE_LINK_STATISTICS = 0x14,
    CRSF_FRAMETYPE_RC_CHANNELS_PACKED = 0x16,
    CRSF_FRAMETYPE_ATTITUDE = 0x1E,
    CRSF_FRAMETYPE_FLIGHT_MODE = 0x21,
    CRSF_FRAMETYPE_DEVICE_PING = 0x28,
    CRSF_FRAMETYPE_DEVICE_INFO = 0x29,
    CRSF_FRAMETYPE_PARAMETER_SETTINGS_ENTRY = 0x2B,
    CRSF_FRAMETYPE_PARAMETER_READ = 0x2C,
    CRSF_FRAMETYPE_PARAMETER_WRITE = 0x2D,
    CRSF_FRAMETYPE_COMMAND = 0x32,
    CRSF_FRAMETYPE_KISS_REQ = 0x78,
    CRSF_FRAMETYPE_KISS_RESP = 0x79,
    CRSF_FRAMETYPE_MSP_REQ = 0x7A,
    CRSF_FRAMETYPE_MSP_RESP = 0x7B,
    CRSF_FRAMETYPE_MSP_WRITE = 0x7C,
};

constexpr size_t CRSF_FRAME_SIZE_MAX = 64;     // whole frame, address to crc
constexpr uint8_t CRSF_FRAME_LENGTH_MIN = 2;   // frame_size of an empty payload
constexpr uint8_t CRSF_FRAME_LENGTH_MAX = 62;  // frame_size of a 64-byte frame
constexpr size_t CRSF_PAYLOAD_SIZE_MAX = 60;
constexpr size_t CRSF_CHANNEL_COUNT = 16;
constexpr size_t CRSF_CHANNELS_PAYLOAD_SIZE = 22;  // 16 channels x 11 bits

// RC channel values in CRSF ticks (11 bits): 172 = 988 us, 992 = 1500 us, 1811 = 2012 us.
constexpr uint16_t CRSF_CHANNEL_VALUE_MIN = 172;
constexpr uint16_t CRSF_CHANNEL_VALUE_MID = 992;
constexpr uint16_t CRSF_CHANNEL_VALUE_MAX = 1811;
constexpr uint16_t CRSF_CHANNEL_VALUE_LIMIT = 2047;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"  // the flexible array member `data`
// Any frame, as the parser hands it over: `data` holds frame_size - 1 bytes (payload, crc).
struct __attribute__((packed)) crsf_header_s {
    uint8_t device_addr;
    uint8_t frame_size;  // type + payload + crc
    uint8_t type;        // crsf_frame_type_e
    uint8_t data[];
};
#pragma GCC diagnostic pop
static_assert(sizeof(crsf_header_s) == 3, "CRSF header is address, size, type");

// RC_CHANNELS_PACKED (0x16): 16 channels of 11 bits, channel 1 in the lowest bits of
// payload[0], each next channel in the next higher bits (little-endian bit packing).
struct __attribute__((packed)) crsf_channels_t_frame_s {
    uint8_t device_addr;
    uint8_t frame_size;  // 24
    uint8_t type;        // CRSF_FRAMETYPE_RC_CHANNELS_PACKED
    uint8_t payload[CRSF_CHANNELS_PAYLOAD_SIZE];
    uint8_t crc;
};
static_assert(sizeof(crsf_channels_t_frame_s) == 26, "CRSF channel frame is 26 bytes");

// HEARTBEAT (0x0B): the sender's device address as a big-endian int16.
struct __attribute__((packed)) crsf_heartbeat_t_frame_s {
    uint8_t device_addr;
    uint8_t frame_size;         // 4
    uint8_t type;               // CRSF_FRAMETYPE_HEARTBEAT
    uint8_t origin_address[2];  // big-endian int16
    uint8_t crc;
};
static_assert(sizeof(crsf_heartbeat_t_frame_s) == 6, "CRSF heartbeat frame is 6 bytes");

// CRC-8/DVB-S2 (polynomial 0xD5) of `length` bytes; "123456789" gives 0xBC.
uint8_t crsf_crc8(const uint8_t* data, size_t length);

// True for the device addresses of crsf_addr_e: the bytes on which a frame may start.
bool crsf_is_device_address(uint8_t byte);

// Microseconds to CRSF ticks: 992 + floor((us - 1500) * 8 / 5), clamped to 0..2047
// (988 us -> 172, 1500 us -> 992, 2012 us -> 1811).
uint16_t crsf_us_to_ticks(uint16_t us);

// Packs 16 channel values (ticks, only the low 11 bits used) into the 22-byte payload, and
// back.
void crsf_pack_channels(const uint16_t (&ticks)[CRSF_CHANNEL_COUNT],
                        uint8_t (&payload)[CRSF_CHANNELS_PAYLOAD_SIZE]);
void crsf_unpack_channels(const uint8_t (&payload)[CRSF_CHANNELS_PAYLOAD_SIZE],
                          uint16_t (&ticks)[CRSF_CHANNEL_COUNT]);

// Fills `frame` completely (crc included) from an RC_CHANNELS_OVERRIDE: address, 24, 0x16,
// CRSF channel n from chanN_raw (n = 1..16; chan17_raw and chan18_raw have no place) through
// crsf_us_to_ticks. A field that overrides nothing (chan1-8: 0 release or UINT16_MAX ignore;
// chan9-16: 0 or UINT16_MAX ignore, UINT16_MAX - 1 release) becomes the centre, 992 ticks
// (1500 us): CRSF has no "no value". A null `frame` is logged and left alone.
void mavlink_channels_to_crsf_channels(const mavlink_rc_channels_override_t& rc,
                                       crsf_channels_t_frame_s* frame, uint8_t address);

// Fills `frame` completely: device_addr `address`, 4, 0x0B, origin `address`, crc.
void make_crsf_heartbeat(crsf_heartbeat_t_frame_s* frame, uint8_t address);

// The CRSF address of each value of the parameter "crsfMode": the address our frames carry
// (first byte of channel and heartbeat frames, heartbeat origin).
//   0  0xC8  flight controller (also the CRSF sync byte; what a flight controller's CRSF
//            receiver port expects)
//   1  0xEC  CRSF receiver
//   2  0xEE  CRSF transmitter module
//   any other mode: logged, 0xC8
class CrsfSettings {
public:
    static uint8_t modeToCrsfAddr(int mode);
};

// Byte-stream parser: finds CRSF frames in bytes that arrive in chunks of any size.
// A frame starts on a device address byte (crsf_is_device_address) followed by a frame_size
// of 2..62; it is complete when frame_size + 2 bytes are in, and it is handed over only when
// its crc matches. A byte that cannot start a frame, a bad frame_size or a bad crc drops one
// byte, and the search starts again at the next one, so frames after garbage are found
// again. One frame may span chunks; one chunk may hold several frames.
// Not thread-safe: one reader thread calls parse.
class CrsfParser {
public:
    // Called once per valid frame, on the thread of parse, with a pointer into the parser's
    // buffer that is valid only during the call. The callback must not call parse. An
    // exception it throws is logged and swallowed.
    using OnReadyCallback = std::function<void(const crsf_header_s*)>;

    void setOnReadyCallback(OnReadyCallback callback);
    // Takes `length` bytes of the stream; null `data` is taken as no bytes.
    void parse(const uint8_t* data, size_t length);

    uint64_t frameCount() const { return frames_; }        // frames handed over
    uint64_t crcErrorCount() const { return crcErrors_; }  // complete candidates with bad crc

private:
    void extractFrames();
    void deliver(const crsf_header_s* frame);
    void drop(size_t count);

    OnReadyCallback onReady_;
    uint8_t buffer_[CRSF_FRAME_SIZE_MAX] = {};
    size_t used_ = 0;
    uint64_t frames_ = 0;
    uint64_t crcErrors_ = 0;
};

// CRSF telemetry frame to a standard MAVLink 2 message from system 1, component 191 (by
// default), on a sequence counter and status of its own (the library's channel statics are
// not touched). process returns true and fills `out` for:
//
//   GPS (0x02) -> GPS_RAW_INT: payload int32 lat, int32 lon (deg x 1e7), uint16 groundspeed
//     (km/h x 10), uint16 heading (deg x 100), uint16 altitude (m + 1000), uint8 satellites.
//     lat, lon as they are; alt mm = (altitude - 1000) x 1000; vel cm/s = groundspeed x 25 / 9
//     (rounded, at most 65534); cog = heading; satellites_visible = satellites; fix_type
//     GPS_FIX_TYPE_3D_FIX with 4 or more satellites, else GPS_FIX_TYPE_NO_FIX; eph, epv
//     UINT16_MAX (unknown); time_usec and the extension fields 0.
//   BATTERY_SENSOR (0x08) -> BATTERY_STATUS: uint16 voltage (V x 10), uint16 current
//     (A x 10), uint24 capacity used (mAh), uint8 remaining (%). id 0, function and type
//     unknown (0), temperature INT16_MAX; voltages[0] = voltage x 100 mV (above 65534 mV the
//     rest spills into voltages[1]), other cells UINT16_MAX; current_battery = current x 10 cA
//     (at most 32767); current_consumed = capacity; energy_consumed -1; battery_remaining =
//     remaining (at most 100); time_remaining, charge_state, voltages_ext, mode, fault 0.
//     (BATTERY_STATUS rather than SYS_STATUS: the flight controller's own SYS_STATUS carries
//     sensor health that CRSF does not have.)
//   ATTITUDE (0x1E) -> ATTITUDE: int16 pitch, roll, yaw (rad x 10000); roll, pitch, yaw in rad,
//     rates 0, time_boot_ms 0 (CRSF carries no time).
//   FLIGHT_MODE (0x21) -> STATUSTEXT, severity MAV_SEVERITY_INFO, "Flight mode: <text>" cut
//     to 50 characters; <text> is the payload up to its first NUL (or all of it), bytes
//     outside printable ASCII as '?'. Only when the text differs from the last one converted
//     (the flight controller repeats it all the time); a repeat returns false.
//   LINK_STATISTICS (0x14) -> RADIO_STATUS: uint8 uplink RSSI antenna 1 and 2 (-dBm), uint8
//     uplink LQ (%), int8 uplink SNR (dB), uint8 active antenna, uint8 RF mode, uint8 uplink
//     TX power, uint8 downlink RSSI (-dBm), uint8 downlink LQ (%), int8 downlink SNR (dB).
//     Levels use the SiK radio scale, value = (dBm + 127) x 19 / 10 clamped to 0..254:
//     rssi = uplink RSSI of the active antenna (1 when active antenna is non-zero, else 0),
//     remrssi = downlink RSSI, noise = uplink RSSI - uplink SNR, remnoise = downlink RSSI -
//     downlink SNR (the noise floor); txbuf 100 (no flow control); rxerrors = 100 - uplink
//     LQ (lost packets per hundred, at least 0), fixed 0.
//
// Any other type, a null argument, or a payload shorter than its type needs (logged) gives
// false and leaves `out` as it was. Not thread-safe: one reader thread calls process.
class CrsfToMavlink {
public:
    explicit CrsfToMavlink(uint8_t systemId = 1, uint8_t componentId = 191);

    bool process(const crsf_header_s* frame, mavlink_message_t* out);

private:
    bool gps(const uint8_t* payload, size_t length, mavlink_message_t* out);
    bool battery(const uint8_t* payload, size_t length, mavlink_message_t* out);
    bool attitude(const uint8_t* payload, size_t length, mavlink_message_t* out);
    bool flightMode(const uint8_t* payload, size_t length, mavlink_message_t* out);
    bool linkStatistics(const uint8_t* payload, size_t length, mavlink_message_t* out);

    uint8_t systemId_;
    uint8_t componentId_;
    mavlink_status_t status_{};  // own sequence counter; MAVLink 2, unsigned
    char lastFlightMode_[MAVLINK_MSG_STATUSTEXT_FIELD_TEXT_LEN + 1] = {};
};
