// The stream pump with scripted sources: time order with ties to video, a parked source, a stop
// from inside the callback, idempotent start and stop, the 32-bit pacing sleep, and destruction
// while a step waits in the real RTP source's receive. With the real RTP source and the real
// clock: audio that comes due while the camera is silent goes out on time, a datagram between
// audio frames goes out when it arrives, and destruction or a stop during that wait.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "streamer/now_micros.h"
#include "streamer/rtp_stream_source.h"
#include "streamer/stream.h"
#include "tests/unit/streamer/media_test_support.h"
#include "tests/unit/support/log_capture.h"

namespace {

using media_test::kNever;
using media_test::kWait;
using media_test::ScriptedSource;
using Kind = Stream::StreamSourceType;

// Runs a Stream on a video and an audio source and checks what its callback gets, in which order
// and when. A step takes the source with the earlier next sample, waits until it is due, hands it
// to the callback and then reads that source again; stopping ends this chain of steps. The first
// fixture uses scripted sources and shortened sleeps, the second a real RTP receiver and the real
// clock. Samples arrive outside the test's thread, so Collector stores them under a lock and wakes
// the waiting test.
struct Delivered {
    Kind kind;
    uint64_t time;
    std::vector<std::byte> bytes;
    int64_t at;  // nowMicros when the callback got it
};

// Collects the delivered samples; `onSample` (called with the count so far) may stop the
// stream.
class Collector {
public:
    // Read without the lock, so it has to be set before the stream starts.
    std::function<void(size_t)> onSample;

    // The callback keeps a pointer to this collector, which therefore has to outlive the stream's
    // use of it.
    Stream::SampleCallback callback() {
        return [this](Kind kind, uint64_t time, std::vector<std::byte> bytes) {
            size_t count = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                samples_.push_back({kind, time, std::move(bytes), nowMicros()});
                // The count is taken under the lock, so each call of onSample gets its own number
                // even though the call comes later.
                count = samples_.size();
            }
            changed_.notify_all();
            // Runs inside the stream's step and after the lock is released, so it may stop the
            // stream or call samples() without blocking itself.
            if (onSample) onSample(count);
        };
    }
    // Returns once at least count samples are there, or false after kWait; more may have arrived
    // by then.
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] { return samples_.size() >= count; });
    }
    // Returns a copy, so a test can walk through it while the stream is still delivering.
    std::vector<Delivered> samples() {
        std::lock_guard<std::mutex> lock(mutex_);
        return samples_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Delivered> samples_;
};

// Records each pacing sleep and sleeps at most 1 ms of it.
class RecordingSleeper {
public:
    Stream::Sleeper sleeper() {
        return [this](uint32_t micros) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Records the full request and not the shortened sleep, so a test can check waits
                // of seconds without spending them.
                waits_.push_back(micros);
            }
            // The stream does not look at the clock again after the sleep, so a shortened sleep
            // brings the sample early and leaves the order as it was.
            const uint32_t slept = std::min<uint32_t>(micros, 1000);
            std::this_thread::sleep_for(std::chrono::microseconds(slept));
        };
    }
    std::vector<uint32_t> waits() {
        std::lock_guard<std::mutex> lock(mutex_);
        return waits_;
    }

private:
    std::mutex mutex_;
    std::vector<uint32_t> waits_;
};

class StreamTest : public ::testing::Test {
protected:
    // The lists hold the due times in microseconds. audioLater is the time that the audio source
    // gives when its list is used up; by default that is kNever, so audio is no longer picked.
    void make(std::vector<uint64_t> videoTimes, std::vector<uint64_t> audioTimes,
              uint64_t audioLater = kNever) {
        video = std::make_shared<ScriptedSource>(std::move(videoTimes));
        audio = std::make_shared<ScriptedSource>(std::move(audioTimes), audioLater);
        stream = std::make_shared<Stream>(video, audio, sleeper.sleeper());
        stream->setSampleCallback(collector.callback());
    }
    // The callback stops the stream at the n-th sample.
    void stopAt(size_t n) {
        collector.onSample = [this, n](size_t count) {
            // Equality, not "at least", so samples after the n-th do not stop the stream again.
            if (count == n) stream->stop();
        };
    }

