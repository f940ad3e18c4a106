// The local signalling relay: every connection names itself and its partner in its path
// ("/connect?name=A&partnerName=B"); each message is forwarded unchanged to the open
// connection registered under the sender's partner name.
#pragma once

#include <cstddef>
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

// A longer path does not parse (a warning, then "No matches found"). std::regex matches by
// recursion, about 0.5 KB of stack per character of the path (2 KB with AddressSanitizer):
// a path of the WebSocket layer's whole 16 KiB upgrade request would take 8 MB, a thread's
// entire stack. Names of the relay's peers are short.
inline constexpr std::size_t kMaxRelayPathLength = 2048;
