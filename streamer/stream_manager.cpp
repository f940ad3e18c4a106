#include "streamer/stream_manager.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/logger.h"
#include "streamer/file_parser.h"
#include "streamer/rtp_stream_source.h"
#include "streamer/video_input.h"

using yovapp::level;
using yovapp::Logger;
using State = Client::State;

namespace {

constexpr unsigned kAudioFramesPerSecond = 50;  // 20 ms Opus frames

State nextState(State state, bool isVideo) {
    switch (state) {
        case State::Waiting: return isVideo ? State::WaitingForAudio : State::WaitingForVideo;
        case State::WaitingForAudio: return isVideo ? state : State::Ready;
        case State::WaitingForVideo: return isVideo ? State::Ready : state;
        default: return state;
    }
}

}  // namespace

StreamManager::StreamManager(SdpSession* session) : sdpSession(session) {}

StreamManager::~StreamManager() {
    std::shared_ptr<Stream> last;
    {
        std::lock_guard<std::mutex> lock(streamMutex);
        last = std::move(stream);
    }
    last.reset();  // the stream's step in progress may still call the listeners
}

void StreamManager::addSampleListener(SampleListener listener) {
    if (!listener) {  // would throw inside the pump
        Logger::log(level::warning, "Empty sample listener ignored");
        return;
    }
    listeners.push_back(std::move(listener));
}

void StreamManager::onTrackOpened(std::shared_ptr<Client> client, bool isVideo) {
    const State before = client->getState();
    const State after = nextState(before, isVideo);
    if (after != before) client->setState(after);
    if (client->getState() == State::Ready) startStreaming();
}

void StreamManager::startStreaming() {
    std::shared_ptr<Stream> current = currentStream();
    if (!current) {
        current = createStream();
        if (!current) {
            Logger::log(level::error, "Failed to create stream");
            return;
        }
        std::lock_guard<std::mutex> lock(streamMutex);
        stream = current;
    }
    if (current->isRunning()) return;
    current->start();
    Logger::log(level::info, "Stream started");
}

void StreamManager::stopStreaming() {
    std::shared_ptr<Stream> current = currentStream();
    if (!current || !current->isRunning()) return;
    current->stop();
    Logger::log(level::info, "Stream stopped");
}

std::shared_ptr<Stream> StreamManager::createStream() {
    if (!sdpSession->hasVideo()) {
        Logger::log(level::warning, "No video in SDP, cannot create stream");
        return nullptr;
    }
    try {
        const std::optional<nlohmann::json> session = sdpSession->parsedSdp();
        const std::optional<nlohmann::json> media = sdpSession->videoMedia();
        if (!session || !media) throw std::runtime_error("no parsed SDP session");
        const VideoInput input = videoInputFrom(*session, *media);
        auto video = std::make_shared<RtpStreamSource>(input.ip, input.port, input.clockRate);
        auto audio = std::make_shared<OPUSFileParser>("", true, kAudioFramesPerSecond);
        auto created = std::make_shared<Stream>(std::move(video), std::move(audio));
        created->setSampleCallback(
            [this](Stream::StreamSourceType kind, uint64_t time, std::vector<std::byte> sample) {
                notifyListeners(kind, time, sample);
            });
        return created;
    } catch (const std::exception& e) {
        Logger::log(level::error, "Failed to create stream: %s", e.what());
        return nullptr;
    }
}

void StreamManager::notifyListeners(Stream::StreamSourceType kind, uint64_t time,
                                    const std::vector<std::byte>& sample) {
    for (const SampleListener& listener : listeners) listener(kind, time, sample);
}

std::shared_ptr<Stream> StreamManager::currentStream() {
    std::lock_guard<std::mutex> lock(streamMutex);
    return stream;
}
