#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "rtc/common.h"

// The Data Channel Establishment Protocol (RFC 8832): DATA_CHANNEL_OPEN and DATA_CHANNEL_ACK,
// sent on the channel's stream with PPID 50.
namespace rtc::impl::dcep {

inline constexpr uint32_t kPpid = 50;  // RFC 8832 section 8.1

enum class MessageType : uint8_t { Ack = 0x02, Open = 0x03 };  // RFC 8832 section 8.2.1

// Channel Type (RFC 8832 section 5.1): the high bit makes a channel unordered.
enum class ChannelType : uint8_t {
    Reliable = 0x00,
    PartialReliableRexmit = 0x01,
    PartialReliableTimed = 0x02,
};
inline constexpr uint8_t kUnorderedBit = 0x80;

struct Open {
    ChannelType channelType = ChannelType::Reliable;
    bool unordered = false;
    uint16_t priority = 256;            // "normal" (RFC 8831 section 6.4)
    uint32_t reliabilityParameter = 0;  // retransmissions, or lifetime in ms
    std::string label;
    std::string protocol;
};

struct Message {
    MessageType type;
    Open open;  // for MessageType::Open
};

binary encodeOpen(const Open& open);  // throws std::invalid_argument for a label or protocol
                                       // longer than 65535 bytes
binary encodeAck();

// Nothing when the bytes are not a well-formed DCEP message (unknown type, unknown channel
// type, lengths past the end).
std::optional<Message> decode(const std::byte* data, size_t size);

}  // namespace rtc::impl::dcep
