#include "linkd/mavlink_fanout.h"

#include <cstring>

#include "common/logger.h"
#include "linkd/mavlink_frame.h"

using yovapp::level;
using yovapp::Logger;

namespace {

std::uint8_t fanOutFrame[280];  // the largest MAVLink frame; used under the fan-out lock

void sendToAll(const mavlink_message_t& message, std::mutex& fanOutMutex,
               const FanOutList& fanOut) {
    std::lock_guard<std::mutex> lock(fanOutMutex);
    const std::uint16_t length = mavlink_frame_as_received(fanOutFrame, &message);
    for (const auto& weak : fanOut) {
        if (std::shared_ptr<Socket> target = weak.lock()) target->send(fanOutFrame, length);
    }
}

}  // namespace

void onFcMessage(const mavlink_message_t& message, std::mutex& fanOutMutex,
                 const FanOutList& fanOut) {
    Logger::log(level::debug, "MavlinkUart setOnReadyCallback: %d",
                static_cast<int>(message.msgid));
    sendToAll(message, fanOutMutex, fanOut);
}

void onCrsfFrame(const crsf_header_s* frame, CrsfToMavlink& converter, std::mutex& fanOutMutex,
                 const FanOutList& fanOut) {
    Logger::log(level::debug, "CRSFUart setOnReadyCallback: %d", static_cast<int>(frame->type));
    mavlink_message_t message;
    std::memset(&message, 0, sizeof message);
    if (!converter.process(frame, &message)) return;
    sendToAll(message, fanOutMutex, fanOut);
}
