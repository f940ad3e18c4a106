#include "rtc/rtp.h"

namespace rtc {

uint16_t RtpHeader::extensionProfile() const {
    const uint8_t* p = b_ + kFixedSize + 4 * csrcCount();
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint16_t RtpHeader::extensionLength() const {
    const uint8_t* p = b_ + kFixedSize + 4 * csrcCount();
    return static_cast<uint16_t>(p[2] << 8 | p[3]);
}

size_t RtpHeader::getSize() const {
    size_t size = kFixedSize + 4 * size_t{csrcCount()};
    if (extension()) size += 4 + 4 * size_t{extensionLength()};
    return size;
}

std::optional<RtpPacketView> parseRtp(const std::byte* data, size_t size) {
    if (data == nullptr || size < RtpHeader::kFixedSize) return std::nullopt;
    const auto* header = reinterpret_cast<const RtpHeader*>(data);
    if (header->version() != RtpHeader::kVersion) return std::nullopt;
    size_t headerSize = RtpHeader::kFixedSize + 4 * size_t{header->csrcCount()};
    if (header->extension()) {
        if (size < headerSize + 4) return std::nullopt;  // the extension's own header
        headerSize += 4 + 4 * size_t{header->extensionLength()};
    }
    if (size < headerSize) return std::nullopt;
    size_t padding = 0;
    if (header->padding()) {
        // RFC 3550 section 5.1: the last octet counts the padding, itself included.
        padding = std::to_integer<size_t>(data[size - 1]);
        if (headerSize == size || padding == 0 || padding > size - headerSize) return std::nullopt;
    }
    RtpPacketView view;
    view.header = header;
    view.headerSize = headerSize;
    view.payload = data + headerSize;
    view.payloadSize = size - headerSize - padding;
    view.paddingSize = padding;
    return view;
}

bool isRtcp(const std::byte* data, size_t size) {
    if (data == nullptr || size < 2) return false;
    const auto type = std::to_integer<unsigned>(data[1]);
    return type >= 192 && type <= 223;
}

}  // namespace rtc
