#pragma once

#include <cstddef>
#include <cstdint>

// Network byte order reads and writes on packet bytes.
namespace rtc::impl {

inline uint16_t load16(const std::byte* p) {
    return static_cast<uint16_t>(std::to_integer<unsigned>(p[0]) << 8 |
                                 std::to_integer<unsigned>(p[1]));
}

inline uint32_t load32(const std::byte* p) { return uint32_t{load16(p)} << 16 | load16(p + 2); }

inline void put8(std::byte* p, uint8_t v) { p[0] = std::byte{v}; }

inline void put16(std::byte* p, uint16_t v) {
    p[0] = std::byte{static_cast<uint8_t>(v >> 8)};
    p[1] = std::byte{static_cast<uint8_t>(v)};
}

inline void put32(std::byte* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace rtc::impl
