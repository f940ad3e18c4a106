// The handlers of a viewer's three data channels, and the fan-out of the link daemon's
// telemetry to the viewers.
//
// "joystick": every message, binary or text, goes unchanged to the RC-override port as one
// datagram. "telemetry": every message goes to the MAVLink proxy's peer as one datagram.
// "bitrate": every text message is a JSON report {"available", "incoming"} for the
// adaptive-bitrate controller; binary ones are only logged. Handlers hold only the client id,
// run on the WebRTC library's threads and never throw.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/bitrate_controller.h"

struct DataChannelHandlers {
    std::function<void()> onOpen;
    std::function<void(std::vector<std::byte>)> onBinary;
    std::function<void(std::string)> onText;
};

// The three handlers of each label, each holding a copy of id.
DataChannelHandlers joystickHandlers(const std::string& id);
DataChannelHandlers telemetryHandlers(const std::string& id);
DataChannelHandlers bitrateHandlers(const std::string& id);

// The nine handlers themselves; the open line is the same for every label.
void onDataChannelOpen(const std::string& id);
void onJoystickBinary(const std::string& id, std::vector<std::byte> message);
void onJoystickText(const std::string& id, std::string message);
void onTelemetryBinary(const std::string& id, std::vector<std::byte> message);
void onTelemetryText(const std::string& id, std::string message);
void onBitrateBinary(const std::string& id, std::vector<std::byte> message);
void onBitrateText(const std::string& id, std::string message);

// A "bitrate" report as the controller's record: lead byte 1, then "available" and
// "incoming" converted to int (numbers truncated toward zero, booleans 0 or 1). Empty, with
// an error line, when the text is not a JSON object with both keys or a value is not a
// number or boolean in the range of a 32-bit integer.
std::optional<AdaptiveBitrateController::BitrateInfoData> parseBitrateReport(
    const std::string& text);

// The telemetry proxy's receive handler: the datagram, as one binary message, to every
// registered client whose "telemetry" channel is open. A failing send ends the walk with an
// error line. data is valid only during the call.
void telemetryOnRecvCallback(void* data, int length);
