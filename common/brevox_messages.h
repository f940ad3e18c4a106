// The link daemon's custom MAVLink dialect: message ids, checksum seeds (crc_extra), payload
// lengths and payload layouts, named as the generated library names its own messages.
//
// The ids, crc_extra values and payloads are part of the wire format. The three messages the
// daemon sends have fixed crc_extra values that are not the ones a message definition file
// derives from their names: a generated dialect must be patched to them (docs/mavlink.md,
// tests/system/brevox_dialect.py). The two messages the daemon only receives use the values
// derived by the standard crc_extra algorithm from tests/system/brevox.xml.
//
// Payloads are little-endian, packed, fields in wire order; none has extension fields, so the
// minimum length equals the length. MAVLink 2 senders trim trailing zero bytes (at least one
// byte stays); the parser zero-fills the record up to the length.
//
// Include "common/mavlink.h", which registers these messages with the generated library
// (mavlink_get_msg_entry); this header needs only the library's types.
#pragma once

#include <mavlink_types.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

// BREVOX_HEARTBEAT: sent by the daemon and received from the ground server.
#define MAVLINK_MSG_ID_BREVOX_HEARTBEAT 8004
#define MAVLINK_MSG_ID_BREVOX_HEARTBEAT_LEN 9
#define MAVLINK_MSG_ID_BREVOX_HEARTBEAT_MIN_LEN 9
#define MAVLINK_MSG_ID_BREVOX_HEARTBEAT_CRC 136  // fixed; the definition file derives 6

// BREVOX_BIND: sent.
#define MAVLINK_MSG_ID_BREVOX_BIND 8005
#define MAVLINK_MSG_ID_BREVOX_BIND_LEN 8
#define MAVLINK_MSG_ID_BREVOX_BIND_MIN_LEN 8
#define MAVLINK_MSG_ID_BREVOX_BIND_CRC 28  // fixed; the definition file derives 34

// BREVOX_GS_HP: received only. crc_extra derived from
// <message id="52004" name="BREVOX_GS_HP"><field type="uint8_t" name="hp"/></message>
#define MAVLINK_MSG_ID_BREVOX_GS_HP 52004
#define MAVLINK_MSG_ID_BREVOX_GS_HP_LEN 1
#define MAVLINK_MSG_ID_BREVOX_GS_HP_MIN_LEN 1
#define MAVLINK_MSG_ID_BREVOX_GS_HP_CRC 123

// BREVOX_YOV_AUTH_REQUEST: sent.
#define MAVLINK_MSG_ID_BREVOX_YOV_AUTH_REQUEST 52020
#define MAVLINK_MSG_ID_BREVOX_YOV_AUTH_REQUEST_LEN 16
#define MAVLINK_MSG_ID_BREVOX_YOV_AUTH_REQUEST_MIN_LEN 16
#define MAVLINK_MSG_ID_BREVOX_YOV_AUTH_REQUEST_CRC 18  // fixed; the definition file derives 51

// BREVOX_YOV_AUTH_RESPONSE: received only. crc_extra derived from
// <message id="52021" name="BREVOX_YOV_AUTH_RESPONSE">
//   <field type="uint8_t" name="resp_type"/></message>
#define MAVLINK_MSG_ID_BREVOX_YOV_AUTH_RESPONSE 52021
#define MAVLINK_MSG_ID_BREVOX_YOV_AUTH_RESPONSE_LEN 1
#define MAVLINK_MSG_ID_BREVOX_YOV_AUTH_RESPONSE_MIN_LEN 1
#define MAVLINK_MSG_ID_BREVOX_YOV_AUTH_RESPONSE_CRC 197

// BREVOX_YOV_AUTH_RESPONSE resp_type that asks for the authentication request again; any
// other value accepts the session.
#define BREVOX_AUTH_RESPONSE_RETRY 2

MAVPACKED(struct mavlink_brevox_heartbeat_t {
    uint64_t time;  // sender's wall-clock time, ms since the Unix epoch
    uint8_t kind;   // the daemon sends 2
});

MAVPACKED(struct mavlink_brevox_bind_t {
    uint64_t time;  // time of the last BREVOX_HEARTBEAT from the ground server, 0 if none
});

MAVPACKED(struct mavlink_brevox_gs_hp_t { uint8_t hp; });

MAVPACKED(struct mavlink_brevox_yov_auth_request_t {
    uint64_t imei;     // the modem's IMEI
    uint64_t version;  // firmware version: major * 65536 + minor * 256 + patch
});

