#include "streamer/supervision.h"

#include <cstring>
#include <exception>
#include <vector>

#include "common/defaults.h"
#include "common/file_lock.h"
#include "common/logger.h"
#include "streamer/process_objects.h"

using yovapp::level;
using yovapp::Logger;

namespace {
constexpr int kRecordSize = 9;     // camera-settings byte, available, incoming
constexpr int kLockTries = 100;    // FileLock's two numbers, passed unchanged
constexpr int kLockDelayMs = 10;
}  // namespace

void rtcLogForwarder(rtc::LogLevel libraryLevel, std::string message) {
    const int value = static_cast<int>(libraryLevel);
    const level mapped = value >= 0 && value <= 6 ? static_cast<level>(6 - value) : level::other;
    Logger::log(mapped, "%s", message.c_str());
    Logger::flush();
}

void onBitrateCalculated(const AdaptiveBitrateController::BitrateInfo& result) {
    try {
        FileLock lock(yovapp::Defaults::abr_file_lock(), kLockTries, kLockDelayMs);
        std::vector<char> record(kRecordSize);
        std::memcpy(record.data(), &result, kRecordSize);
        record[0] = static_cast<char>(cameraSettingsByte.load());
        lock.writeToFile(record);
    } catch (const std::exception& e) {
        Logger::log(level::error, "%s", e.what());
    }
}

void logClientState(const std::string& id, std::shared_ptr<Client> client) {
    Logger::log(level::debug, "\t %s: '%s'", id.c_str(), clientStateText(client->getState()));
}

void logSupervision() {
    if (!clientRegistry.empty()) {
        Logger::log(level::debug, "Clients: %u", clientRegistry.count());
        clientRegistry.forEach(logClientState);
    }
    Logger::log(level::debug, "Queue size: %u", static_cast<unsigned>(mainQueue.pendingCount()));
    if (auto stream = streamManager.currentStream()) {
        Logger::log(level::debug, "Stream is %s", stream->isRunning() ? "Running" : "Stopped");
    }
}

std::string composeRemoteUrl(const URL& server, const std::string& token) {
    // An IPv6 literal keeps its brackets, or the port could not be told from the address.
    const bool ipv6 = server.host.find(':') != std::string::npos;
    const std::string host = ipv6 ? "[" + server.host + "]" : server.host;
    return server.scheme + "://" + host + ":" + std::to_string(server.port) +
           "/connect?token=" + token;
}

std::string composeLocalUrl(int port, const std::string& deviceName) {
    return "ws://0.0.0.0:" + std::to_string(port) + "/connect?" + "name=" + deviceName +
           "&partnerName=" + "GS" + deviceName;
}
