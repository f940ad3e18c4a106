#include "common/mavlink_parser.h"

#include <cstring>
#include <utility>

namespace {

bool idle(const mavlink_status_t& status) {
    return status.parse_state == MAVLINK_PARSE_STATE_UNINIT ||
           status.parse_state == MAVLINK_PARSE_STATE_IDLE;
}

}  // namespace

MavlinkParser::MavlinkParser(int channel) : channel_(channel) {
    status_.parse_state = MAVLINK_PARSE_STATE_IDLE;
}

void MavlinkParser::setOnReadyCallback(ReadyCallback callback) { callback_ = std::move(callback); }

void MavlinkParser::parse(const uint8_t* data, size_t length) {
    drainPending();  // left over when a callback threw during the previous call
    if (data == nullptr) return;
    for (size_t i = 0; i < length; ++i) {
        feed(data[i]);
        drainPending();
    }
}

// Bytes of a failed frame are parsed again before any new input; parsing them may fail
// another frame, whose bytes then go in front of the rest.
void MavlinkParser::drainPending() {
    while (pendingBegin_ < pendingEnd_) {
        feed(pending_[pendingBegin_++]);
    }
    pendingBegin_ = 0;
    pendingEnd_ = 0;
}

// One byte through the library's framing on this object's buffers. The frame under way is
// recorded from its magic byte; a frame is at most MAVLINK_MAX_PACKET_LEN bytes (signed
// MAVLink 2 with a 255-byte payload), after which the library has finished or failed it.
void MavlinkParser::feed(uint8_t c) {
    const bool wasIdle = idle(status_);
    const uint8_t result = mavlink_frame_char_buffer(&rx_, &status_, c, &message_, nullptr);
    if (wasIdle) {
        if (idle(status_)) return;  // not a magic byte: outside any frame
        frameLength_ = 0;
        std::memset(rx_.payload64, 0, sizeof(rx_.payload64));
    }
    if (frameLength_ == sizeof(frame_)) {  // cannot happen (see above); never overrun
        status_.parse_state = MAVLINK_PARSE_STATE_IDLE;
        frameLength_ = 0;
        return;
    }
    frame_[frameLength_++] = c;
    if (result == MAVLINK_FRAMING_OK) {
        frameLength_ = 0;
        if (callback_) callback_(message_);
    } else if (result != MAVLINK_FRAMING_INCOMPLETE || idle(status_)) {
        // Bad checksum, bad signature state, unknown id or incompatibility flags.
        restartAfterFailedFrame();
    }
}

// Drops the frame under way and queues its bytes after the magic byte to be parsed again,
// ahead of the bytes still pending. Frame and pending bytes together never exceed one frame:
// new input is read only once nothing is pending, and each failure gives back one byte fewer
// than it took.
void MavlinkParser::restartAfterFailedFrame() {
    status_.parse_state = MAVLINK_PARSE_STATE_IDLE;
    status_.msg_received = MAVLINK_FRAMING_INCOMPLETE;
    const size_t rest = pendingEnd_ - pendingBegin_;
    size_t again = frameLength_ > 0 ? frameLength_ - 1 : 0;
    if (again + rest > sizeof(pending_)) again = sizeof(pending_) - rest;  // defensive
    std::memmove(pending_ + again, pending_ + pendingBegin_, rest);
    std::memcpy(pending_, frame_ + 1, again);
    pendingBegin_ = 0;
    pendingEnd_ = again + rest;
    frameLength_ = 0;
}
