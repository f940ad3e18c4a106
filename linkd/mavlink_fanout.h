// Flight-controller messages out to the three MAVLink sockets, one frame per datagram, as
// they were received. Both callbacks share one frame buffer under the fan-out lock.
#pragma once

#include <memory>
#include <mutex>

#include "common/crsf.h"
#include "common/mavlink.h"
#include "common/udp_socket.h"

using FanOutList = std::weak_ptr<Socket>[3];

// The ready callback of the flight controller's parser (the MAVLink receive thread).
void onFcMessage(const mavlink_message_t& message, std::mutex& fanOutMutex,
                 const FanOutList& fanOut);
// The ready callback of the CRSF parser (the CRSF read thread): converted frames only.
void onCrsfFrame(const crsf_header_s* frame, CrsfToMavlink& converter, std::mutex& fanOutMutex,
                 const FanOutList& fanOut);
