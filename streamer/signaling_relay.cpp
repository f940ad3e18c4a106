#include "streamer/signaling_relay.h"

#include <chrono>
#include <thread>

// GCC 12 reports a false -Wmaybe-uninitialized inside libstdc++'s regex compiler when it
// inlines it under AddressSanitizer (YOVAPP_SANITIZE).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "common/globals.h"
#include "common/logger.h"
#include "streamer/process_objects.h"

using yovapp::level;
using yovapp::Logger;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);

void sleepFor(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);  // resumes after signals for the time left
}

void onRelayOpen(const std::weak_ptr<rtc::WebSocket>& weak) {
    auto ws = weak.lock();
    if (!ws) return;
    if (auto address = ws->remoteAddress()) Logger::log(level::info, "Address: %s", address->c_str());
    if (auto path = ws->path()) Logger::log(level::info, "Open: %s", path->c_str());
    const std::string name = parseRelayPath(ws).second;
    if (name.empty()) {
        Logger::log(level::error, "Websocket arg 'name' not found");
        return;
    }
    webSocketRegistry.set(name, ws);
}

void onRelayClosed(const std::weak_ptr<rtc::WebSocket>& weak) {
    auto ws = weak.lock();
    if (!ws) return;
    const std::string name = parseRelayPath(ws).second;
    if (name.empty()) {
        Logger::log(level::error, "Websocket arg 'name' not found");
        return;
    }
    webSocketRegistry.erase(name);
    if (auto path = ws->path()) Logger::log(level::info, "Close: %s", path->c_str());
}

void onRelayMessage(const std::weak_ptr<rtc::WebSocket>& weak, rtc::message_variant message) {
    auto ws = weak.lock();
    if (!ws) return;
    if (auto path = ws->path()) Logger::log(level::info, "Message: %s", path->c_str());
    const std::string partnerName = parseRelayPath(ws).first;
    if (partnerName.empty()) {
        Logger::log(level::error, "Websocket arg 'partnerName' not found");
        return;
    }
    auto partner = webSocketRegistry.get(partnerName);
    if (!partner || !partner->isOpen()) {
        Logger::log(level::error, "Connection: %s not exist or not open", partnerName.c_str());
        return;
    }
    try {
        partner->send(std::move(message));
    } catch (const std::exception& e) {
        Logger::log(level::error, "%s", e.what());
    }
}

void onRelayClient(std::shared_ptr<rtc::WebSocket> ws) {
    std::weak_ptr<rtc::WebSocket> weak = ws;
    ws->onOpen([weak] { onRelayOpen(weak); });
    ws->onClosed([weak] { onRelayClosed(weak); });
    ws->onMessage([weak](rtc::message_variant message) { onRelayMessage(weak, std::move(message)); });
    while (!ws->isOpen() && !ws->isClosed()) sleepFor(kPollInterval);
}

}  // namespace

void runSignalingServer(const rtc::WebSocketServerConfiguration& config) {
    while (yovapp::Globals::m_threads_started.load()) {
        auto server = std::make_shared<rtc::WebSocketServer>(config);
        setupWsServerCallbacks(server);
        while (yovapp::Globals::m_threads_started.load()) sleepFor(std::chrono::seconds(1));
        server.reset();
    }
}

void setupWsServerCallbacks(std::shared_ptr<rtc::WebSocketServer> server) {
    server->onClient(onRelayClient);
}

std::pair<std::string, std::string> parseRelayPathText(const std::string& path) {
    if (path.size() > kMaxRelayPathLength) {
        Logger::log(level::warning, "Relay path of %u bytes is longer than %u",
                    static_cast<unsigned>(path.size()), static_cast<unsigned>(kMaxRelayPathLength));
        Logger::log(level::error, "No matches found");
        return {};
    }
    const std::regex pattern("^/connect\\?name=(\\S+)&partnerName=(\\S+)$",
                             std::regex::ECMAScript);
    std::smatch match;
    if (!std::regex_match(path, match, pattern)) {
        Logger::log(level::error, "No matches found");
        return {};
    }
    for (const auto& sub : match) Logger::log(level::info, "match: %s", sub.str().c_str());
    return {match[2].str(), match[1].str()};
}

std::pair<std::string, std::string> parseRelayPath(std::shared_ptr<rtc::WebSocket> ws) {
    const auto path = ws->path();
    if (!path) {
        Logger::log(level::error, "Socket without url path");
        return {};
    }
    return parseRelayPathText(*path);
}
