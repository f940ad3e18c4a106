#include "streamer/sample_delivery.h"

#include <exception>
#include <memory>
#include <string>

#include <rtc/rtcpsrreporter.h>
#include <rtc/rtppacketizationconfig.h>
#include <rtc/track.h>

#include "common/logger.h"
#include "streamer/client_track_data.h"
#include "streamer/process_objects.h"

namespace {

constexpr double kReportIntervalSeconds = 1.0;  // a sender report once more than this passed

void sendTo(const ClientTrackRef& entry, bool isVideo, uint64_t time,
            const std::vector<std::byte>& sample) {
    try {
        const std::shared_ptr<ClientTrackData> data = entry.trackData;
        const std::shared_ptr<rtc::RtpPacketizationConfig> config = data->srReporter->rtpConfig;
        const double seconds = static_cast<double>(time) / 1000000.0;
        // Both unsigned 32-bit: the sum and the difference wrap at 2^32.
        config->timestamp = config->startTimestamp + config->secondsToTimestamp(seconds);
        const uint32_t sinceReport = config->timestamp - data->srReporter->lastReportedTimestamp();
        if (config->timestampToSeconds(sinceReport) > kReportIntervalSeconds) {
            data->srReporter->setNeedsToReport();
        }
        data->track->send(rtc::binary(sample));
    } catch (const std::exception& e) {
        yovapp::Logger::log(yovapp::level::error, "Failed to send %s sample to client %s: %s",
                            isVideo ? "video" : "audio", entry.clientId.c_str(), e.what());
    }
}

}  // namespace

void onStreamSample(Stream::StreamSourceType type, uint64_t time,
                    const std::vector<std::byte>& sample) {
    deliverSample(clientRegistry, streamManager, type, time, sample);
}

void deliverSample(ClientRegistry& registry, StreamManager& manager,
                   Stream::StreamSourceType type, uint64_t time,
                   const std::vector<std::byte>& sample) {
    const bool isVideo = type == Stream::StreamSourceType::Video;
    std::vector<ClientTrackRef> receivers;
    receivers.reserve(registry.count());
    registry.forEach([&](const std::string& id, std::shared_ptr<Client> client) {
        if (client->getState() != Client::State::Ready) return;
        const auto& trackData = isVideo ? client->video : client->audio;
        if (!trackData) return;
        receivers.emplace_back(id, *trackData);
    });
    if (receivers.empty()) {
        manager.stopStreaming();
        return;
    }
    for (const ClientTrackRef& entry : receivers) sendTo(entry, isVideo, time, sample);
}
