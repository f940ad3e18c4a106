// MAVLink from the UDP side: the ground server's session messages are acted on (from
// "mavlink_remote" only), parameter requests for the daemon's own component are answered
// towards the ground server, RC overrides also go to the CRSF port, and everything else goes
// to the flight controller unchanged.
#include <cstring>
#include <mutex>

#include "common/crsf.h"
#include "common/globals.h"
#include "linkd/brevox_client.h"
#include "linkd/crsf_uart.h"
#include "linkd/mavlink_uart.h"
#include "linkd/timed_counters.h"

using yovapp::Globals;
using yovapp::level;
using yovapp::Logger;

namespace {

constexpr std::uint8_t kOwnComponent = 191;
constexpr std::uint8_t kResendAuth = 2;

// Made once, with the first message handled.
struct HandlerValues {
    std::uint8_t crsfAddress;
    TimedCounter& handlerCounter;
};

HandlerValues& handlerValues() {
    static HandlerValues values{CrsfSettings::modeToCrsfAddr(Globals::m_parameters.crsfMode()),
                                timedCounter("MavlinkHandler")};
    return values;
}

TimedCounter& rcCounter() {
    static TimedCounter& counter = timedCounter("RC_CHANNELS_OVERRIDE");
    return counter;
}

}  // namespace

void BrevoxClient::MavlinkHandler(const mavlink_message_t& message, const std::string& source) {
    if (!Globals::m_threads_started.load()) return;
    Logger::log(level::debug, "MavlinkHandler msg id: %d", static_cast<int>(message.msgid));
    std::lock_guard<std::mutex> lock(handlerMutex);
    HandlerValues& values = handlerValues();
    countEvent(values.handlerCounter);

    const bool fromServer = source == "mavlink_remote";
    switch (message.msgid) {
        case MAVLINK_MSG_ID_RC_CHANNELS_OVERRIDE: {
            mavlink_rc_channels_override_t rc;
            mavlink_msg_rc_channels_override_decode(&message, &rc);
            crsf_channels_t_frame_s frame{};
            mavlink_channels_to_crsf_channels(rc, &frame, values.crsfAddress);
            countEvent(rcCounter());
            if (mavlinkUart) mavlinkUart->SendToFC(message);
            if (crsfUart) crsfUart->pushChannels(frame);
            return;
        }
        case MAVLINK_MSG_ID_BREVOX_GS_HP:
            if (!fromServer) return;
            gsHpValue = message.len > 0 ? _MAV_PAYLOAD(&message)[0] : 0;
            Logger::log(level::debug, "HP from GS recv");
            gsHpFlag = true;
            return;
        case MAVLINK_MSG_ID_BREVOX_YOV_AUTH_RESPONSE: {
            if (!fromServer) return;
            const std::uint8_t respType = message.len > 0 ? _MAV_PAYLOAD(&message)[0] : 0;
            Logger::log(level::debug, "BREVOX_YOV_AUTH_RESPONSE: ");
            Logger::log(level::debug, "\tresp_type: %d", static_cast<int>(respType));
            if (respType == kResendAuth) {
                SendAuth();
            } else {
                setStatus(Status::CONNECTED);
            }
            return;
        }
        case MAVLINK_MSG_ID_BREVOX_HEARTBEAT: {
            if (!fromServer) return;
            std::memset(&lastServerHeartbeat, 0, sizeof lastServerHeartbeat);
            std::memcpy(&lastServerHeartbeat, _MAV_PAYLOAD(&message),
                        message.len < sizeof lastServerHeartbeat ? message.len
                                                                 : sizeof lastServerHeartbeat);
            Logger::log(level::debug, "BREVOX_HEARTBEAT: ");
            Logger::log(level::debug, "\ttime: %d", static_cast<int>(lastServerHeartbeat.time));
            return;
        }
        case MAVLINK_MSG_ID_PARAM_REQUEST_LIST: {
            mavlink_param_request_list_t request;
            mavlink_msg_param_request_list_decode(&message, &request);
            if (request.target_component != kOwnComponent) break;
            SendParamValue(0);
            SendInfoTexts();
            Logger::log(level::debug, "Response param list");
            return;
        }
        case MAVLINK_MSG_ID_PARAM_REQUEST_READ: {
            mavlink_param_request_read_t request;
            mavlink_msg_param_request_read_decode(&message, &request);
            if (request.target_component != kOwnComponent) break;
            SendParamValue(static_cast<std::uint16_t>(request.param_index));
            return;
        }
        default:
            break;
    }
    if (mavlinkUart) mavlinkUart->SendToFC(message);
}
