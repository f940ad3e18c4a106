// A MAVLink byte-stream parser with its own state: the generated library's framing
// (mavlink_frame_char_buffer) on a status record and message buffer of this object, so that
// parsers on different channels, threads or sockets never share parsing state.
//
// What it hands on: every complete frame whose checksum is valid, MAVLink 1 (0xFE) and 2
// (0xFD), signed MAVLink 2 frames too (the signature is kept in the record, not verified:
// there is no signing key). The record is the generated library's, payload zero-filled up to
// the message's length. The custom messages of common/brevox_messages.h are known through the
// library's message-entry hook (common/mavlink.h).
//
// What it drops, silently: frames with a bad checksum; frames whose id neither the generated
// nor the custom table knows (without its crc_extra a checksum cannot be checked); frames with
// unknown incompatibility flags; bytes outside frames. After a dropped frame it looks for the
// next frame from the byte after the dropped frame's first byte, so a stray magic byte in
// line noise costs no following frame.
//
// One thread at a time per object; set the callback before parsing. The callback runs on
// the parsing thread; an exception it throws propagates out of parse(), which then leaves
// the rest of that chunk unparsed but its own state consistent for the next call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/mavlink.h"

class MavlinkParser {
public:
    using ReadyCallback = std::function<void(const mavlink_message_t&)>;

    // `channel` names the stream (the daemon's sockets 0 to 2, the flight controller 3);
    // any value is accepted, the state is this object's whatever the channel.
    explicit MavlinkParser(int channel);

    void setOnReadyCallback(ReadyCallback callback);

    // Parses `length` bytes; frames may be split across calls and several may come in one.
    // The callback is called once per complete, checksum-valid frame, in stream order.
    // A null `data` is ignored.
    void parse(const uint8_t* data, size_t length);

    int channel() const { return channel_; }

private:
    void feed(uint8_t c);
    void restartAfterFailedFrame();
    void drainPending();

    int channel_;
    ReadyCallback callback_;
    mavlink_status_t status_{};
    mavlink_message_t rx_{};       // frame under way (the library's parsing buffer)
    mavlink_message_t message_{};  // last complete frame, handed to the callback

    // Bytes of the frame under way, from its magic byte, kept to look again for a frame
    // inside it when it fails.
    uint8_t frame_[MAVLINK_MAX_PACKET_LEN]{};
    size_t frameLength_ = 0;
    // Bytes to parse again, ahead of new input. Never more than a frame (see feed).
    uint8_t pending_[MAVLINK_MAX_PACKET_LEN]{};
    size_t pendingBegin_ = 0;
    size_t pendingEnd_ = 0;
};
