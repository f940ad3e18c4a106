#include "linkd/mavlink_frame.h"

#include <cstring>

std::uint16_t mavlink_frame_as_received(std::uint8_t* buffer, const mavlink_message_t* message) {
    const std::uint8_t length = message->len;
    const std::uint8_t* payload = reinterpret_cast<const std::uint8_t*>(_MAV_PAYLOAD(message));
    std::uint16_t at = 0;
    if (message->magic == MAVLINK_STX_MAVLINK1) {
        buffer[at++] = MAVLINK_STX_MAVLINK1;
        buffer[at++] = length;
        buffer[at++] = message->seq;
        buffer[at++] = message->sysid;
        buffer[at++] = message->compid;
        buffer[at++] = static_cast<std::uint8_t>(message->msgid & 0xFF);
    } else {
        buffer[at++] = message->magic;
        buffer[at++] = length;
        buffer[at++] = message->incompat_flags;
        buffer[at++] = message->compat_flags;
        buffer[at++] = message->seq;
        buffer[at++] = message->sysid;
        buffer[at++] = message->compid;
        buffer[at++] = static_cast<std::uint8_t>(message->msgid & 0xFF);
        buffer[at++] = static_cast<std::uint8_t>((message->msgid >> 8) & 0xFF);
        buffer[at++] = static_cast<std::uint8_t>((message->msgid >> 16) & 0xFF);
    }
    std::memcpy(buffer + at, payload, length);
    at = static_cast<std::uint16_t>(at + length);
    buffer[at++] = static_cast<std::uint8_t>(message->checksum & 0xFF);
    buffer[at++] = static_cast<std::uint8_t>(message->checksum >> 8);
    if (message->magic != MAVLINK_STX_MAVLINK1 &&
        (message->incompat_flags & MAVLINK_IFLAG_SIGNED) != 0) {
        std::memcpy(buffer + at, message->signature, MAVLINK_SIGNATURE_BLOCK_LEN);
        at = static_cast<std::uint16_t>(at + MAVLINK_SIGNATURE_BLOCK_LEN);
    }
    return at;
}
