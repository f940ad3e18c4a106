#include "streamer/data_channels.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "common/logger.h"
#include "streamer/process_objects.h"

using nlohmann::json;
using yovapp::level;
using yovapp::Logger;

namespace {

// The message's bytes read as text: up to the first zero byte or the end.
std::string bytesAsText(const std::vector<std::byte>& message) {
    const auto end = std::find(message.begin(), message.end(), std::byte{0});
    return std::string(reinterpret_cast<const char*>(message.data()),
                       static_cast<std::size_t>(end - message.begin()));
}

void logMessage(const std::string& id, const std::string& text) {
    Logger::log(level::debug, "DataChannel: %s from '%s' -> %s", "onMessage", id.c_str(),
                text.c_str());
}

void sendRcOverride(const void* data, std::size_t size) {
    if (rcOverrideClient) rcOverrideClient->send(data, static_cast<unsigned>(size));
}

void sendTelemetry(const void* data, std::size_t size) {
    if (telemetryProxy) telemetryProxy->sendToPeer(data, static_cast<unsigned>(size));
}

// The JSON library's conversion to int, refusing values that a 32-bit int cannot hold
// (converting such a floating-point value is undefined; an integer would wrap).
int toInt32(const json& value) {
    using Limits = std::numeric_limits<std::int32_t>;
    bool inRange = true;
    if (value.is_number_float()) {
        const double v = value.get<double>();
        inRange = v > static_cast<double>(Limits::min()) - 1.0 &&
                  v < static_cast<double>(Limits::max()) + 1.0;
    } else if (value.is_number_unsigned()) {
        inRange = value.get<std::uint64_t>() <= static_cast<std::uint64_t>(Limits::max());
    } else if (value.is_number_integer()) {
        const std::int64_t v = value.get<std::int64_t>();
        inRange = v >= Limits::min() && v <= Limits::max();
    }
    if (!inRange) throw std::out_of_range("bitrate value out of the range of a 32-bit integer");
    return value.get<int>();  // a string, null, array or object throws json::type_error
}

}  // namespace

DataChannelHandlers joystickHandlers(const std::string& id) {
    return {[id] { onDataChannelOpen(id); },
            [id](std::vector<std::byte> message) { onJoystickBinary(id, std::move(message)); },
            [id](std::string message) { onJoystickText(id, std::move(message)); }};
}

DataChannelHandlers telemetryHandlers(const std::string& id) {
    return {[id] { onDataChannelOpen(id); },
            [id](std::vector<std::byte> message) { onTelemetryBinary(id, std::move(message)); },
            [id](std::string message) { onTelemetryText(id, std::move(message)); }};
}

DataChannelHandlers bitrateHandlers(const std::string& id) {
    return {[id] { onDataChannelOpen(id); },
            [id](std::vector<std::byte> message) { onBitrateBinary(id, std::move(message)); },
            [id](std::string message) { onBitrateText(id, std::move(message)); }};
}

void onDataChannelOpen(const std::string& id) {
    Logger::log(level::debug, "DataChannel: %s from '%s'", "onOpen", id.c_str());
}

void onJoystickBinary(const std::string&, std::vector<std::byte> message) {
    sendRcOverride(message.data(), message.size());
}

void onJoystickText(const std::string&, std::string message) {
    sendRcOverride(message.data(), message.size());  // the characters, no terminator
}

void onTelemetryBinary(const std::string& id, std::vector<std::byte> message) {
    logMessage(id, bytesAsText(message));
    sendTelemetry(message.data(), message.size());
}

void onTelemetryText(const std::string& id, std::string message) {
    logMessage(id, message);
    sendTelemetry(message.data(), message.size());
}

void onBitrateBinary(const std::string& id, std::vector<std::byte> message) {
    logMessage(id, bytesAsText(message));
}

void onBitrateText(const std::string& id, std::string message) {
    logMessage(id, message);
    const auto report = parseBitrateReport(message);
    if (!report) return;
    try {
        const AdaptiveBitrateController::BitrateInfo info(*report);
        bitrateController.addBitrate(info);
    } catch (const std::exception& e) {
        Logger::log(level::error, "%s", e.what());
    }
}

std::optional<AdaptiveBitrateController::BitrateInfoData> parseBitrateReport(
    const std::string& text) {
    try {
        const json value = json::parse(text, nullptr, /*allow_exceptions=*/true,
                                       /*ignore_comments=*/false);
        if (!value.is_object() || !value.contains("available") || !value.contains("incoming")) {
            Logger::log(level::error, "json missing 'available' or 'incoming'");
            return std::nullopt;
        }
        AdaptiveBitrateController::BitrateInfoData data{};
        data.lead = AdaptiveBitrateController::kLeadByte;
        data.available = toInt32(value.at("available"));
        data.incoming = toInt32(value.at("incoming"));
        return data;
    } catch (const std::exception& e) {
        Logger::log(level::error, "%s", e.what());
    }
    return std::nullopt;
}

void telemetryOnRecvCallback(void* data, int length) {
    try {
        if (clientRegistry.empty()) return;
        clientRegistry.forEach([data, length](const std::string&, std::shared_ptr<Client> client) {
            const auto it = client->dataChannels.find("telemetry");
            if (it == client->dataChannels.end()) return;
            if (it->second->isOpen() && length > 0) {
                it->second->send(static_cast<const std::byte*>(data),
                                 static_cast<std::size_t>(length));
            }
        });
    } catch (const std::exception& e) {
        Logger::log(level::error, "%s", e.what());
    }
}
