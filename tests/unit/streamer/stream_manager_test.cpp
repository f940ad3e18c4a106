// The stream manager: the track-open state table, stream creation from the SDP session and its
// failures, starting and stopping one stream, and the listeners.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "streamer/stream_manager.h"
#include "streamer/video_input.h"
#include "tests/unit/streamer/media_test_support.h"
#include "tests/unit/support/log_capture.h"

namespace {

using media_test::bytes;
using media_test::rtpPacket;
using media_test::TempDir;
using media_test::UdpSender;
using yovapp::level;
using Kind = Stream::StreamSourceType;
using State = Client::State;

// Sends track-open events to a StreamManager and checks client states, log lines and the current
// stream; later tests check videoInputFrom on hand-made JSON. The manager reads its input from an
// SdpSession that has parsed a temporary file, which this function fills; connection is a whole
// "c=" line with its newline, or empty to leave the line out. An event that leaves a client Ready
// asks for streaming, which creates the stream if there is none and starts it if it is stopped.
// Samples then reach the listeners on the stream's side, so state shared with them needs a lock.
std::string videoSdp(const std::string& connection, const std::string& port) {
    return "v=0\n"
           "o=- 0 0 IN IP4 127.0.0.1\n"
           "s=camera\n" +
           connection +
           "t=0 0\n"
           "m=video " +
           port +
           " RTP/AVP 96\n"
           "a=rtpmap:96 H264/90000\n";
}

// The manager holds a plain pointer to the session. The session is therefore declared first and
// destroyed last, and managerOn has to run before manager is used.
class StreamManagerTest : public ::testing::Test {
protected:
    // The manager on an SDP file with this text ("" writes no file).
    StreamManager& managerOn(const std::string& sdpText) {
        if (!sdpText.empty()) dir.write("video.sdp", sdpText);
        session = std::make_unique<SdpSession>(dir.file("video.sdp"));
        // The session is initialised before the manager gets it; with no file written, the manager
        // later finds no video in it.
        session->init();
        manager = std::make_unique<StreamManager>(session.get());
        return *manager;
    }
    // The first event leaves the client waiting for audio and the second makes it Ready, so this
    // call also asks for streaming once. Calling it again stands for another viewer.
    std::shared_ptr<Client> readyClient() {
        auto client = std::make_shared<Client>(nullptr);
        manager->onTrackOpened(client, true);
        manager->onTrackOpened(client, false);
        return client;
    }

