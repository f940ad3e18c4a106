#include "streamer/media_tracks.h"

#include <exception>
#include <utility>

#include <rtc/description.h>
#include <rtc/mediahandler.h>
#include <rtc/rtcpnackresponder.h>
#include <rtc/rtcpsrreporter.h>
#include <rtc/rtppacketizationconfig.h>
#include <rtc/rtppacketizer.h>
#include <rtc/track.h>

#include "common/logger.h"
#include "streamer/process_objects.h"

using yovapp::level;
using yovapp::Logger;

namespace {

constexpr uint32_t kOpusClockRate = 48000;   // RFC 7587 section 4.1
constexpr size_t kNackHistoryPackets = 512;  // packets kept for retransmission

// The key's value, or null when the object lacks it (or is no object): a later conversion
// then fails with the JSON library's type error.
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    static const nlohmann::json kNull;
    if (!object.is_object()) return kNull;
    const auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

// The first entry of the medium's "rtp" list; an empty one (lacking every key) when the list
// is empty or missing.
const nlohmann::json& firstRtpEntry(const nlohmann::json& media) {
    static const nlohmann::json kEmpty = nlohmann::json::object();
    const nlohmann::json& rtp = member(media, "rtp");
    return rtp.is_array() && !rtp.empty() ? rtp.front() : kEmpty;
}

// Reporter and NACK responder after `root`; the track takes the chain.
std::shared_ptr<rtc::RtcpSrReporter> attachChain(
    rtc::Track& track, const std::shared_ptr<rtc::MediaHandler>& root,
    const std::shared_ptr<rtc::RtpPacketizationConfig>& config) {
    auto reporter = std::make_shared<rtc::RtcpSrReporter>(config);
    root->addToChain(reporter);
    root->addToChain(std::make_shared<rtc::RtcpNackResponder>(kNackHistoryPackets));
    track.setMediaHandler(root);
    return reporter;
}

}  // namespace

void setupVideoTrack(Client& client, const nlohmann::json& media, uint32_t ssrc,
                     const std::string& cname, const std::string& msid,
                     std::function<void()> onOpen) {
    rtc::Description::Video description(cname, rtc::Description::Direction::SendOnly);
    const nlohmann::json& entry = firstRtpEntry(media);
    const int payloadType = member(entry, "payload").get<int>();
    const std::string codec = member(entry, "codec").get<std::string>();
    const uint32_t clockRate = member(entry, "rate").get<uint32_t>();
    description.addVideoCodec(payloadType, codec);
    description.addSSRC(ssrc, cname, msid, cname);
    std::shared_ptr<rtc::Track> track = client.peerConnection->addTrack(description);

    auto config = std::make_shared<rtc::RtpPacketizationConfig>(
        ssrc, cname, static_cast<uint8_t>(payloadType & 0xFF), clockRate, 0);
    auto reporter = attachChain(*track, std::make_shared<rtc::MediaHandler>(), config);
    track->onOpen(onOpen);
    client.video = std::make_shared<ClientTrackData>(track, reporter);
}

void setupAudioTrack(Client& client, int payloadType, uint32_t ssrc, const std::string& cname,
                     const std::string& msid, std::function<void()> onOpen) {
    rtc::Description::Audio description(cname, rtc::Description::Direction::SendOnly);
    description.addOpusCodec(payloadType, kOpusFormatParameters);
    description.addSSRC(ssrc, cname, msid, cname);
    std::shared_ptr<rtc::Track> track = client.peerConnection->addTrack(description);

    auto config = std::make_shared<rtc::RtpPacketizationConfig>(
        ssrc, cname, static_cast<uint8_t>(payloadType & 0xFF), kOpusClockRate, 0);
    auto packetizer = std::make_shared<rtc::AudioRtpPacketizer<kOpusClockRate>>(config);
    auto reporter = attachChain(*track, packetizer, config);
    track->onOpen(onOpen);
    client.audio = std::make_shared<ClientTrackData>(track, reporter);
}

TrackOpenHandler::TrackOpenHandler(std::string clientId, std::weak_ptr<Client> weakClient,
                                   bool video)
    : id(std::move(clientId)), client(std::move(weakClient)), isVideo(video) {}

void TrackOpenHandler::operator()() const {
    mainQueue.post([weak = client, video = isVideo] {
        try {
            if (std::shared_ptr<Client> alive = weak.lock()) {
                streamManager.onTrackOpened(alive, video);
            }
        } catch (const std::exception& e) {  // a job lets nothing escape
            Logger::log(level::error, "%s", e.what());
        }
    });
    if (isVideo) {
        Logger::log(level::debug, "Video from '%s' opened", id.c_str());
    } else {
        Logger::log(level::debug, "Audio from '%s' opened", id.c_str());
    }
}

TrackOpenHandler onVideoTrackOpen(std::string id, std::weak_ptr<Client> client) {
    return TrackOpenHandler(std::move(id), std::move(client), true);
}

TrackOpenHandler onAudioTrackOpen(std::string id, std::weak_ptr<Client> client) {
    return TrackOpenHandler(std::move(id), std::move(client), false);
}
