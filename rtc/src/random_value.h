#pragma once

#include <cstdint>

namespace rtc::impl {

// A uniformly random 32-bit value from a per-thread generator seeded by the system's entropy
// source (the clock when none is available). Not for keys.
uint32_t randomValue();

}  // namespace rtc::impl
