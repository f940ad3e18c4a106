#include "rtc/rtcp.h"

#include <algorithm>

#include "byte_io.h"

namespace rtc {
namespace {

using impl::load16;
using impl::load32;
using impl::put16;
using impl::put32;
using impl::put8;

constexpr size_t kHeaderSize = 4;             // RFC 3550 section 6.4.1
constexpr size_t kSenderInfoSize = 20;        // NTP (8), RTP time, packets, octets
constexpr size_t kReportBlockSize = 24;       // RFC 3550 section 6.4.1
constexpr size_t kFeedbackSize = 8;           // sender and media SSRC, RFC 4585 section 6.1
constexpr size_t kMaxCount = 31;              // the 5-bit RC/SC field
constexpr size_t kMaxSdesText = 255;          // the 8-bit SDES item length
constexpr size_t kMaxPacketSize = 65536 * 4;  // the 16-bit length field counts 32-bit words

// Writes a header for a packet of `size` bytes (a multiple of 4) at `at`.
void writeHeader(binary& out, size_t at, uint8_t type, size_t count, size_t size) {
    out[at] = std::byte{static_cast<uint8_t>(0x80 | (count & 0x1F))};  // V=2, P=0
    out[at + 1] = std::byte{type};
    const auto words = static_cast<uint16_t>(size / 4 - 1);
    out[at + 2] = std::byte{static_cast<uint8_t>(words >> 8)};
    out[at + 3] = std::byte{static_cast<uint8_t>(words)};
}

// Starts a packet of `size` bytes: its header is written, its body is zeroed.
size_t beginPacket(binary& out, RtcpType type, size_t count, size_t size) {
    const size_t at = out.size();
    out.resize(at + size);
    writeHeader(out, at, static_cast<uint8_t>(type), count, size);
    return at + kHeaderSize;
}

RtcpReportBlock readReportBlock(const std::byte* p) {
    RtcpReportBlock block;
    block.ssrc = load32(p);
    block.fractionLost = std::to_integer<uint8_t>(p[4]);
    const uint32_t lost = load32(p + 4) & 0x00FFFFFF;
    // Two's complement in 24 bits.
    block.cumulativeLost =
        (lost & 0x800000) ? static_cast<int32_t>(lost) - 0x1000000 : static_cast<int32_t>(lost);
    block.highestSeqNumber = load32(p + 8);
    block.jitter = load32(p + 12);
    block.lastSr = load32(p + 16);
    block.delaySinceLastSr = load32(p + 20);
    return block;
}

void writeReportBlock(std::byte* p, const RtcpReportBlock& block) {
    put32(p, block.ssrc);
    const int32_t lost = std::clamp<int32_t>(block.cumulativeLost, -0x800000, 0x7FFFFF);
    put32(p + 4, uint32_t{block.fractionLost} << 24 | (static_cast<uint32_t>(lost) & 0xFFFFFF));
    put32(p + 8, block.highestSeqNumber);
    put32(p + 12, block.jitter);
    put32(p + 16, block.lastSr);
    put32(p + 20, block.delaySinceLastSr);
}

bool readReportBlocks(const std::byte* p, size_t available, size_t count,
                      std::vector<RtcpReportBlock>& blocks) {
    if (available < count * kReportBlockSize) return false;
    blocks.reserve(count);
    for (size_t i = 0; i < count; ++i) blocks.push_back(readReportBlock(p + i * kReportBlockSize));
    return true;
}

// One SDES chunk at p, within `available` bytes: its length, or 0 when it is malformed (then
// nothing is added to out).
size_t readSdesChunk(const std::byte* p, size_t available, std::vector<RtcpSdesCname>& out) {
    if (available < 8) return 0;  // SSRC and at least the terminating null octets
    const uint32_t ssrc = load32(p);
    std::vector<RtcpSdesCname> found;
    size_t offset = 4;
    while (offset < available) {
        const auto type = std::to_integer<uint8_t>(p[offset]);
        if (type == 0) {
            // The end: null octets up to the next 32-bit boundary (RFC 3550 section 6.5).
            const size_t end = (offset + 4) & ~size_t{3};
            if (end > available) return 0;
            out.insert(out.end(), found.begin(), found.end());
            return end;
        }
        if (available - offset < 2) return 0;
        const auto length = std::to_integer<size_t>(p[offset + 1]);
        if (available - offset - 2 < length) return 0;
        if (type == kSdesCname) {
            const auto* text = reinterpret_cast<const char*>(p + offset + 2);
            found.push_back({ssrc, std::string(text, length)});
        }
        offset += 2 + length;
    }
    return 0;
}

// Appends one FCI entry (RFC 4585 section 6.2.1) to the packet being written.
void appendNackItem(binary& out, uint16_t pid, uint16_t blp) {
    const size_t at = out.size();
    out.resize(at + 4);
    put16(out.data() + at, pid);
    put16(out.data() + at + 2, blp);
}

}  // namespace

std::vector<RtcpPacketView> parseRtcp(const std::byte* data, size_t size) {
    std::vector<RtcpPacketView> packets;
    if (data == nullptr) return packets;
    size_t offset = 0;
    while (size - offset >= kHeaderSize) {
        const std::byte* p = data + offset;
        const auto first = std::to_integer<uint8_t>(p[0]);
        if ((first >> 6) != 2) break;
        const size_t length = (size_t{load16(p + 2)} + 1) * 4;
        if (length > size - offset) break;
        size_t padding = 0;
        if (first & 0x20) {
            if (offset + length != size) break;  // padding only on the last packet
            padding = std::to_integer<size_t>(p[length - 1]);
            if (padding == 0 || padding > length - kHeaderSize) break;
        }
        packets.push_back({std::to_integer<uint8_t>(p[1]), static_cast<uint8_t>(first & 0x1F), p,
                           length - padding});
        offset += length;
    }
    return packets;
}

std::optional<RtcpSenderReport> decodeSenderReport(const RtcpPacketView& packet) {
    if (packet.payloadType != static_cast<uint8_t>(RtcpType::SR)) return std::nullopt;
    if (packet.bodySize() < 4 + kSenderInfoSize) return std::nullopt;
    const std::byte* p = packet.body();
    RtcpSenderReport report;
    report.ssrc = load32(p);
    report.ntpTimestamp = uint64_t{load32(p + 4)} << 32 | load32(p + 8);
    report.rtpTimestamp = load32(p + 12);
    report.packetCount = load32(p + 16);
    report.octetCount = load32(p + 20);
    const size_t used = 4 + kSenderInfoSize;
    if (!readReportBlocks(p + used, packet.bodySize() - used, packet.count, report.reports)) {
        return std::nullopt;
    }
    return report;
}

std::optional<RtcpReceiverReport> decodeReceiverReport(const RtcpPacketView& packet) {
    if (packet.payloadType != static_cast<uint8_t>(RtcpType::RR)) return std::nullopt;
    if (packet.bodySize() < 4) return std::nullopt;
    RtcpReceiverReport report;
    report.ssrc = load32(packet.body());
    if (!readReportBlocks(packet.body() + 4, packet.bodySize() - 4, packet.count, report.reports)) {
        return std::nullopt;
    }
    return report;
}

std::vector<RtcpSdesCname> decodeSdesCnames(const RtcpPacketView& packet) {
    std::vector<RtcpSdesCname> cnames;
    if (packet.payloadType != static_cast<uint8_t>(RtcpType::SDES)) return cnames;
    size_t offset = 0;
    for (size_t chunk = 0; chunk < packet.count; ++chunk) {
        const size_t length =
            readSdesChunk(packet.body() + offset, packet.bodySize() - offset, cnames);
        if (length == 0) break;
        offset += length;
    }
    return cnames;
}

std::optional<RtcpGenericNack> decodeGenericNack(const RtcpPacketView& packet) {
    if (packet.payloadType != static_cast<uint8_t>(RtcpType::RTPFB) ||
        packet.count != kRtcpFmtGenericNack || packet.bodySize() < kFeedbackSize) {
        return std::nullopt;
    }
    const std::byte* p = packet.body();
    RtcpGenericNack nack;
    nack.senderSsrc = load32(p);
    nack.mediaSsrc = load32(p + 4);
    for (size_t at = kFeedbackSize; at + 4 <= packet.bodySize(); at += 4) {
        const uint16_t pid = load16(p + at);
        const uint16_t blp = load16(p + at + 2);
        nack.lost.push_back(pid);
        for (unsigned bit = 0; bit < 16; ++bit) {
            if (blp & (1u << bit)) nack.lost.push_back(static_cast<uint16_t>(pid + bit + 1));
        }
    }
    return nack;
}

std::optional<RtcpPli> decodePli(const RtcpPacketView& packet) {
    if (packet.payloadType != static_cast<uint8_t>(RtcpType::PSFB) || packet.count != kRtcpFmtPli ||
        packet.bodySize() < kFeedbackSize) {
        return std::nullopt;
    }
    return RtcpPli{load32(packet.body()), load32(packet.body() + 4)};
}

void appendSenderReport(binary& out, const RtcpSenderReport& report) {
    const size_t count = std::min(report.reports.size(), kMaxCount);
    const size_t size = kHeaderSize + 4 + kSenderInfoSize + count * kReportBlockSize;
    const size_t at = beginPacket(out, RtcpType::SR, count, size);
    std::byte* p = out.data() + at;
    put32(p, report.ssrc);
    put32(p + 4, static_cast<uint32_t>(report.ntpTimestamp >> 32));
    put32(p + 8, static_cast<uint32_t>(report.ntpTimestamp));
    put32(p + 12, report.rtpTimestamp);
    put32(p + 16, report.packetCount);
    put32(p + 20, report.octetCount);
    for (size_t i = 0; i < count; ++i) {
        writeReportBlock(p + 4 + kSenderInfoSize + i * kReportBlockSize, report.reports[i]);
    }
}

void appendReceiverReport(binary& out, const RtcpReceiverReport& report) {
    const size_t count = std::min(report.reports.size(), kMaxCount);
    const size_t size = kHeaderSize + 4 + count * kReportBlockSize;
    const size_t at = beginPacket(out, RtcpType::RR, count, size);
    put32(out.data() + at, report.ssrc);
    for (size_t i = 0; i < count; ++i) {
        writeReportBlock(out.data() + at + 4 + i * kReportBlockSize, report.reports[i]);
    }
}

void appendSdesCname(binary& out, uint32_t ssrc, const std::string& cname) {
    const size_t length = std::min(cname.size(), kMaxSdesText);
    // SSRC, type, length, text, then at least one null octet up to a 32-bit boundary.
    const size_t chunk = (4 + 2 + length + 1 + 3) & ~size_t{3};
    const size_t at = beginPacket(out, RtcpType::SDES, 1, kHeaderSize + chunk);
    std::byte* p = out.data() + at;
    put32(p, ssrc);
    put8(p + 4, kSdesCname);
    put8(p + 5, static_cast<uint8_t>(length));
    std::copy_n(reinterpret_cast<const std::byte*>(cname.data()), length, p + 6);
}

void appendGenericNack(binary& out, uint32_t senderSsrc, uint32_t mediaSsrc,
                       const std::vector<uint16_t>& lost) {
    const size_t start = out.size();
    const size_t at =
        beginPacket(out, RtcpType::RTPFB, kRtcpFmtGenericNack, kHeaderSize + kFeedbackSize);
    put32(out.data() + at, senderSsrc);
    put32(out.data() + at + 4, mediaSsrc);
    for (size_t i = 0; i < lost.size() && out.size() - start + 4 <= kMaxPacketSize;) {
        const uint16_t pid = lost[i++];
        uint16_t blp = 0;
        for (; i < lost.size(); ++i) {
            const auto distance = static_cast<uint16_t>(lost[i] - pid);
            if (distance > 16) break;
            if (distance > 0) blp = static_cast<uint16_t>(blp | 1u << (distance - 1));
        }
        appendNackItem(out, pid, blp);
    }
    writeHeader(out, start, static_cast<uint8_t>(RtcpType::RTPFB), kRtcpFmtGenericNack,
                out.size() - start);
}

void appendPli(binary& out, uint32_t senderSsrc, uint32_t mediaSsrc) {
    const size_t at = beginPacket(out, RtcpType::PSFB, kRtcpFmtPli, kHeaderSize + kFeedbackSize);
    put32(out.data() + at, senderSsrc);
    put32(out.data() + at + 4, mediaSsrc);
}

}  // namespace rtc
