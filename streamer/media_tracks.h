// A viewer's two send-only media tracks (the camera's RTP video, Opus audio) with their RTP
// configurations and handler chains, and the handlers that report their opening to "Main".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "streamer/client.h"

// The video track: codec and payload type of the medium's first "rtp" entry, its "rate" as the
// RTP clock; a pass-through chain (the samples are RTP already) with a sender-report reporter
// and a NACK responder. Fills client.video. A first "rtp" entry without a usable "payload",
// "codec" or "rate" throws the JSON library's type error before anything is added; the WebRTC
// library's exceptions pass on.
void setupVideoTrack(Client& client, const nlohmann::json& media, uint32_t ssrc,
                     const std::string& cname, const std::string& msid,
                     std::function<void()> onOpen);
// The Opus track at 48000 Hz: a packetizer, a sender-report reporter and a NACK responder.
// Fills client.audio. The WebRTC library's exceptions pass on.
void setupAudioTrack(Client& client, int payloadType, uint32_t ssrc, const std::string& cname,
                     const std::string& msid, std::function<void()> onOpen);

// A track-open handler: posts to "Main" a job that, while the client still exists, passes the
// event to the stream manager (StreamManager::onTrackOpened), then writes a debug line. Holds
// the client weakly.
class TrackOpenHandler {
public:
    TrackOpenHandler(std::string id, std::weak_ptr<Client> client, bool isVideo);
    void operator()() const;

private:
    std::string id;
    std::weak_ptr<Client> client;
    bool isVideo;
};

TrackOpenHandler onVideoTrackOpen(std::string id, std::weak_ptr<Client> client);
TrackOpenHandler onAudioTrackOpen(std::string id, std::weak_ptr<Client> client);
