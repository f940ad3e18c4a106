// libFuzzer target for DCEP decoding (RFC 8832): any bytes decode to a message or to nothing,
// and an OPEN that decodes encodes again to the same OPEN.
#include <cstddef>
#include <cstdint>

#include "rtc/src/dcep.h"

using namespace rtc::impl::dcep;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = decode(reinterpret_cast<const std::byte*>(data), size);
    if (!message || message->type != MessageType::Open) return 0;
    const Open& open = message->open;
    rtc::binary encoded = encodeOpen(open);  // lengths came from 16-bit fields: never throws
    auto again = decode(encoded.data(), encoded.size());
    if (!again || again->type != MessageType::Open) __builtin_trap();
    const Open& copy = again->open;
    bool same = copy.channelType == open.channelType && copy.unordered == open.unordered &&
                copy.priority == open.priority && copy.label == open.label &&
                copy.protocol == open.protocol &&
                (open.channelType == ChannelType::Reliable ||
                 copy.reliabilityParameter == open.reliabilityParameter);
    if (!same) __builtin_trap();
    return 0;
}
