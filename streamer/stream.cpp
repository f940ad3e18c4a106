#include "streamer/stream.h"

#include <unistd.h>

#include "streamer/now_micros.h"

Stream::Stream(std::shared_ptr<StreamSource> video, std::shared_ptr<StreamSource> audio,
               Sleeper sleep)
    : queue(std::make_unique<DispatchQueue>("StreamQueue", 1)),
      audioSource(std::move(audio)),
      videoSource(std::move(video)),
      sleeper(std::move(sleep)) {
    if (!sleeper) sleeper = [](uint32_t micros) { ::usleep(micros); };
}

Stream::~Stream() {
    // Like stop(), except that the sources are stopped only once no step can touch them.
    const bool wasRunning = running.exchange(false);
    queue->clearPending();
    audioSource->interrupt();  // a step in progress returns from its read; it posts nothing
    videoSource->interrupt();
    queue.reset();  // joins the worker
    if (wasRunning) {
        audioSource->stop();
        videoSource->stop();
    }
}

void Stream::setSampleCallback(SampleCallback callback) { sampleCallback = std::move(callback); }

void Stream::start() {
    std::lock_guard<std::mutex> lock(mutex);
    if (running) return;
    running = true;
    startTime = static_cast<uint64_t>(nowMicros());
    audioSource->start();
    videoSource->start();
    postStep();
}

void Stream::stop() {
    if (!running) return;
    running = false;
    queue->clearPending();
    audioSource->stop();
    videoSource->stop();
}

void Stream::postStep() {
    queue->post([this] { sendSample(); });
}

void Stream::sendSample() {
    std::unique_lock<std::mutex> lock(mutex);
    if (!running) return;
    const auto [source, kind] = pickNextSource(lock);
    deliver(*source, kind);
    // Even when the callback has just stopped the stream.
    if (kind == StreamSourceType::Video) {
        readVideoServingAudio();
    } else {
        source->readNextSample();
    }
    // A stopped chain ends here rather than with one more step: a start() waiting for the
    // mutex must not find a step of the old chain queued before the first of its own.
    if (running) postStep();
}

void Stream::deliver(StreamSource& source, StreamSourceType kind) {
    std::vector<std::byte> sample = source.currentSample();
    const uint64_t time = source.sampleTimeUs();
    sampleCallback(kind, time, std::move(sample));  // nothing happens without a callback
}

void Stream::readVideoServingAudio() {
    while (running) {
        const int64_t deadline = audioDeadline();
        if (deadline == kNoDeadline) break;
        if (videoSource->readNextSampleUntil(deadline)) return;
        // The audio sample is due, and earlier than any packet that has not arrived yet.
        deliver(*audioSource, StreamSourceType::Audio);
        audioSource->readNextSample();
    }
    videoSource->readNextSample();  // returns at once when the destructor interrupted it
}

int64_t Stream::audioDeadline() {
    const uint64_t due = audioSource->sampleTimeUs();
    // A source parked at 0 - frame duration lies some 2^64 microseconds ahead.
    if (due > kLatestAudioTime) return kNoDeadline;
    return static_cast<int64_t>(startTime + due);  // the source looks at once when it has passed
}

Stream::Pick Stream::pickNextSource(std::unique_lock<std::mutex>& lock) {
    const uint64_t audioTime = audioSource->sampleTimeUs();
    const uint64_t videoTime = videoSource->sampleTimeUs();
    Pick pick = audioTime < videoTime ? Pick{audioSource, StreamSourceType::Audio}
                                      : Pick{videoSource, StreamSourceType::Video};
    const uint64_t due = pick.first->sampleTimeUs();
    const uint64_t now = static_cast<uint64_t>(nowMicros());
    const uint64_t elapsed = now - startTime;  // modulo 2^64: a clock set back makes it huge
    if (due > elapsed) {
        const uint64_t wait = (startTime + due) - now;
        lock.unlock();
        sleeper(static_cast<uint32_t>(wait));  // the low 32 bits
        lock.lock();  // throws std::system_error when it fails
    }
    return pick;
}
