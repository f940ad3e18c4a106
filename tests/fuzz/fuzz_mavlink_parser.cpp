// libFuzzer target of MavlinkParser. Besides not crashing, it checks that parsing does not
// depend on how the stream is cut into chunks, and that a delivered message, serialised as
// received, is a frame that parses to the same message again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/mavlink_parser.h"

namespace {

using Frames = std::vector<std::vector<uint8_t>>;

std::vector<uint8_t> serialise(const mavlink_message_t& msg) {
    uint8_t frame[MAVLINK_MAX_PACKET_LEN];
    const uint16_t length = mavlink_msg_to_send_buffer(frame, &msg);
    if (length > sizeof(frame)) __builtin_trap();
    return std::vector<uint8_t>(frame, frame + length);
}

// MAVLink 2 serialisation trims trailing zero bytes but keeps the stored checksum, so only a
// frame that arrived trimmed (as senders send them) comes out with a valid checksum.
bool arrivedTrimmed(const mavlink_message_t& msg) {
    return msg.magic == MAVLINK_STX_MAVLINK1 || msg.len <= 1 ||
           _MAV_PAYLOAD(&msg)[msg.len - 1] != 0;
}

void checkReparses(const mavlink_message_t& msg, const std::vector<uint8_t>& frame) {
    if (!arrivedTrimmed(msg)) return;
    MavlinkParser again(9);
    int count = 0;
    again.setOnReadyCallback([&](const mavlink_message_t& copy) {
        ++count;
        if (copy.msgid != msg.msgid || copy.len != msg.len || copy.seq != msg.seq ||
            copy.checksum != msg.checksum ||
            std::memcmp(_MAV_PAYLOAD(&copy), _MAV_PAYLOAD(&msg), msg.len) != 0) {
            __builtin_trap();
        }
    });
    again.parse(frame.data(), frame.size());
    if (count != 1) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Frames whole;
    MavlinkParser first(0);
    first.setOnReadyCallback([&](const mavlink_message_t& msg) {
        whole.push_back(serialise(msg));
        checkReparses(msg, whole.back());
    });
    first.parse(data, size);

    // The same bytes in chunks of 1 to 16 bytes, the sizes taken from the bytes themselves.
    Frames chunked;
    MavlinkParser second(1);
    second.setOnReadyCallback(
        [&](const mavlink_message_t& msg) { chunked.push_back(serialise(msg)); });
    for (size_t offset = 0; offset < size;) {
        const size_t chunk = std::min<size_t>(1 + data[offset] % 16, size - offset);
        second.parse(data + offset, chunk);
        offset += chunk;
    }
    if (whole != chunked) __builtin_trap();
    return 0;
}
