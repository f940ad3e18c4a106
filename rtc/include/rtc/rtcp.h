#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtc/common.h"

// RTCP (RFC 3550 section 6, RFC 4585 section 6): the packets that a sending track makes and
// reads, as plain values, with a parser for compound packets and writers for each packet type.
namespace rtc {

// Packet types (RFC 3550 section 12.1, RFC 4585 section 6.1).
enum class RtcpType : uint8_t {
    SR = 200,
    RR = 201,
    SDES = 202,
    BYE = 203,
    APP = 204,
    RTPFB = 205,  // transport-layer feedback
    PSFB = 206,   // payload-specific feedback
};

inline constexpr uint8_t kRtcpFmtGenericNack = 1;  // RTPFB, RFC 4585 section 6.2.1
inline constexpr uint8_t kRtcpFmtPli = 1;          // PSFB, RFC 4585 section 6.3.1
inline constexpr uint8_t kSdesCname = 1;           // SDES item type, RFC 3550 section 6.5.1

// A report block of an SR or RR (RFC 3550 section 6.4.1).
struct RtcpReportBlock {
    uint32_t ssrc = 0;              // the source this block reports on
    uint8_t fractionLost = 0;       // fixed point, 8 bits after the binary point
    int32_t cumulativeLost = 0;     // signed 24 bits on the wire
    uint32_t highestSeqNumber = 0;  // extended: cycles in the high 16 bits
    uint32_t jitter = 0;            // RTP timestamp units
    uint32_t lastSr = 0;            // middle 32 bits of the last SR's NTP timestamp
    uint32_t delaySinceLastSr = 0;  // units of 1/65536 s
};

// Sender report (PT 200): sender info and report blocks.
struct RtcpSenderReport {
    uint32_t ssrc = 0;
    uint64_t ntpTimestamp = 0;  // 64-bit NTP format: seconds since 1900 . 32-bit fraction
    uint32_t rtpTimestamp = 0;  // the same instant on the RTP clock
    uint32_t packetCount = 0;   // RTP packets sent since the start, wrapping
    uint32_t octetCount = 0;    // payload octets sent since the start, wrapping
    std::vector<RtcpReportBlock> reports;
};

// Receiver report (PT 201).
struct RtcpReceiverReport {
    uint32_t ssrc = 0;
    std::vector<RtcpReportBlock> reports;
};

// The CNAME of one SDES chunk (RFC 3550 section 6.5.1).
struct RtcpSdesCname {
    uint32_t ssrc = 0;
    std::string cname;
};

// Generic NACK (RTPFB, FMT 1): the sequence numbers that the FCI entries name, each entry's PID
// first and then the bits of its BLP from the least significant (PID + 1) up, in FCI order.
struct RtcpGenericNack {
    uint32_t senderSsrc = 0;  // who sent the feedback
    uint32_t mediaSsrc = 0;   // the media source it is about
    std::vector<uint16_t> lost;
};

// Picture loss indication (PSFB, FMT 1): no FCI.
struct RtcpPli {
    uint32_t senderSsrc = 0;
    uint32_t mediaSsrc = 0;
};

// One packet of a compound RTCP packet, its header and length already checked.
struct RtcpPacketView {
    uint8_t payloadType = 0;          // an RtcpType value, or another type
    uint8_t count = 0;                // RC, SC or FMT: the low 5 bits of the first byte
    const std::byte* data = nullptr;  // the packet, from its 4-byte header
    size_t size = 0;                  // bytes, from the header's length field, minus padding

    const std::byte* body() const { return data + 4; }
    size_t bodySize() const { return size - 4; }
};

// Splits a compound RTCP packet (RFC 3550 section 6.1) into its packets. Each must have
// version 2 and a length within the bytes left; padding (RFC 3550 section 6.4.1, P bit) is
// accepted on the last packet only. Parsing stops at the first packet that fails these checks:
// the packets before it are returned. Never reads outside [data, data + size).
std::vector<RtcpPacketView> parseRtcp(const std::byte* data, size_t size);

// Decode one packet of parseRtcp's result; nullopt (or an empty list) when the packet is not of
// that type or too short for what its header announces.
std::optional<RtcpSenderReport> decodeSenderReport(const RtcpPacketView& packet);
std::optional<RtcpReceiverReport> decodeReceiverReport(const RtcpPacketView& packet);
std::vector<RtcpSdesCname> decodeSdesCnames(const RtcpPacketView& packet);  // chunks with one
std::optional<RtcpGenericNack> decodeGenericNack(const RtcpPacketView& packet);
std::optional<RtcpPli> decodePli(const RtcpPacketView& packet);

// Append one RTCP packet to out, so that calls in a row build a compound packet. At most 31
// report blocks are written (the 5-bit count); a CNAME is cut to 255 bytes (the 8-bit length).
void appendSenderReport(binary& out, const RtcpSenderReport& report);
void appendReceiverReport(binary& out, const RtcpReceiverReport& report);
void appendSdesCname(binary& out, uint32_t ssrc, const std::string& cname);
// Packs the sequence numbers into PID/BLP entries in the order given: a number up to 16 after
// the current entry's PID joins its BLP, any other starts a new entry.
void appendGenericNack(binary& out, uint32_t senderSsrc, uint32_t mediaSsrc,
                       const std::vector<uint16_t>& lost);
void appendPli(binary& out, uint32_t senderSsrc, uint32_t mediaSsrc);

}  // namespace rtc