    LogCapture log;
    TempDir dir;
    std::unique_ptr<SdpSession> session;
    std::unique_ptr<StreamManager> manager;
};

TEST_F(StreamManagerTest, TrackOpeningsMoveTheStateAndAReadyClientAsksForStreaming) {
    managerOn("");  // no SDP: each request for streaming logs its failure
    // Each row is one event on a fresh client. A repeated event of the same kind changes nothing:
    // a second video while waiting for audio still waits for audio.
    const struct {
        State before;
        bool isVideo;
        State after;
    } cases[] = {
        {State::Waiting, true, State::WaitingForAudio},
        {State::Waiting, false, State::WaitingForVideo},
        {State::WaitingForAudio, false, State::Ready},
        {State::WaitingForAudio, true, State::WaitingForAudio},
        {State::WaitingForVideo, true, State::Ready},
        {State::WaitingForVideo, false, State::WaitingForVideo},
        {State::Ready, true, State::Ready},
        {State::Ready, false, State::Ready},
    };
    for (const auto& c : cases) {
        log.clear();
        auto client = std::make_shared<Client>(nullptr);
        client->setState(c.before);
        manager->onTrackOpened(client, c.isVideo);
        EXPECT_EQ(client->getState(), c.after)
            << clientStateText(c.before) << (c.isVideo ? " video" : " audio");
        // The request depends on the state after the event, not on a change of state, so the two
        // rows that begin in Ready also ask once.
        const size_t asked = c.after == State::Ready ? 1 : 0;
        EXPECT_EQ(log.count("No video in SDP, cannot create stream"), asked);
        EXPECT_EQ(log.count("Failed to create stream"), asked);
    }
    EXPECT_FALSE(manager->currentStream());
}

TEST_F(StreamManagerTest, WithoutASessionConnectionEveryAttemptFailsWithTheJsonTypeError) {
    managerOn(videoSdp("", "5004"));
    // The media section is there and only the connection address is missing, so the failure comes
    // from reading the address and not from the check for video.
    ASSERT_TRUE(session->hasVideo());
    auto client = readyClient();
    manager->onTrackOpened(client, true);  // a ready client asks again
    const std::string typeError =
        "Failed to create stream: [json.exception.type_error.302] type must be string, but is "
        "null";
    // readyClient makes the first attempt and the extra event the second. Each logs the
    // exception's text and then the general failure, which gives four lines.
    EXPECT_EQ(log.at(level::error),
              (std::vector<std::string>{typeError, "Failed to create stream", typeError,
                                        "Failed to create stream"}));
    EXPECT_FALSE(manager->currentStream());
    // The client stays Ready after a failure, which is what lets any later event try again.
    EXPECT_EQ(client->getState(), State::Ready);
}

TEST_F(StreamManagerTest, CreateStreamGivesAStoppedStreamThatItDoesNotKeep) {
    managerOn(videoSdp("c=IN IP4 127.0.0.1\n", "5004"));
    const std::shared_ptr<Stream> stream = manager->createStream();
    ASSERT_TRUE(stream);
    EXPECT_FALSE(stream->isRunning());
    // The caller owns the result; the manager's current stream is set on the path through
    // onTrackOpened, not here.
    EXPECT_FALSE(manager->currentStream());
    EXPECT_TRUE(log.at(level::error).empty());
}

TEST_F(StreamManagerTest, OneStreamIsCreatedStartedStoppedAndStartedAgain) {
    // The port is needed in advance because it is written into the SDP and is also the target of
    // the packets.
    const int port = media_test::freeUdpPort();
    StreamManager& streams = managerOn(videoSdp("c=IN IP4 127.0.0.1\n", std::to_string(port)));
    // Shared with the listener, which the stream may still call after the test body.
    struct Seen {
        // Guards the fields below, which the listener writes while the test body reads them.
        std::mutex mutex;
        std::vector<std::vector<std::byte>> videoSamples;
        bool stopped = false;
    };
    auto seen = std::make_shared<Seen>();
    streams.addSampleListener([seen, &streams](Kind kind, uint64_t, std::vector<std::byte> sample) {
        if (kind != Kind::Video) return;
        bool stop = false;
        {
            std::lock_guard<std::mutex> lock(seen->mutex);
            seen->videoSamples.push_back(sample);
            // The empty sample that precedes any packet does not stop the stream; the first real
            // one does. Because stopped stays true, the second start is not stopped again.
            stop = !sample.empty() && !seen->stopped;
            seen->stopped = seen->stopped || stop;
        }
        // Called after the lock is released, so the listener does not hold its own mutex while it
        // calls into the manager.
        if (stop) streams.stopStreaming();  // once, as the sample listener does: in the step
    });
    auto first = readyClient();
    const std::shared_ptr<Stream> stream = streams.currentStream();
    ASSERT_TRUE(stream);
    EXPECT_TRUE(stream->isRunning());
    EXPECT_EQ(log.count("Stream started"), 1u);

    readyClient();  // a second viewer while running: nothing
    EXPECT_EQ(log.count("Stream started"), 1u);

    UdpSender sender;
    const auto packet = rtpPacket(3000, 0x01020304);
    // UDP gives no delivery guarantee, so the packet is sent again in each round until the
    // listener has stopped the stream.
    ASSERT_TRUE(media_test::eventually([&] {
        sender.send(port, packet);
        return !stream->isRunning();
    }));
    EXPECT_EQ(log.count("Stream stopped"), 1u);
    {
        std::lock_guard<std::mutex> lock(seen->mutex);
        // At least two: the empty sample from the start and one packet. Repeated sends may add
        // more.
        ASSERT_GE(seen->videoSamples.size(), 2u);
        EXPECT_TRUE(seen->videoSamples[0].empty()) << "no packet yet at the first start";
        auto expected = packet;
        // Bytes 8 to 11 of an RTP header hold the SSRC in network byte order. The sender's
        // 0x01020304 arrives as 0, 0, 0, 42, and the other bytes are unchanged.
        expected[8] = expected[9] = expected[10] = std::byte{0};
        expected[11] = std::byte{42};
        EXPECT_EQ(seen->videoSamples.back(), expected);
    }

    manager->onTrackOpened(first, false);  // a ready viewer's event starts it again
    // The stopped stream is kept and reused, so a pointer obtained before the stop still refers to
    // the current stream.
    EXPECT_EQ(streams.currentStream(), stream) << "no new stream";
    EXPECT_TRUE(stream->isRunning());
    EXPECT_EQ(log.count("Stream started"), 2u);
    EXPECT_EQ(log.at(level::error),
              std::vector<std::string>{"recv from 0.0.0.0:" + std::to_string(port) +
                                       " with error: -1"})
        << "the stopping step read once more, from the stopped source";
}

TEST_F(StreamManagerTest, EveryListenerGetsEverySampleInOrderWithItsOwnCopy) {
    managerOn("");
    // A plain vector without a lock is enough, since notifyListeners is called directly here and
    // no stream is running.
    std::vector<std::string> calls;
    manager->addSampleListener([&](Kind kind, uint64_t time, std::vector<std::byte> sample) {
        calls.push_back("first " + std::to_string(static_cast<int>(kind)) + " " +
                        std::to_string(time));
        // If the listeners shared one buffer, this overwrite would show in the second listener's
        // check or in the caller's vector at the end.
        sample.assign(3, std::byte{0});  // its own copy
    });
    manager->addSampleListener([&](Kind kind, uint64_t time, std::vector<std::byte> sample) {
        calls.push_back("second " + std::to_string(static_cast<int>(kind)) + " " +
                        std::to_string(time));
        EXPECT_EQ(sample, bytes("opus"));
    });
    const auto sample = bytes("opus");
    manager->notifyListeners(Kind::Audio, 20000, sample);
    manager->notifyListeners(Kind::Video, 7, sample);
    // The numbers are the enum values, Audio 0 and Video 1. Both listeners get one sample before
    // the next is passed on, in the order they were added.
    EXPECT_EQ(calls, (std::vector<std::string>{"first 0 20000", "second 0 20000", "first 1 7",
                                               "second 1 7"}));
    EXPECT_EQ(sample, bytes("opus"));
}

TEST(VideoInputTest, AddressPortAndClockRateFromTheParsedSdp) {
    LogCapture log;
    const nlohmann::json session = {{"connection", {{"ip", "10.0.0.7"}, {"version", 4}}}};
    // The port is converted to 16 bits without a range check: 70000 becomes 70000 - 65536 = 4464,
    // -1 becomes 65535, 5004.9 loses its fraction and true counts as 1. The clock rate is that of
    // the first rtp entry.
    const struct {
        nlohmann::json media;
        uint16_t port;
        uint32_t clockRate;
    } cases[] = {
        {{{"port", 5004}, {"rtp", {{{"rate", 90000}}, {{"rate", 1000}}}}}, 5004, 90000},
        {{{"port", 70000}, {"rtp", {{{"rate", 45000}}}}}, 4464, 45000},
        {{{"port", 5004.9}, {"rtp", {{{"rate", 90000}}}}}, 5004, 90000},
        {{{"port", true}, {"rtp", {{{"rate", 90000}}}}}, 1, 90000},
        {{{"port", -1}, {"rtp", {{{"rate", 90000}}}}}, 65535, 90000},
        {{{"port", 5004}, {"rtp", nlohmann::json::array()}}, 5004, 90000},
        {{{"port", 5004}, {"rtp", {{{"rate", "fast"}}}}}, 5004, 90000},
    };
    for (const auto& c : cases) {
        const VideoInput input = videoInputFrom(session, c.media);
        EXPECT_EQ(input.ip, "10.0.0.7");
        EXPECT_EQ(input.port, c.port) << c.media.dump();
        EXPECT_EQ(input.clockRate, c.clockRate) << c.media.dump();
    }
    // Two rows fall back, the empty rtp list and the rate "fast". The rows that state 90000
    // themselves give the same result without this line.
    EXPECT_EQ(log.count("No clock rate for the video in SDP, using 90000"), 2u);
}

TEST(VideoInputTest, AMissingOrMistypedKeyIsTheJsonTypeErrorIpFirst) {
    const nlohmann::json good = {{"connection", {{"ip", "127.0.0.1"}}}};
    const nlohmann::json media = {{"port", 5004}};
    // The first row lacks both the address and the port, and its message is about a string, which
    // shows that the address is read before the port.
    const struct {
        nlohmann::json session;
        nlohmann::json media;
        const char* message;
    } cases[] = {
        {nlohmann::json::object(), nlohmann::json::object(), "type must be string, but is null"},
        {{{"connection", {{"ip", 7}}}}, media, "type must be string, but is number"},
        {good, nlohmann::json::object(), "type must be number, but is null"},
        {good, {{"port", "5004"}}, "type must be number, but is string"},
    };
    for (const auto& c : cases) {
        try {
            videoInputFrom(c.session, c.media);
            // Reached only when nothing was thrown; without it such a case would pass unnoticed.
            ADD_FAILURE() << "no exception for " << c.session.dump() << " " << c.media.dump();
        } catch (const nlohmann::json::type_error& e) {
            // In nlohmann::json, 302 is the id for a value whose type does not fit the requested
            // conversion.
            EXPECT_EQ(e.id, 302);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST_F(StreamManagerTest, StoppingWithoutAStreamDoesNothing) {
    managerOn("");
    // Drops what loading the absent SDP may have logged, so the check below sees only the lines of
    // stopStreaming.
    log.clear();
    manager->stopStreaming();
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