MAVPACKED(struct mavlink_brevox_yov_auth_response_t {
    uint8_t resp_type;  // BREVOX_AUTH_RESPONSE_RETRY or accepted
});

static_assert(sizeof(mavlink_brevox_heartbeat_t) == MAVLINK_MSG_ID_BREVOX_HEARTBEAT_LEN);
static_assert(sizeof(mavlink_brevox_bind_t) == MAVLINK_MSG_ID_BREVOX_BIND_LEN);
static_assert(sizeof(mavlink_brevox_gs_hp_t) == MAVLINK_MSG_ID_BREVOX_GS_HP_LEN);
static_assert(sizeof(mavlink_brevox_yov_auth_request_t) ==
              MAVLINK_MSG_ID_BREVOX_YOV_AUTH_REQUEST_LEN);
static_assert(sizeof(mavlink_brevox_yov_auth_response_t) ==
              MAVLINK_MSG_ID_BREVOX_YOV_AUTH_RESPONSE_LEN);

namespace brevox {

// Message-entry table of the custom dialect in the generated library's format (id,
// crc_extra, minimum length, length, flags, target offsets), sorted by id.
inline constexpr mavlink_msg_entry_t kMessageEntries[] = {
    {MAVLINK_MSG_ID_BREVOX_HEARTBEAT, MAVLINK_MSG_ID_BREVOX_HEARTBEAT_CRC,
     MAVLINK_MSG_ID_BREVOX_HEARTBEAT_MIN_LEN, MAVLINK_MSG_ID_BREVOX_HEARTBEAT_LEN, 0, 0, 0},
    {MAVLINK_MSG_ID_BREVOX_BIND, MAVLINK_MSG_ID_BREVOX_BIND_CRC, MAVLINK_MSG_ID_BREVOX_BIND_MIN_LEN,
     MAVLINK_MSG_ID_BREVOX_BIND_LEN, 0, 0, 0},
    {MAVLINK_MSG_ID_BREVOX_GS_HP, MAVLINK_MSG_ID_BREVOX_GS_HP_CRC,
     MAVLINK_MSG_ID_BREVOX_GS_HP_MIN_LEN, MAVLINK_MSG_ID_BREVOX_GS_HP_LEN, 0, 0, 0},
    {MAVLINK_MSG_ID_BREVOX_YOV_AUTH_REQUEST, MAVLINK_MSG_ID_BREVOX_YOV_AUTH_REQUEST_CRC,
     MAVLINK_MSG_ID_BREVOX_YOV_AUTH_REQUEST_MIN_LEN, MAVLINK_MSG_ID_BREVOX_YOV_AUTH_REQUEST_LEN, 0,
     0, 0},
    {MAVLINK_MSG_ID_BREVOX_YOV_AUTH_RESPONSE, MAVLINK_MSG_ID_BREVOX_YOV_AUTH_RESPONSE_CRC,
     MAVLINK_MSG_ID_BREVOX_YOV_AUTH_RESPONSE_MIN_LEN, MAVLINK_MSG_ID_BREVOX_YOV_AUTH_RESPONSE_LEN,
     0, 0, 0},
};

// The entry of `msgid` in a table sorted by id, or nullptr.
constexpr const mavlink_msg_entry_t* findMsgEntry(const mavlink_msg_entry_t* table,
                                                  std::size_t count, uint32_t msgid) {
    std::size_t low = 0;
    std::size_t high = count;  // the entry, if any, lies in [low, high)
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (table[mid].msgid < msgid) {
            low = mid + 1;
        } else if (table[mid].msgid > msgid) {
            high = mid;
        } else {
            return &table[mid];
        }
    }
    return nullptr;
}

// True when the ids of `table` strictly increase (findMsgEntry needs it).
constexpr bool sortedById(const mavlink_msg_entry_t* table, std::size_t count) {
    for (std::size_t i = 1; i < count; ++i) {
        if (table[i - 1].msgid >= table[i].msgid) return false;
    }
    return true;
}

// True when no id of `ours` appears in the sorted table `other`.
constexpr bool sharesNoId(const mavlink_msg_entry_t* ours, std::size_t ourCount,
                          const mavlink_msg_entry_t* other, std::size_t otherCount) {
    for (std::size_t i = 0; i < ourCount; ++i) {
        if (findMsgEntry(other, otherCount, ours[i].msgid) != nullptr) return false;
    }
    return true;
}

static_assert(sortedById(kMessageEntries, std::size(kMessageEntries)),
              "kMessageEntries must be sorted by id");

}  // namespace brevox
