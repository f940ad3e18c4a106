#pragma once

#include <chrono>
#include <cstdint>

namespace rtc::impl {

// Seconds from 1900-01-01 (the NTP era) to 1970-01-01 (the Unix epoch), RFC 868.
inline constexpr uint64_t kNtpUnixOffset = 2208988800ULL;

// A wall-clock time in the 64-bit NTP format (RFC 3550 section 4): whole seconds since 1900 in
// the high 32 bits, the fraction of a second in the low 32.
inline uint64_t toNtp(std::chrono::system_clock::time_point time) {
    const auto since =
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
    const auto seconds = static_cast<uint64_t>(since.count() / 1000000000) + kNtpUnixOffset;
    const auto nanos = static_cast<uint64_t>(since.count() % 1000000000);
    return seconds << 32 | (nanos << 32) / 1000000000;
}

inline uint64_t ntpNow() { return toNtp(std::chrono::system_clock::now()); }

}  // namespace rtc::impl
