#include "streamer/process_objects.h"

#include "common/defaults.h"

// Order matters: built top to bottom before main, destroyed bottom to top after it.
DispatchQueue mainQueue("Main", 1);
SdpSession sdpSession(yovapp::Defaults::rtsp_sdp_file());
rtc::Configuration remoteConfiguration;
rtc::Configuration localConfiguration;
ClientRegistry clientRegistry;
WebSocketRegistry webSocketRegistry;
StreamManager streamManager(&sdpSession);
std::unique_ptr<RcOverrideClient> rcOverrideClient;
std::unique_ptr<TelemetryProxy> telemetryProxy;
AdaptiveBitrateController bitrateController;

std::atomic<std::uint8_t> cameraSettingsByte{0};
const std::string kOpusFormatParameters =
    "minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1";
