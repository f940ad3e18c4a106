// The daemon's own MAVLink 2 messages to the ground server: six builders that share one
// sequence counter and run one at a time under the builder lock, each reusing its own
// message record and frame buffer.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "linkd/brevox_client.h"

using yovapp::level;
using yovapp::Logger;

namespace {

constexpr std::size_t kFrameBufferSize = 280;  // the largest MAVLink frame
constexpr char kStatusTextPrefix[] = "BREV-VOX YOV: ";
constexpr std::size_t kStatusTextPrefixLength = sizeof(kStatusTextPrefix) - 1;  // 14

struct Builder {
    mavlink_message_t message;
    std::uint8_t frame[kFrameBufferSize];
};

std::mutex builderMutex;
mavlink_status_t builderStatus{};  // flags 0: MAVLink 2; no signing
Builder authBuilder, brevoxHeartbeatBuilder, heartbeatBuilder, bindBuilder, paramBuilder,
    statusTextBuilder;

}  // namespace

// Fills the builder's record with the payload of message NAME, finalises it as MAVLink 2 on
// the shared sequence counter and sends it, all under the builder lock.
#define BUILD_AND_SEND(builder, NAME, payload)                                                 \
    [&]() {                                                                                    \
        std::lock_guard<std::mutex> lock(builderMutex);                                        \
        std::memset(&(builder).message, 0, sizeof((builder).message));                         \
        (builder).message.msgid = MAVLINK_MSG_ID_##NAME;                                       \
        std::memcpy(_MAV_PAYLOAD_NON_CONST(&(builder).message), &(payload),                    \
                    MAVLINK_MSG_ID_##NAME##_LEN);                                              \
        mavlink_finalize_message_buffer(&(builder).message, systemId, componentId,             \
                                        &builderStatus, MAVLINK_MSG_ID_##NAME##_MIN_LEN,       \
                                        MAVLINK_MSG_ID_##NAME##_LEN,                           \
                                        MAVLINK_MSG_ID_##NAME##_CRC);                          \
        return SendToServer((builder).message, (builder).frame);                               \
    }()

int BrevoxClient::SendAuth() {
    Logger::log(level::debug, "SendAuth msg...");
    mavlink_brevox_yov_auth_request_t payload{};
    payload.imei = imei;
    payload.version = firmwareVersion;
    return BUILD_AND_SEND(authBuilder, BREVOX_YOV_AUTH_REQUEST, payload);
}

int BrevoxClient::SendBrevoxHeartbeat() {
    using namespace std::chrono;
    mavlink_brevox_heartbeat_t payload{};
    payload.time = static_cast<std::uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    payload.kind = 2;
    return BUILD_AND_SEND(brevoxHeartbeatBuilder, BREVOX_HEARTBEAT, payload);
}

int BrevoxClient::SendBind() {
    mavlink_brevox_bind_t payload{};
    {
        std::lock_guard<std::mutex> lock(handlerMutex);
        payload.time = lastServerHeartbeat.time;
    }
    return BUILD_AND_SEND(bindBuilder, BREVOX_BIND, payload);
}

int BrevoxClient::SendHeartbeat() {
    mavlink_heartbeat_t payload{};
    payload.custom_mode = 0;
    payload.type = MAV_TYPE_ONBOARD_CONTROLLER;
    payload.autopilot = MAV_AUTOPILOT_INVALID;
    payload.base_mode = 0;
    payload.system_status = MAV_STATE_ACTIVE;
    payload.mavlink_version = 3;
    return BUILD_AND_SEND(heartbeatBuilder, HEARTBEAT, payload);
}

int BrevoxClient::SendParamValue(int index) {
    mavlink_param_value_t payload{};
    payload.param_value = 0.0f;
    payload.param_count = 0;
    payload.param_index = static_cast<std::uint16_t>(index);
    const char* id = index == 1 ? "YOV_DOMAIN" : "YOV_CAM_TYPE";
    std::strncpy(payload.param_id, id, sizeof(payload.param_id));
    payload.param_type = MAV_PARAM_TYPE_UINT8;
    return BUILD_AND_SEND(paramBuilder, PARAM_VALUE, payload);
}

int BrevoxClient::SendStatusText(const std::string& text) {
    mavlink_statustext_t payload{};
    if (kStatusTextPrefixLength + text.size() > sizeof(payload.text)) return -1;
    payload.severity = MAV_SEVERITY_INFO;
    std::memcpy(payload.text, kStatusTextPrefix, kStatusTextPrefixLength);
    std::memcpy(payload.text + kStatusTextPrefixLength, text.data(), text.size());
    payload.id = 0;
    payload.chunk_seq = 0;
    return BUILD_AND_SEND(statusTextBuilder, STATUSTEXT, payload);
}

int BrevoxClient::SendInfoTexts() {
    char imeiText[32];
    std::snprintf(imeiText, sizeof imeiText, "IMEI %llu", static_cast<unsigned long long>(imei));
    SendStatusText(imeiText);
    return SendStatusText("Connected to " + serverUrl);
}

int BrevoxClient::SendToServer(mavlink_message_t& message, std::uint8_t* frameBuffer) {
    const std::uint16_t length = mavlink_msg_to_send_buffer(frameBuffer, &message);
    std::shared_ptr<Socket> remote = socket("mavlink_remote");
    if (!remote) return -1;
    return remote->send(frameBuffer, length);
}