    // The stream holds callbacks into sleeper and collector, so both are declared before it and
    // destroyed after it.
    RecordingSleeper sleeper;
    Collector collector;
    std::shared_ptr<ScriptedSource> video;
    std::shared_ptr<ScriptedSource> audio;
    std::shared_ptr<Stream> stream;
};

TEST_F(StreamTest, SamplesComeInTimeOrderWithTiesToVideo) {
    // Both sources have a sample at 0 and at 20000, and video goes first each time. Audio at 10000
    // passes between them because video is not due before 20000.
    make({0, 20000, 30000}, {0, 10000, 20000, 40000});
    stopAt(7);
    stream->start();
    ASSERT_TRUE(collector.waitFor(7));
    const struct {
        Kind kind;
        uint64_t time;
    } expected[] = {{Kind::Video, 0},     {Kind::Audio, 0},     {Kind::Audio, 10000},
                    {Kind::Video, 20000}, {Kind::Audio, 20000}, {Kind::Video, 30000},
                    {Kind::Audio, 40000}};
    const auto samples = collector.samples();
    // At least seven, so only the order of the first seven is fixed here.
    ASSERT_GE(samples.size(), 7u);
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(samples[i].kind, expected[i].kind) << i;
        EXPECT_EQ(samples[i].time, expected[i].time) << i;
    }
    EXPECT_EQ(samples[3].bytes, std::vector<std::byte>{std::byte{1}}) << "video's second sample";
}

TEST_F(StreamTest, AnAudioSourceParkedAtMinusOneFrameIsNeverPicked) {
    std::vector<uint64_t> videoTimes;
    for (uint64_t t = 0; t < 30; ++t) videoTimes.push_back(t * 100);
    // The unsigned subtraction wraps to 2^64 - 20000, which is later than any video time. A signed
    // comparison would take it for -20000 and pick audio first.
    make(videoTimes, {}, 0 - uint64_t{20000});
    stopAt(30);
    stream->start();
    ASSERT_TRUE(collector.waitFor(30));
    for (const Delivered& sample : collector.samples()) EXPECT_EQ(sample.kind, Kind::Video);
    // No read at all: a source is read only after one of its samples was picked.
    EXPECT_EQ(audio->reads(), 0);
}

