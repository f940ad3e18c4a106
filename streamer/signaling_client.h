// The streamer's two signalling legs: a WebSocket client that dials its URL, hands every text
// message to the "Main" queue as parsed JSON, and dials again 1 s after each close; the
// handling of the messages ("ping", "request", "answer"); and the offer that a session sends
// back on its signalling socket once ICE gathering is complete.
#pragma once

#include <rtc/peerconnection.h>
#include <rtc/websocket.h>

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// Deepest nesting of arrays and objects taken in a signalling message. Messages are flat
// objects; the debug dump recurses once per level, so a deeper text would only use up the
// worker's stack. A deeper text is refused like one that does not parse.
inline constexpr std::size_t kMaxSignalingDepth = 64;

// One leg's task: a fresh socket per attempt, 1 s between attempts. Returns when it finds the
// run flag cleared before an attempt. An exception of the WebSocket layer (a URL it rejects)
// is logged and ends the leg.
void runSignalingClient(const rtc::WebSocketConfiguration& config, const std::string& url,
                        bool isLocal);
// Opens ws on url and returns once the attempt has failed or the connection has closed.
// Always true.
bool connectAndWait(const std::shared_ptr<rtc::WebSocket>& ws, const std::string& url);
// The four callbacks, registered before the socket is opened. They hold ws weakly.
void setupWsClientCallbacks(std::shared_ptr<rtc::WebSocket> ws, bool isLocal);

// The onMessage path for one text: parsed strictly (no comments, nothing after the value, at
// most kMaxSignalingDepth levels); empty, with an error line, when it does not parse.
std::optional<nlohmann::json> parseSignalingText(const std::string& text);
// Handles one message; runs on the "Main" worker. Never throws: a failure is logged and the
// message dropped.
void handleSignalingMessage(const nlohmann::json& message, std::weak_ptr<rtc::WebSocket> ws,
                            bool isLocal);

// The gathering-state callback of one session: when gathering is complete, sends
// {"id", "sdp", "type"} with the local offer on the socket that carried the "request",
// unless the peer connection or the socket is gone. Holds both weakly. Never throws.
struct OfferCallback {
    std::weak_ptr<rtc::PeerConnection> peerConnection;
    std::string id;
    std::weak_ptr<rtc::WebSocket> ws;

    void operator()(rtc::PeerConnection::GatheringState state) const;
};
