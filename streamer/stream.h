// The paced sample pump: merges the video and audio sources into one series of samples in
// time order and hands each, when it is due, to the sample callback.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <rtc/common.h>

#include "streamer/dispatch_queue.h"
#include "streamer/stream_source.h"

// Runs on its own queue "StreamQueue" as a chain of steps: each step waits until the earlier
// source's sample is due (video on a tie), delivers it, reads that source's next sample and
// queues the next step. Writes no log lines.
//
// The video read waits for the camera's next datagram only until the audio sample is due
// (StreamSource::readNextSampleUntil); each audio sample that comes due first is delivered
// within the same step, its successor read, and the wait goes on. A packet that has not
// arrived yet is taken as later than that audio sample. With no audio due (a parked source),
// or once the stream is stopped, the read is the plain one.
//
// The callback runs on the queue's thread with the stream's mutex held. It may call stop(),
// never start(). Neither it nor the sources may let an exception escape.
class Stream : public std::enable_shared_from_this<Stream> {
public:
    enum class StreamSourceType { Audio = 0, Video = 1 };
    using SampleCallback = std::function<void(StreamSourceType, uint64_t, std::vector<std::byte>)>;
    // The pacing sleep, in microseconds; the default is usleep.
    using Sleeper = std::function<void(uint32_t)>;

    Stream(std::shared_ptr<StreamSource> videoSource, std::shared_ptr<StreamSource> audioSource,
           Sleeper sleeper = {});
    // Stops the stream if it runs, ends a step that waits in a source's read (interrupt),
    // joins the queue's worker, and only then stops and releases the sources.
    virtual ~Stream();

    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    void setSampleCallback(SampleCallback callback);
    // Starts the sources (audio, then video) and a new chain of steps, unless running.
    void start();
    // Ends the chain and stops the sources (audio, then video), if running. Takes no lock: call
    // it from the callback (or with no step in progress).
    void stop();
    bool isRunning() const { return running.load(); }

private:
    using Pick = std::pair<std::shared_ptr<StreamSource>, StreamSourceType>;

    void sendSample();  // one step, on the queue
    // The earlier source, once its sample is due; sleeps with `lock` released.
    Pick pickNextSource(std::unique_lock<std::mutex>& lock);
    void postStep();
    // Hands the source's current sample to the callback.
    void deliver(StreamSource& source, StreamSourceType kind);
    // The video source's next sample, delivering the audio samples that come due meanwhile.
    void readVideoServingAudio();
    // When the audio sample is due on the wall clock (nowMicros); kNoDeadline for a time past
    // kLatestAudioTime.
    int64_t audioDeadline();

    static constexpr int64_t kNoDeadline = INT64_MAX;
    static constexpr uint64_t kLatestAudioTime = uint64_t{1} << 62;  // startTime + it fits

    uint64_t startTime = 0;
    std::mutex mutex;  // serialises start() and the steps
    std::unique_ptr<DispatchQueue> queue;  // shut down first in the destructor
    std::atomic<bool> running{false};
    std::shared_ptr<StreamSource> audioSource;
    std::shared_ptr<StreamSource> videoSource;
    rtc::synchronized_callback<StreamSourceType, uint64_t, std::vector<std::byte>> sampleCallback;
    Sleeper sleeper;
};