TEST_F(StreamTest, AStopFromTheCallbackReadsOnceMoreAndEndsTheChain) {
    make({0}, {kNever});
    collector.onSample = [this](size_t) { stream->stop(); };
    stream->start();
    ASSERT_TRUE(collector.waitFor(1));
    // The read follows the callback in the same step, so it may not have happened yet when waitFor
    // returns.
    ASSERT_TRUE(media_test::eventually([&] { return video->reads() == 1; }));
    EXPECT_FALSE(stream->isRunning());
    EXPECT_EQ(video->stops(), 1);
    EXPECT_EQ(audio->stops(), 1);
    EXPECT_TRUE(sleeper.waits().empty()) << "a sample that is due goes without a sleep";
    // A pause for a wrongly surviving chain to show itself; the counts below must not have moved.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(collector.samples().size(), 1u);
    EXPECT_EQ(video->reads(), 1);

    stream->start();  // a new chain, just one
    ASSERT_TRUE(collector.waitFor(2));
    ASSERT_TRUE(media_test::eventually([&] { return video->reads() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // If the old chain had gone on beside the new one, there would be more than one further sample
    // or read.
    EXPECT_EQ(collector.samples().size(), 2u);
    EXPECT_EQ(video->starts(), 2);
    EXPECT_EQ(audio->starts(), 2);
}

TEST_F(StreamTest, StartAndStopChangeNothingInTheStateTheyWouldProduce) {
    make({0}, {kNever});
    // The stream has not been started, so this stop must not reach the sources.
    stream->stop();
    EXPECT_EQ(video->stops(), 0);
    collector.onSample = [this](size_t count) {
        // Limits the double stop to the first sample, so the counts below come from one run.
        if (count != 1) return;
        stream->stop();
        stream->stop();
    };
    stream->start();
    stream->start();
    ASSERT_TRUE(collector.waitFor(1));
    ASSERT_TRUE(media_test::eventually([&] { return video->reads() == 1; }));
    // The second start found the stream running, or came after the callback's stop had not yet
    // taken effect; in either reading the sources are expected to have been started once.
    EXPECT_EQ(video->starts(), 1);
    EXPECT_EQ(audio->starts(), 1);
    EXPECT_EQ(video->stops(), 1);
    EXPECT_EQ(audio->stops(), 1);
}

TEST_F(StreamTest, AWaitBeyond2To32MicrosecondsSleepsItsLow32Bits) {
    // The wait is 4294967296 + 3000000 microseconds less the time since the start. Cut to 32 bits,
    // the first term vanishes and about 3000000 is left.
    make({(uint64_t{1} << 32) + 3000000}, {kNever});
    stopAt(1);
    stream->start();
    ASSERT_TRUE(collector.waitFor(1));
    const auto waits = sleeper.waits();
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_LE(waits[0], 3000000u);
    // Leaves up to a second between the start and the computation of the wait, for a slow machine.
    EXPECT_GT(waits[0], 2000000u);
}

TEST_F(StreamTest, NoCallbackDropsTheSamplesAndTheChainGoesOn) {
    // Built by hand because make() would set a callback.
    video = std::make_shared<ScriptedSource>(std::vector<uint64_t>{0, 0, 0});
    audio = std::make_shared<ScriptedSource>(std::vector<uint64_t>{});
    stream = std::make_shared<Stream>(video, audio, sleeper.sleeper());
    stream->start();
    // Three reads mean that each of the three samples was taken and dropped, and the chain still
    // went on.
    EXPECT_TRUE(media_test::eventually([&] { return video->reads() >= 3; }));
}

TEST(StreamDestructionTest, EndsAStepThatWaitsInTheVideoReceive) {
    LogCapture log;
    // Port 0 lets the system choose a free port. Nothing is sent to it, so the receive has no
    // reason to return by itself.
    auto video = std::make_shared<RtpStreamSource>("127.0.0.1", 0);
    auto audio = std::make_shared<ScriptedSource>(std::vector<uint64_t>{}, kNever);
    auto stream = std::make_shared<Stream>(video, audio);
    Collector collector;
    stream->setSampleCallback(collector.callback());
    stream->start();
    ASSERT_TRUE(collector.waitFor(1)) << "the empty video sample at 0 comes at once";
    EXPECT_TRUE(collector.samples()[0].bytes.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into the receive

    // The reset runs on another thread so that its duration can be checked against kWait.
    auto done = std::async(std::launch::async, [&stream] { stream.reset(); });
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(audio->stops(), 1) << "the running stream stops its sources";
    // The interrupted receive ends without handing an empty or partial packet to the callback.
    EXPECT_EQ(collector.samples().size(), 1u);
    EXPECT_TRUE(log.at(yovapp::level::error).empty());
}

// The camera is the real RTP source on 127.0.0.1, the audio scripted; the pacing is the real
// clock's. Each run begins with the source's empty packet at 0, delivered at once.
class StreamWithCameraTest : public ::testing::Test {
protected:
    // How late a sample may leave and still count as on time: a loaded machine's wake-up
    // latency, well below the 20 ms between audio frames.
    static constexpr int64_t kLateUs = 15000;

    void make(std::vector<uint64_t> audioTimes) {
        video = std::make_shared<RtpStreamSource>("127.0.0.1", 0);
        audio = std::make_shared<ScriptedSource>(std::move(audioTimes), kNever);
        // No sleeper is passed, so the stream uses its own pacing and the due times hold in real
        // time.
        stream = std::make_shared<Stream>(video, audio);
        stream->setSampleCallback(collector.callback());
    }
    void start() {
        startedAt = nowMicros();  // no later than the stream's own start time
        stream->start();
    }
    void sendPacket(uint32_t timestamp) {
        // The source was bound to port 0, so the real port has to be asked from it.
        camera.send(video->port(), media_test::rtpPacket(timestamp));
    }
    // startedAt is no later than the stream's own start, so this value may be slightly too large
    // but never too small. A sample sent on time cannot look early.
    int64_t sinceStart(const Delivered& sample) const { return sample.at - startedAt; }

    LogCapture log;
    Collector collector;
    media_test::UdpSender camera;
    std::shared_ptr<RtpStreamSource> video;
    std::shared_ptr<ScriptedSource> audio;
    std::shared_ptr<Stream> stream;
    int64_t startedAt = 0;
};

TEST_F(StreamWithCameraTest, AudioDueWhileTheCameraIsSilentLeavesOnTimeBeforeTheLatePacket) {
    make({20000, 40000, 60000, 80000});
    start();
    // Five because the camera's empty packet at 0 comes before the four audio samples.
    ASSERT_TRUE(collector.waitFor(5)) << "four audio samples with no datagram at all";
    auto samples = collector.samples();
    EXPECT_EQ(samples[0].kind, Kind::Video);
    for (size_t i = 1; i < 5; ++i) {
        EXPECT_EQ(samples[i].kind, Kind::Audio) << i;
        EXPECT_EQ(samples[i].time, 20000 * i) << i;
        // For i = 2 the sample is due at 40000, so it must leave between 40000 and 55000
        // microseconds after the start.
        EXPECT_GE(sinceStart(samples[i]), static_cast<int64_t>(samples[i].time)) << "early " << i;
        EXPECT_LE(sinceStart(samples[i]), static_cast<int64_t>(samples[i].time) + kLateUs)
            << "late " << i;
    }

    // 100 ms is past the last audio at 80 ms, so the packet meets a stream that has only the
    // camera left to wait for.
    const int64_t lateArrival = startedAt + 100000;
    if (nowMicros() < lateArrival) {
        std::this_thread::sleep_for(std::chrono::microseconds(lateArrival - nowMicros()));
    }
    sendPacket(9000);
    ASSERT_TRUE(collector.waitFor(6));
    samples = collector.samples();
    EXPECT_EQ(samples[5].kind, Kind::Video);
    EXPECT_EQ(samples[5].bytes.size(), media_test::rtpPacket(9000).size());
    EXPECT_GE(samples[5].time, 100000u) << "due at its arrival";
    EXPECT_TRUE(log.at(yovapp::level::error).empty());
}

TEST_F(StreamWithCameraTest, ADatagramBetweenAudioFramesLeavesWhenItArrives) {
    // The gap up to 2 s gives the packet a long wait to interrupt; if it were held until the next
    // audio, it would be far beyond the limit.
    make({20000, 2000000});
    start();
    ASSERT_TRUE(collector.waitFor(2)) << "the empty packet and the audio at 20 ms";
    // Taken before the send, so the measured delay covers sending, receiving and delivery.
    const int64_t sentAt = nowMicros();
    sendPacket(1234);
    ASSERT_TRUE(collector.waitFor(3));
    const Delivered packet = collector.samples()[2];
    EXPECT_EQ(packet.kind, Kind::Video) << "long before the audio at 2 s";
    EXPECT_LE(packet.at - sentAt, kLateUs);
    // The packet's due time must not lie after its delivery, both counted from the start.
    EXPECT_LE(packet.time, static_cast<uint64_t>(packet.at - startedAt));
}

TEST_F(StreamWithCameraTest, DestructionEndsAWaitForTheNextAudioFrame) {
    make({5000000});
    start();
    ASSERT_TRUE(collector.waitFor(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into the wait for 5 s

    auto done = std::async(std::launch::async, [this] { stream.reset(); });
    // The limit of 2 s is well below the 5 s at which the audio is due, so waiting the frame out
    // would fail here.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(2)), std::future_status::ready)
        << "not held until the audio is due";
    EXPECT_EQ(audio->stops(), 1);
    EXPECT_EQ(collector.samples().size(), 1u);
    EXPECT_TRUE(log.at(yovapp::level::error).empty());
}

TEST_F(StreamWithCameraTest, AStopFromTheAudioCallbackEndsTheWaitAndTheChain) {
    make({20000, 40000});
    collector.onSample = [this](size_t count) {
        // Sample 1 is the empty packet and sample 2 the audio at 20 ms, so the stop comes from the
        // audio callback.
        if (count == 2) stream->stop();
    };
    start();
    ASSERT_TRUE(collector.waitFor(2));
    // The step reads the audio source once more, then the stopped video source as ever.
    ASSERT_TRUE(media_test::eventually([&] { return !log.at(yovapp::level::error).empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // past the audio at 40 ms
    EXPECT_FALSE(stream->isRunning());
    EXPECT_EQ(collector.samples().size(), 2u);
    // The one read follows the audio at 20 ms; a second would mean that the audio at 40 ms had
    // been taken too.
    EXPECT_EQ(audio->reads(), 1);
    EXPECT_EQ(log.at(yovapp::level::error).size(), 1u);
}

}  // namespace
