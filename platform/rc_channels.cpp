// Raw RC datagram (little-endian uint16 microseconds, channel 1 first) to RC_CHANNELS_OVERRIDE.
#include "common/rc_channels.h"

#include <algorithm>
#include <cstring>

int raw_channels_to_mavlink_rc_channels_override(const uint8_t* data, size_t length,
                                                 mavlink_rc_channels_override_t* out,
                                                 uint8_t target_system, uint8_t target_component) {
    if (out == nullptr) return 0;
    std::memset(out, 0, sizeof *out);
    out->target_system = target_system;
    out->target_component = target_component;
    if (data == nullptr || length < RAW_RC_SIZE_MIN) return 0;

    // Values into an array first: the record may be a packed struct (no member pointers).
    uint16_t us[RAW_RC_CHANNELS_MAX] = {};
    const size_t count = std::min(length / 2, RAW_RC_CHANNELS_MAX);
    for (size_t i = 0; i < count; ++i) {
        us[i] = static_cast<uint16_t>(data[2 * i] | data[2 * i + 1] << 8);
    }
    out->chan1_raw = us[0];
    out->chan2_raw = us[1];
    out->chan3_raw = us[2];
    out->chan4_raw = us[3];
    out->chan5_raw = us[4];
    out->chan6_raw = us[5];
    out->chan7_raw = us[6];
    out->chan8_raw = us[7];
    out->chan9_raw = us[8];
    out->chan10_raw = us[9];
    out->chan11_raw = us[10];
    out->chan12_raw = us[11];
    out->chan13_raw = us[12];
    out->chan14_raw = us[13];
    out->chan15_raw = us[14];
    out->chan16_raw = us[15];
    out->chan17_raw = us[16];
    out->chan18_raw = us[17];
    return static_cast<int>(count);
}
