#include "rtp_test_support.h"

#include <cstdio>
#include <stdexcept>

namespace media_test {

const char* const kFfmpegH264Packet =
    "80e000314ea4a6fdafddbc3d419a3813e2a10c51dfe60550f53382388cb19569623b131588c31e1096";
const char* const kFfmpegH264Headers[3] = {
    "8060002e4ea49b45afddbc3d",
    "8060002f4ea49b45afddbc3d",
    "80e000304ea49b45afddbc3d",
};
const char* const kFfmpegOpusHeaders[2] = {
    "80e104af339d29ff58fb7b2c",
    "80e104b0339d2dbf58fb7b2c",
};

rtc::binary fromHex(const std::string& hex) {
    rtc::binary bytes;
    std::string digits;
    for (char c : hex) {
        if (c != ' ') digits += c;
    }
    if (digits.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits");
    for (size_t i = 0; i < digits.size(); i += 2) {
        bytes.push_back(static_cast<std::byte>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string toHex(const rtc::binary& bytes) {
    std::string hex;
    char digits[3];
    for (std::byte b : bytes) {
        std::snprintf(digits, sizeof(digits), "%02x", std::to_integer<unsigned>(b));
        hex += digits;
    }
    return hex;
}

rtc::binary makeRtp(uint16_t seq, uint32_t ssrc, const rtc::binary& payload, uint8_t payloadType,
                    uint32_t timestamp) {
    rtc::binary packet = {std::byte{0x80}, std::byte{payloadType},
                          std::byte{static_cast<uint8_t>(seq >> 8)},
                          std::byte{static_cast<uint8_t>(seq)}};
    for (uint32_t word : {timestamp, ssrc}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            packet.push_back(std::byte{static_cast<uint8_t>(word >> shift)});
        }
    }
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

rtc::binary pattern(size_t count, uint32_t seed) {
    rtc::binary bytes(count);
    uint32_t state = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = std::byte{static_cast<uint8_t>(state >> 16)};
    }
    return bytes;
}

}  // namespace media_test
