// The sample listener on its own registry and manager: who receives, stopping the stream when
// nobody does, a failing track among others, the RTP stamp and the sender-report request.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <rtc/peerconnection.h>

#include "streamer/media_tracks.h"
#include "streamer/sample_delivery.h"
#include "tests/unit/streamer/media_test_support.h"
#include "tests/unit/support/log_capture.h"

namespace {

using media_test::bytes;
using media_test::rtpPacket;
using media_test::TempDir;
using yovapp::level;
using Kind = Stream::StreamSourceType;
using State = Client::State;

const nlohmann::json kVideoMedia =
    nlohmann::json::parse(R"({"rtp": [{"payload": 96, "codec": "H264", "rate": 90000}]})");

// A client whose tracks exist but never open, so every send on them throws.
std::shared_ptr<Client> clientWithTracks(State state) {
    auto client = std::make_shared<Client>(std::make_shared<rtc::PeerConnection>());
    setupVideoTrack(*client, kVideoMedia, 42, "video-stream", "stream0", [] {});
    setupAudioTrack(*client, 111, 2, "audio-stream", "stream0", [] {});
    client->setState(state);
    return client;
}

// Whether the reporter adds a sender report after the next RTP packet through it.
bool reportFollowsNextPacket(rtc::RtcpSrReporter& reporter) {
    rtc::message_vector messages{rtc::Message(rtpPacket(1, 2))};
    reporter.outgoingChain(messages, nullptr);
    for (const rtc::Message& m : messages) {
        if (m.type == rtc::Message::Control) return true;
    }
    return false;
}

class SampleDeliveryTest : public ::testing::Test {
protected:
    LogCapture log;
    ClientRegistry registry;
    TempDir dir;
    SdpSession sdp{dir.file("none.sdp")};
    StreamManager manager{&sdp};
};

TEST_F(SampleDeliveryTest, WithNoReadyReceiverTheFirstSampleStopsTheStream) {
    dir.write("video.sdp",
              "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=c\nc=IN IP4 127.0.0.1\nt=0 0\nm=video " +
                  std::to_string(media_test::freeUdpPort()) +
                  " RTP/AVP 96\na=rtpmap:96 H264/90000\n");
    const struct {
        const char* what;
        std::vector<State> withTracks;
        bool readyWithoutTracks;
    } cases[] = {
        {"no client", {}, false},
        {"none ready", {State::Waiting, State::WaitingForVideo, State::WaitingForAudio}, false},
        {"ready without track data", {}, true},
    };
    for (const auto& c : cases) {
        std::vector<std::shared_ptr<Client>> registered;
        for (State state : c.withTracks) registered.push_back(clientWithTracks(state));
        if (c.readyWithoutTracks) {
            registered.push_back(std::make_shared<Client>(nullptr));
            registered.back()->setState(State::Ready);
        }
        ClientRegistry clients;
        for (size_t i = 0; i < registered.size(); ++i) {
            clients.insert(std::to_string(i), registered[i]);
        }
        SdpSession session(dir.file("video.sdp"));
        session.init();
        StreamManager streams(&session);
        streams.addSampleListener([&](Kind kind, uint64_t time, std::vector<std::byte> sample) {
            deliverSample(clients, streams, kind, time, sample);
        });
        auto viewer = std::make_shared<Client>(nullptr);  // makes the stream start
        streams.onTrackOpened(viewer, true);
        streams.onTrackOpened(viewer, false);
        ASSERT_TRUE(streams.currentStream()) << c.what;
        EXPECT_TRUE(media_test::eventually([&] { return !streams.currentStream()->isRunning(); }))
            << c.what;
        EXPECT_EQ(log.count("Stream stopped"), 1u) << c.what;
        for (const std::string& line : log.at(level::error)) {
            EXPECT_EQ(line.rfind("recv from ", 0), 0u) << c.what << ": only the stopped read";
        }
        for (const auto& client : registered) {
            for (const auto& data : {client->video, client->audio}) {
                if (!data) continue;
                const auto& config = *(*data)->srReporter->rtpConfig;
                EXPECT_EQ(config.timestamp, config.startTimestamp) << c.what << ": not stamped";
            }
        }
        log.clear();
    }
}

TEST_F(SampleDeliveryTest, AFailingTrackIsLoggedAndTheOtherClientsAreStillServed) {
    auto first = clientWithTracks(State::Ready);
    auto second = clientWithTracks(State::Ready);
    registry.insert("viewer-a", first);
    registry.insert("viewer-b", second);
    deliverSample(registry, manager, Kind::Video, 500000, bytes("rtp"));

    const auto errors = log.at(level::error);
    ASSERT_EQ(errors.size(), 2u);
    for (const char* id : {"viewer-a", "viewer-b"}) {
        const std::string prefix =
            std::string("Failed to send video sample to client ") + id + ": ";
        EXPECT_TRUE(errors[0].rfind(prefix, 0) == 0 || errors[1].rfind(prefix, 0) == 0) << id;
    }
    for (const auto& client : {first, second}) {
        const auto& video = *(*client->video)->srReporter->rtpConfig;
        EXPECT_EQ(video.timestamp, video.startTimestamp + 45000u) << "0.5 s at 90 kHz";
        const auto& audio = *(*client->audio)->srReporter->rtpConfig;
        EXPECT_EQ(audio.timestamp, audio.startTimestamp) << "a video sample leaves audio alone";
    }
    EXPECT_EQ(log.count("Stream stopped"), 0u);
}

TEST_F(SampleDeliveryTest, AnyTypeButVideoGoesToTheAudioTracks) {
    auto client = clientWithTracks(State::Ready);
    registry.insert("v", client);
    for (int type : {0, 7}) {
        log.clear();
        deliverSample(registry, manager, static_cast<Kind>(type), 20000, bytes("opus"));
        const auto errors = log.at(level::error);
        ASSERT_EQ(errors.size(), 1u) << type;
        EXPECT_EQ(errors[0].rfind("Failed to send audio sample to client v: ", 0), 0u) << type;
        const auto& audio = *(*client->audio)->srReporter->rtpConfig;
        EXPECT_EQ(audio.timestamp, audio.startTimestamp + 960u) << "20 ms at 48 kHz";
    }
}

TEST_F(SampleDeliveryTest, ASenderReportIsAskedForOnlyAfterMoreThanOneSecondAcrossTheWrap) {
    const struct {
        uint64_t time;
        uint32_t timestamp;  // start 0xFFFFFF00 plus the time at 48 kHz, modulo 2^32
        bool report;
    } cases[] = {
        {500000, 23744, false},
        {1000000, 47744, false},  // exactly 1.0 s
        {1000021, 47745, true},   // 48001 ticks
        {1500000, 71744, true},
    };
    for (const auto& c : cases) {
        auto client = clientWithTracks(State::Ready);
        ClientRegistry clients;
        clients.insert("v", client);
        auto& reporter = *(*client->audio)->srReporter;
        reporter.rtpConfig->startTimestamp = 0xFFFFFF00u;
        deliverSample(clients, manager, Kind::Audio, 0, bytes("opus"));
        reporter.setNeedsToReport();
        ASSERT_TRUE(reportFollowsNextPacket(reporter));
        ASSERT_EQ(reporter.lastReportedTimestamp(), 0xFFFFFF00u);

        deliverSample(clients, manager, Kind::Audio, c.time, bytes("opus"));
        EXPECT_EQ(reporter.rtpConfig->timestamp, c.timestamp) << c.time;
        EXPECT_EQ(reportFollowsNextPacket(reporter), c.report) << c.time;
    }
}

}  // namespace
