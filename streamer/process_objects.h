// The streamer's process-wide objects. They are all defined in process_objects.cpp, in this
// order, so that they are built in it before main runs and destroyed in reverse at exit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <rtc/configuration.h>

#include "common/bitrate_controller.h"
#include "streamer/client_registry.h"
#include "streamer/dispatch_queue.h"
#include "streamer/rc_override_client.h"
#include "streamer/sdp_session.h"
#include "streamer/stream_manager.h"
#include "streamer/telemetry_proxy.h"
#include "streamer/websocket_registry.h"

extern DispatchQueue mainQueue;                         // "Main", one worker
extern SdpSession sdpSession;                           // on Defaults::rtsp_sdp_file
extern rtc::Configuration remoteConfiguration;          // the configured STUN and TURN servers
extern rtc::Configuration localConfiguration;           // no ICE servers
extern ClientRegistry clientRegistry;
extern WebSocketRegistry webSocketRegistry;
extern StreamManager streamManager;
extern std::unique_ptr<RcOverrideClient> rcOverrideClient;  // filled by main
extern std::unique_ptr<TelemetryProxy> telemetryProxy;      // filled by main
extern AdaptiveBitrateController bitrateController;

// The camera-settings byte, stored by main before the controller's callback is installed.
extern std::atomic<std::uint8_t> cameraSettingsByte;
// Format parameters of every audio track.
extern const std::string kOpusFormatParameters;
