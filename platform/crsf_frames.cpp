// The CRSF frames we send: RC channels packed (0x16) from an RC_CHANNELS_OVERRIDE, and the
// heartbeat (0x0B).
#include <cstddef>
#include <cstring>

#include "common/crsf.h"
#include "common/logger.h"

namespace {

constexpr unsigned kBitsPerChannel = 11;
constexpr uint16_t kChannelMask = (1u << kBitsPerChannel) - 1;
constexpr uint8_t kChannelsFrameSize = 1 + CRSF_CHANNELS_PAYLOAD_SIZE + 1;  // type, crc
constexpr uint8_t kHeartbeatFrameSize = 1 + 2 + 1;

// chan9_raw and up also use UINT16_MAX - 1 for "release".
bool overridesNothing(uint16_t us, size_t channelIndex) {
    return us == 0 || us == UINT16_MAX || (channelIndex >= 8 && us == UINT16_MAX - 1);
}

// The bytes the crc covers: from the type on (the frame's object representation).
template <typename Frame>
const uint8_t* typeAndPayload(const Frame* frame) {
    return reinterpret_cast<const uint8_t*>(frame) + offsetof(Frame, type);
}

}  // namespace

uint16_t crsf_us_to_ticks(uint16_t us) {
    const long scaled = (static_cast<long>(us) - 1500) * 8;
    long offset = scaled / 5;
    if (scaled % 5 != 0 && scaled < 0) --offset;  // floor, not truncation towards zero
    const long ticks = CRSF_CHANNEL_VALUE_MID + offset;
    if (ticks < 0) return 0;
    if (ticks > CRSF_CHANNEL_VALUE_LIMIT) return CRSF_CHANNEL_VALUE_LIMIT;
    return static_cast<uint16_t>(ticks);
}

void crsf_pack_channels(const uint16_t (&ticks)[CRSF_CHANNEL_COUNT],
                        uint8_t (&payload)[CRSF_CHANNELS_PAYLOAD_SIZE]) {
    std::memset(payload, 0, sizeof payload);
    size_t bit = 0;
    for (uint16_t value : ticks) {
        const uint32_t field = value & kChannelMask;
        for (unsigned i = 0; i < kBitsPerChannel; ++i, ++bit) {
            if (field & (1u << i)) payload[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
        }
    }
}

void crsf_unpack_channels(const uint8_t (&payload)[CRSF_CHANNELS_PAYLOAD_SIZE],
                          uint16_t (&ticks)[CRSF_CHANNEL_COUNT]) {
    size_t bit = 0;
    for (uint16_t& value : ticks) {
        value = 0;
        for (unsigned i = 0; i < kBitsPerChannel; ++i, ++bit) {
            if (payload[bit / 8] & (1u << (bit % 8))) value |= static_cast<uint16_t>(1u << i);
        }
    }
}

void mavlink_channels_to_crsf_channels(const mavlink_rc_channels_override_t& rc,
                                       crsf_channels_t_frame_s* frame, uint8_t address) {
    if (frame == nullptr) {
        yovapp::Logger::log(yovapp::level::error, "CRSF channel frame: no frame to fill");
        return;
    }
    const uint16_t us[CRSF_CHANNEL_COUNT] = {
        rc.chan1_raw,  rc.chan2_raw,  rc.chan3_raw,  rc.chan4_raw,  rc.chan5_raw,  rc.chan6_raw,
        rc.chan7_raw,  rc.chan8_raw,  rc.chan9_raw,  rc.chan10_raw, rc.chan11_raw, rc.chan12_raw,
        rc.chan13_raw, rc.chan14_raw, rc.chan15_raw, rc.chan16_raw};
    uint16_t ticks[CRSF_CHANNEL_COUNT];
    for (size_t i = 0; i < CRSF_CHANNEL_COUNT; ++i) {
        ticks[i] = overridesNothing(us[i], i) ? CRSF_CHANNEL_VALUE_MID : crsf_us_to_ticks(us[i]);
    }
    frame->device_addr = address;
    frame->frame_size = kChannelsFrameSize;
    frame->type = CRSF_FRAMETYPE_RC_CHANNELS_PACKED;
    crsf_pack_channels(ticks, frame->payload);
    frame->crc = crsf_crc8(typeAndPayload(frame), 1 + CRSF_CHANNELS_PAYLOAD_SIZE);
}

void make_crsf_heartbeat(crsf_heartbeat_t_frame_s* frame, uint8_t address) {
    if (frame == nullptr) {
        yovapp::Logger::log(yovapp::level::error, "CRSF heartbeat: no frame to fill");
        return;
    }
    frame->device_addr = address;
    frame->frame_size = kHeartbeatFrameSize;
    frame->type = CRSF_FRAMETYPE_HEARTBEAT;
    frame->origin_address[0] = 0;  // big-endian int16 of a one-byte address
    frame->origin_address[1] = address;
    frame->crc = crsf_crc8(typeAndPayload(frame), 1 + sizeof frame->origin_address);
}
