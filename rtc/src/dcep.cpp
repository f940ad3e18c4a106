#include "dcep.h"

#include <stdexcept>

namespace rtc::impl::dcep {
namespace {

constexpr size_t kOpenHeaderSize = 12;  // RFC 8832 section 5.1

void put16(binary& out, uint16_t value) {
    out.push_back(std::byte(value >> 8));
    out.push_back(std::byte(value & 0xFF));
}

void put32(binary& out, uint32_t value) {
    put16(out, static_cast<uint16_t>(value >> 16));
    put16(out, static_cast<uint16_t>(value & 0xFFFF));
}

uint16_t get16(const std::byte* p) {
    return static_cast<uint16_t>((std::to_integer<unsigned>(p[0]) << 8) |
                                 std::to_integer<unsigned>(p[1]));
}

uint32_t get32(const std::byte* p) { return (uint32_t(get16(p)) << 16) | get16(p + 2); }

void putText(binary& out, const std::string& text) {
    for (char c : text) out.push_back(std::byte(static_cast<unsigned char>(c)));
}

std::optional<Message> decodeOpen(const std::byte* data, size_t size) {
    if (size < kOpenHeaderSize) return std::nullopt;
    uint8_t type = std::to_integer<uint8_t>(data[1]);
    uint8_t base = type & static_cast<uint8_t>(~kUnorderedBit);
    if (base > static_cast<uint8_t>(ChannelType::PartialReliableTimed)) return std::nullopt;
    size_t labelLength = get16(data + 8);
    size_t protocolLength = get16(data + 10);
    if (kOpenHeaderSize + labelLength + protocolLength > size) return std::nullopt;
    Message message{MessageType::Open, {}};
    Open& open = message.open;
    open.channelType = static_cast<ChannelType>(base);
    open.unordered = (type & kUnorderedBit) != 0;
    open.priority = get16(data + 2);
    open.reliabilityParameter = get32(data + 4);
    const char* text = reinterpret_cast<const char*>(data + kOpenHeaderSize);
    open.label.assign(text, labelLength);
    open.protocol.assign(text + labelLength, protocolLength);
    return message;
}

}  // namespace

binary encodeOpen(const Open& open) {
    if (open.label.size() > 0xFFFF || open.protocol.size() > 0xFFFF) {
        throw std::invalid_argument("Data channel label or protocol too long");
    }
    binary out;
    out.reserve(kOpenHeaderSize + open.label.size() + open.protocol.size());
    out.push_back(std::byte(static_cast<uint8_t>(MessageType::Open)));
    uint8_t type = static_cast<uint8_t>(open.channelType);
    if (open.unordered) type |= kUnorderedBit;
    out.push_back(std::byte(type));
    put16(out, open.priority);
    put32(out, open.channelType == ChannelType::Reliable ? 0 : open.reliabilityParameter);
    put16(out, static_cast<uint16_t>(open.label.size()));
    put16(out, static_cast<uint16_t>(open.protocol.size()));
    putText(out, open.label);
    putText(out, open.protocol);
    return out;
}

binary encodeAck() { return binary{std::byte(static_cast<uint8_t>(MessageType::Ack))}; }

std::optional<Message> decode(const std::byte* data, size_t size) {
    if (!data || size == 0) return std::nullopt;
    switch (static_cast<MessageType>(std::to_integer<uint8_t>(data[0]))) {
        case MessageType::Ack: return Message{MessageType::Ack, {}};  // RFC 8832 section 5.2
        case MessageType::Open: return decodeOpen(data, size);
        default: return std::nullopt;
    }
}

}  // namespace rtc::impl::dcep
