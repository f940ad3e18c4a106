// Pieces of the streamer's start-up and supervision that main wires together.
#pragma once

#include <memory>
#include <string>

#include <rtc/global.h>

#include "common/bitrate_controller.h"
#include "common/url.h"
#include "streamer/client.h"

// The WebRTC library's log, into the streamer's logger at 6 minus the library's level (7 for
// any level above Verbose), each line flushed.
void rtcLogForwarder(rtc::LogLevel level, std::string message);
// Writes the bitrate record: the camera-settings byte, then bytes 1 to 8 of the result.
void onBitrateCalculated(const AdaptiveBitrateController::BitrateInfo& result);
// One supervision line per client: "\t %s: '%s'" with the id and its state's text.
void logClientState(const std::string& id, std::shared_ptr<Client> client);
// One pass of the supervision loop (clients, queue length, stream state).
void logSupervision();

// "<scheme>://<host>:<port>/connect?token=<token>"; the configured path and query are not used.
std::string composeRemoteUrl(const URL& server, const std::string& token);
// "ws://0.0.0.0:<port>/connect?name=<device>&partnerName=GS<device>".
std::string composeLocalUrl(int port, const std::string& deviceName);
