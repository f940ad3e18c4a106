// CRC-8/DVB-S2 of CRSF frames: polynomial 0xD5, initial value 0, MSB first, no final XOR.
#include <array>

#include "common/crsf.h"

namespace {

constexpr uint8_t kPolynomial = 0xD5;

constexpr std::array<uint8_t, 256> makeTable() {
    std::array<uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        auto crc = static_cast<uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ kPolynomial)
                               : static_cast<uint8_t>(crc << 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint8_t, 256> kTable = makeTable();

}  // namespace

uint8_t crsf_crc8(const uint8_t* data, size_t length) {
    uint8_t crc = 0;
    for (size_t i = 0; data != nullptr && i < length; ++i) {
        crc = kTable[crc ^ data[i]];
    }
    return crc;
}
