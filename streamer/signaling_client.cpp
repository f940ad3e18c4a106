#include "streamer/signaling_client.h"

#include <rtc/description.h>

#include <chrono>
#include <exception>
#include <sstream>
#include <thread>
#include <utility>
#include <variant>

#include "common/globals.h"
#include "common/logger.h"
#include "streamer/client_session.h"
#include "streamer/process_objects.h"
#include "streamer/url_mask.h"

using nlohmann::json;
using yovapp::level;
using yovapp::Logger;

namespace {

constexpr auto kReconnectDelay = std::chrono::seconds(1);
constexpr auto kConnectPoll = std::chrono::milliseconds(100);
constexpr auto kOpenStatusPeriod = std::chrono::seconds(2);

// True when arrays and objects nest deeper than `limit` outside strings.
bool nestsDeeperThan(const std::string& text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

void onWsMessage(const std::weak_ptr<rtc::WebSocket>& ws, bool isLocal,
                 rtc::message_variant message) {
    const std::string* text = std::get_if<std::string>(&message);
    if (text == nullptr) return;  // binary messages are not signalling
    std::optional<json> parsed = parseSignalingText(*text);
    if (!parsed) return;
    Logger::log(level::debug, "WebSocket: %s", "onMessage");
    mainQueue.post(
        [value = std::move(*parsed), ws, isLocal] { handleSignalingMessage(value, ws, isLocal); });
}

void sendPong(const json& message, const std::weak_ptr<rtc::WebSocket>& weak) {
    auto ws = weak.lock();
    if (!ws) return;
    const std::string text = message.dump();  // compact, keys in ascending byte order
    Logger::log(level::debug, "pong: %s\n", text.c_str());
    ws->send(text);
}

void handleRequest(const std::string& id, const std::weak_ptr<rtc::WebSocket>& ws, bool isLocal) {
    clientRegistry.erase(id);  // the old session goes before the new one is built
    std::shared_ptr<Client> client = createClient(ws, id, isLocal);
    clientRegistry.insert(id, client);
}

void handleAnswer(const json& message, const std::string& id, const std::string& type) {
    if (!message.contains("sdp")) {
        Logger::log(level::warning, "message missing 'sdp' for answer");
        return;
    }
    const rtc::Description description(message.at("sdp").get<std::string>(), type);
    if (!clientRegistry.applyRemoteDescription(id, description)) {
        Logger::log(level::warning, "client id '%s' not found", id.c_str());
    }
}

}  // namespace

void runSignalingClient(const rtc::WebSocketConfiguration& config, const std::string& url,
                        bool isLocal) {
    try {
        while (yovapp::Globals::m_threads_started.load()) {
            auto ws = std::make_shared<rtc::WebSocket>(config);
            setupWsClientCallbacks(ws, isLocal);
            connectAndWait(ws, url);
            ws->close();
            ws.reset();
            std::this_thread::sleep_for(kReconnectDelay);  // resumes after signals
        }
    } catch (const std::exception& e) {
        Logger::log(level::error, "Signaling leg '%s' ended: %s", maskToken(url).c_str(),
                    maskTokenIn(e.what(), url).c_str());
        throw;
    }
}

bool connectAndWait(const std::shared_ptr<rtc::WebSocket>& ws, const std::string& url) {
    const std::string shown = maskToken(url);
    Logger::log(level::info, "URL is: '%s'", shown.c_str());
    ws->open(url);
    Logger::log(level::info, "Waiting for signaling to be connected...");
    while (!ws->isOpen()) {
        if (ws->isClosed()) return true;
        std::this_thread::sleep_for(kConnectPoll);
    }
    while (ws->isOpen()) {
        Logger::log(level::debug, "WebSocket: '%s' is open", shown.c_str());
        std::this_thread::sleep_for(kOpenStatusPeriod);
    }
    return true;
}

void setupWsClientCallbacks(std::shared_ptr<rtc::WebSocket> ws, bool isLocal) {
    std::weak_ptr<rtc::WebSocket> weak = ws;
    ws->onOpen([] { Logger::log(level::info, "WebSocket: %s", "onOpen"); });
    ws->onClosed([] { Logger::log(level::warning, "WebSocket: %s", "onClosed"); });
    ws->onError([](std::string error) {
        Logger::log(level::error, "WebSocket: error: %s", error.c_str());
    });
    ws->onMessage([weak, isLocal](rtc::message_variant message) {
        onWsMessage(weak, isLocal, std::move(message));
    });
}

std::optional<json> parseSignalingText(const std::string& text) {
    if (nestsDeeperThan(text, kMaxSignalingDepth)) {
        Logger::log(level::error, "WebSocket: JSON parse error: %s",
                    "arrays or objects nested too deep");
        return std::nullopt;
    }
    try {
        return json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const json::exception& e) {
        Logger::log(level::error, "WebSocket: JSON parse error: %s", e.what());
    }
    return std::nullopt;
}

void handleSignalingMessage(const json& message, std::weak_ptr<rtc::WebSocket> ws, bool isLocal) {
    try {
        Logger::log(level::debug, "message: %s", message.dump(4).c_str());
        if (!message.is_object() || !message.contains("id") || !message.contains("type")) {
            Logger::log(level::warning, "message missing 'id' or 'type'");
            return;
        }
        const std::string id = message.at("id").get<std::string>();
        const std::string type = message.at("type").get<std::string>();
        if (type == "ping") {
            sendPong(message, ws);
        } else if (type == "request") {
            handleRequest(id, ws, isLocal);
        } else if (type == "answer") {
            handleAnswer(message, id, type);
        } else {
            Logger::log(level::warning, "Unknown message type: %s", type.c_str());
        }
    } catch (const std::exception& e) {
        Logger::log(level::error, "%s", e.what());
    }
}

void OfferCallback::operator()(rtc::PeerConnection::GatheringState state) const {
    try {
        std::ostringstream stateText;
        stateText << state;
        Logger::log(level::debug, "PeerConnection: %s -> '%s'", "onGatheringStateChange",
                    stateText.str().c_str());
        if (state != rtc::PeerConnection::GatheringState::Complete) return;
        auto pc = peerConnection.lock();
        if (!pc) return;
        const std::optional<rtc::Description> description = pc->localDescription();
        if (!description) return;
        const json offer = {
            {"id", id}, {"type", description->typeString()}, {"sdp", std::string(*description)}};
        auto socket = ws.lock();
        if (!socket) return;  // the leg has reconnected: the offer is dropped
        socket->send(offer.dump());
    } catch (const std::exception& e) {
        Logger::log(level::error, "%s", e.what());
    }
}
