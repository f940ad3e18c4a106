// The raw RC datagram that viewers send (through the streamer's RC-override client to the
// daemon's "rc_override_proxy" port), and its conversion to RC_CHANNELS_OVERRIDE.
//
// Raw RC datagram: little-endian unsigned 16-bit channel values in microseconds, channel 1
// first, one after the other, no header:
//   offset 0: channel 1 (lo, hi), offset 2: channel 2, ..., offset 2(n-1): channel n
//   at least 10 channels (20 bytes), at most 18 (36 bytes); bytes after channel 18 and an odd
//   trailing byte are ignored.
// Values are passed on unchanged, so the RC_CHANNELS_OVERRIDE special values keep their
// meaning: channels 1-8: 0 releases the channel to the RC radio, 65535 leaves it unchanged;
// channels 9-18: 0 and 65535 leave it unchanged, 65534 releases it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/mavlink.h"

constexpr size_t RAW_RC_CHANNELS_MIN = 10;
constexpr size_t RAW_RC_CHANNELS_MAX = 18;
constexpr size_t RAW_RC_SIZE_MIN = 2 * RAW_RC_CHANNELS_MIN;  // 20 bytes
constexpr size_t RAW_RC_SIZE_MAX = 2 * RAW_RC_CHANNELS_MAX;  // 36 bytes

// Zeroes `out`, sets its targets, and fills chan1_raw.. from the datagram `data` of `length`
// bytes. Channels the datagram does not carry (11-18) stay 0: no change. Returns the number
// of channels read, 10..18; 0 when `length` is below 20 (or `data` is null), with only the
// targets set: such a record must not be sent. A null `out` returns 0.
int raw_channels_to_mavlink_rc_channels_override(const uint8_t* data, size_t length,
                                                 mavlink_rc_channels_override_t* out,
                                                 uint8_t target_system, uint8_t target_component);
