// The local signalling relay: every connection names itself and its partner in its path
// ("/connect?name=A&partnerName=B"); each message is forwarded unchanged to the open
// connection registered under the sender's partner name.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <rtc/websocket.h>
#include <rtc/websocketserver.h>

// The relay task: one server for as long as the run flag is set.
void runSignalingServer(const rtc::WebSocketServerConfiguration& config);
void setupWsServerCallbacks(std::shared_ptr<rtc::WebSocketServer> server);
// (partner name, name) from the connection's path; both empty when it does not parse.
std::pair<std::string, std::string> parseRelayPath(std::shared_ptr<rtc::WebSocket> ws);
// The same for a path text (what parseRelayPath matches), for tests and fuzzing.
std::pair<std::string, std::string> parseRelayPathText(const std::string& path);
