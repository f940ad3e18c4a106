#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "rtc/common.h"

namespace rtc {

// One packet on a track's media path, as the media handlers see it.
struct Message {
    enum Type {
        Binary,   // outgoing: an RTP packet, or a payload that a packetizer turns into one
        Control,  // RTCP (one compound packet)
    };

    Message() = default;
    explicit Message(binary bytes, Type kind = Binary) : data(std::move(bytes)), type(kind) {}

    binary data;
    Type type = Binary;
};

using message_vector = std::vector<Message>;

// Where a handler hands a packet that it makes itself (a retransmission, a report).
using message_callback = std::function<void(Message)>;

}  // namespace rtc
