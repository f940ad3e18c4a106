#include "streamer/client_session.h"

#include <rtc/configuration.h>

#include <exception>
#include <sstream>
#include <utility>

#include "common/logger.h"
#include "streamer/data_channels.h"
#include "streamer/media_tracks.h"
#include "streamer/process_objects.h"
#include "streamer/signaling_client.h"

using yovapp::level;
using yovapp::Logger;

namespace {

bool endsSession(rtc::PeerConnection::State state) {
    using State = rtc::PeerConnection::State;
    return state == State::Disconnected || state == State::Failed || state == State::Closed;
}

// Removes whatever session is registered under id when the job runs.
void postRemoval(std::string id) {
    mainQueue.post([id = std::move(id)] {
        try {
            clientRegistry.erase(id);
        } catch (const std::exception& e) {
            Logger::log(level::error, "%s", e.what());
        }
    });
}

void onPeerStateChange(const std::string& id, rtc::PeerConnection::State state) {
    std::ostringstream text;
    text << state;
    Logger::log(level::debug, "PeerConnection: %s -> '%s'", "onStateChange", text.str().c_str());
    if (endsSession(state)) postRemoval(id);
}

void openChannel(Client& client, const std::string& label, DataChannelHandlers handlers) {
    client.openDataChannel(label, std::move(handlers.onOpen), std::move(handlers.onBinary),
                           std::move(handlers.onText));
}

}  // namespace

std::shared_ptr<Client> createClient(std::weak_ptr<rtc::WebSocket> ws, const std::string& id,
                                     bool isLocal) {
    sdpSession.init();  // a changed file takes effect with the next session
    rtc::Configuration config = isLocal ? localConfiguration : remoteConfiguration;
    auto pc = std::make_shared<rtc::PeerConnection>(std::move(config));
    if (isLocal) {
        Logger::log(level::debug, "Create local Peer Connection");
    } else {
        Logger::log(level::debug, "Create remote Peer Connection");
    }
    auto client = std::make_shared<Client>(pc);
    setupPeerConnectionCallbacks(pc, std::move(ws), id);
    setupClientCallbacks(client, id);
    pc->setLocalDescription();  // automatic negotiation is off: this alone starts the offer
    return client;
}

void setupPeerConnectionCallbacks(std::shared_ptr<rtc::PeerConnection> pc,
                                  std::weak_ptr<rtc::WebSocket> ws, std::string id) {
    pc->onStateChange([id](rtc::PeerConnection::State state) { onPeerStateChange(id, state); });
    pc->onGatheringStateChange(OfferCallback{pc, std::move(id), std::move(ws)});
}

void setupClientCallbacks(std::shared_ptr<Client> client, std::string id) {
    if (sdpSession.hasVideo()) {
        const nlohmann::json media = *sdpSession.videoMedia();
        setupVideoTrack(*client, media, 42, "video-stream", "stream0",
                        onVideoTrackOpen(id, client));
        setupAudioTrack(*client, 111, 2, "audio-stream", "stream0", onAudioTrackOpen(id, client));
    }
    openChannel(*client, "joystick", joystickHandlers(id));
    openChannel(*client, "telemetry", telemetryHandlers(id));
    openChannel(*client, "bitrate", bitrateHandlers(id));
}
