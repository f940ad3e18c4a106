// A MAVLink message record serialised as it was received: MAVLink 1 when its stored magic
// is 0xFE, else MAVLink 2 with its stored flags, its stored payload length and its stored
// checksum, and its signature when the record is signed. The bytes are the frame the sender
// wrote, so its checksum and signature stay valid for every receiver.
#pragma once

#include <cstdint>

#include "common/mavlink.h"

// Writes the frame into `buffer` (room for 280 bytes) and returns its length.
std::uint16_t mavlink_frame_as_received(std::uint8_t* buffer, const mavlink_message_t* message);
