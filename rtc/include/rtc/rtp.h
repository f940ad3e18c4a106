#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "rtc/rtcp.h"

namespace rtc {

// The RTP header (RFC 3550 section 5.1) laid over packet bytes, in network byte order:
//     auto* header = reinterpret_cast<rtc::RtpHeader*>(packet.data());
// The fixed part is 12 bytes, and the overlay needs that many. Accessors that look past it
// (csrc, the extension, getSize, getBody) need the whole header present: check untrusted bytes
// with parseRtp first.
struct RtpHeader {
    static constexpr size_t kFixedSize = 12;  // RFC 3550 section 5.1
    static constexpr uint8_t kVersion = 2;

    uint8_t version() const { return b_[0] >> 6; }
    bool padding() const { return (b_[0] & 0x20) != 0; }
    bool extension() const { return (b_[0] & 0x10) != 0; }
    uint8_t csrcCount() const { return b_[0] & 0x0F; }
    bool marker() const { return (b_[1] & 0x80) != 0; }
    uint8_t payloadType() const { return b_[1] & 0x7F; }
    uint16_t seqNumber() const { return static_cast<uint16_t>(b_[2] << 8 | b_[3]); }
    uint32_t timestamp() const { return load32(b_ + 4); }
    uint32_t ssrc() const { return load32(b_ + 8); }

    // The index-th contributing source; index < csrcCount().
    uint32_t csrc(size_t index) const { return load32(b_ + kFixedSize + 4 * index); }
    // Header extension (RFC 3550 section 5.3.1), when extension() is set: its profile-defined
    // 16 bits and its length in 32-bit words, not counting its own 4-byte header.
    uint16_t extensionProfile() const;
    uint16_t extensionLength() const;

    // Bytes of the whole header: 12 + 4 x CC, plus 4 + 4 x length for an extension.
    size_t getSize() const;
    const std::byte* getBody() const {
        return reinterpret_cast<const std::byte*>(this) + getSize();
    }
    std::byte* getBody() { return reinterpret_cast<std::byte*>(this) + getSize(); }

    // Sets version 2 and clears padding, extension and the CSRC count (a new packet's header).
    void prepare() { b_[0] = kVersion << 6; }
    void setMarker(bool marker) { b_[1] = static_cast<uint8_t>((b_[1] & 0x7F) | (marker << 7)); }
    void setPayloadType(uint8_t type) {
        b_[1] = static_cast<uint8_t>((b_[1] & 0x80) | (type & 0x7F));  // 7 bits; higher dropped
    }
    void setSeqNumber(uint16_t seq) {
        b_[2] = static_cast<uint8_t>(seq >> 8);
        b_[3] = static_cast<uint8_t>(seq);
    }
    void setTimestamp(uint32_t timestamp) { store32(b_ + 4, timestamp); }
    void setSsrc(uint32_t ssrc) { store32(b_ + 8, ssrc); }

  private:
    static uint32_t load32(const uint8_t* p) {
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    }
    static void store32(uint8_t* p, uint32_t v) {
        p[0] = static_cast<uint8_t>(v >> 24);
        p[1] = static_cast<uint8_t>(v >> 16);
        p[2] = static_cast<uint8_t>(v >> 8);
        p[3] = static_cast<uint8_t>(v);
    }

    uint8_t b_[kFixedSize];
};
static_assert(sizeof(RtpHeader) == RtpHeader::kFixedSize, "RtpHeader must overlay 12 bytes");

// An RTP packet whose header, extension and padding were checked against its size.
struct RtpPacketView {
    const RtpHeader* header = nullptr;
    size_t headerSize = 0;  // fixed part, CSRC list and extension
    const std::byte* payload = nullptr;
    size_t payloadSize = 0;  // RFC 3550 section 6.4.1: neither header nor padding
    size_t paddingSize = 0;
};

// Checks size bytes at data as an RTP packet: version 2, header and padding within the size.
// Never reads outside [data, data + size). nullopt when the bytes are not such a packet.
std::optional<RtpPacketView> parseRtp(const std::byte* data, size_t size);

// RTP and RTCP on one port (RFC 5761 section 4): true when the second byte is an RTCP packet
// type (192 to 223), so the packet is RTCP. Needs at least 2 bytes; false otherwise.
bool isRtcp(const std::byte* data, size_t size);

}  // namespace rtc
