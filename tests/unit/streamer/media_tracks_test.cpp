// The viewers' media tracks on a real peer connection (no peer needed): what the offer
// announces, the RTP configurations and handler chains, a video medium that cannot be used,
// and the track-open handlers' jobs on "Main".
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <rtc/peerconnection.h>
#include <rtc/rtcpnackresponder.h>
#include <rtc/rtppacketizer.h>

#include "streamer/media_tracks.h"
#include "streamer/process_objects.h"
#include "tests/unit/support/log_capture.h"

namespace {

using nlohmann::json;

const json kVideoMedia = json::parse(R"({
    "type": "video", "port": 5004, "protocol": "RTP/AVP", "payloads": "300 97",
    "rtp": [{"payload": 300, "codec": "H264", "rate": 80000},
            {"payload": 97, "codec": "VP8", "rate": 90000}]
})");

std::shared_ptr<Client> newClient() {
    return std::make_shared<Client>(std::make_shared<rtc::PeerConnection>());
}

std::string offerOf(Client& client) {
    client.peerConnection->setLocalDescription();
    const auto description = client.peerConnection->localDescription();
    return description ? std::string(*description) : std::string();
}

bool has(const std::string& text, const std::string& line) {
    return text.find(line + "\r\n") != std::string::npos;
}

// Every job posted to "Main" before the call has run.
void drainMainQueue() {
    std::promise<void> done;
    mainQueue.post([&done] { done.set_value(); });
    done.get_future().wait();
}

TEST(MediaTracksTest, TheOfferAnnouncesBothTracksWithTheirCodecsAndSsrcs) {
    auto client = newClient();
    setupVideoTrack(*client, kVideoMedia, 42, "video-stream", "stream0", [] {});
    setupAudioTrack(*client, 111, 2, "audio-stream", "stream0", [] {});
    const std::string offer = offerOf(*client);

    EXPECT_NE(offer.find("m=video 9 UDP/TLS/RTP/SAVPF 300\r\n"), std::string::npos) << offer;
    EXPECT_TRUE(has(offer, "a=mid:video-stream")) << offer;
    EXPECT_TRUE(has(offer, "a=rtpmap:300 H264/90000")) << "a payload type above 255 in full";
    EXPECT_EQ(offer.find("VP8"), std::string::npos) << "only the first rtp entry is used";
    EXPECT_TRUE(has(offer, "a=ssrc:42 cname:video-stream"));
    EXPECT_TRUE(has(offer, "a=ssrc:42 msid:stream0 video-stream"));

    EXPECT_NE(offer.find("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"), std::string::npos);
    EXPECT_TRUE(has(offer, "a=mid:audio-stream"));
    EXPECT_TRUE(has(offer, "a=rtpmap:111 opus/48000/2"));
    EXPECT_TRUE(has(offer, "a=fmtp:111 " + kOpusFormatParameters));
    EXPECT_TRUE(has(offer, "a=ssrc:2 cname:audio-stream"));
    EXPECT_TRUE(has(offer, "a=ssrc:2 msid:stream0 audio-stream"));
    EXPECT_TRUE(has(offer, "a=sendonly"));
    EXPECT_EQ(offer.find("a=sendrecv"), std::string::npos);
    EXPECT_EQ(offer.find("a=recvonly"), std::string::npos);
}

TEST(MediaTracksTest, TheConfigurationsAndChainsOfBothTracks) {
    auto client = newClient();
    setupVideoTrack(*client, kVideoMedia, 42, "video-stream", "stream0", [] {});
    setupAudioTrack(*client, 111, 2, "audio-stream", "stream0", [] {});
    ASSERT_TRUE(client->video && client->audio);

    const struct {
        std::shared_ptr<ClientTrackData> data;
        uint32_t ssrc;
        const char* cname;
        uint8_t payloadType;
        uint32_t clockRate;
        bool packetizerRoot;
    } cases[] = {
        {*client->video, 42, "video-stream", 300 & 0xFF, 80000, false},
        {*client->audio, 2, "audio-stream", 111, 48000, true},
    };
    for (const auto& c : cases) {
        const auto& config = *c.data->srReporter->rtpConfig;
        EXPECT_EQ(config.ssrc, c.ssrc) << c.cname;
        EXPECT_EQ(config.cname, c.cname);
        EXPECT_EQ(config.payloadType, c.payloadType) << c.cname;
        EXPECT_EQ(config.clockRate, c.clockRate) << c.cname;
        EXPECT_EQ(config.videoOrientationId, 0);
        EXPECT_EQ(c.data->track->mid(), c.cname);
        EXPECT_EQ(c.data->track->direction(), rtc::Description::Direction::SendOnly);

        const auto root = c.data->track->getMediaHandler();
        ASSERT_TRUE(root);
        const auto packetizer = std::dynamic_pointer_cast<rtc::AudioRtpPacketizer<48000>>(root);
        EXPECT_EQ(packetizer != nullptr, c.packetizerRoot) << c.cname;
        if (packetizer) {
            EXPECT_EQ(packetizer->rtpConfig, c.data->srReporter->rtpConfig);
        }
        EXPECT_EQ(root->next(), c.data->srReporter) << c.cname;
        ASSERT_TRUE(root->next());
        EXPECT_TRUE(std::dynamic_pointer_cast<rtc::RtcpNackResponder>(root->next()->next()));
    }
}

TEST(MediaTracksTest, AFirstRtpEntryThatCannotBeUsedThrowsBeforeAnythingIsAdded) {
    const struct {
        const char* media;
        const char* message;
    } cases[] = {
        {R"({"rtp": [{"payload": 96, "codec": "H264"}]})", "type must be number, but is null"},
        {R"({"rtp": [{"codec": "H264", "rate": 90000}]})", "type must be number, but is null"},
        {R"({"rtp": [{"payload": 96, "rate": 90000}]})", "type must be string, but is null"},
        {R"({"rtp": [{"payload": 96, "codec": 264, "rate": 90000}]})",
         "type must be string, but is number"},
        {R"({"rtp": [{"payload": "96", "codec": "H264", "rate": 90000}]})",
         "type must be number, but is string"},
        {R"({"rtp": []})", "type must be number, but is null"},
        {R"({"type": "video"})", "type must be number, but is null"},
    };
    for (const auto& c : cases) {
        auto client = newClient();
        try {
            setupVideoTrack(*client, json::parse(c.media), 42, "video-stream", "stream0", [] {});
            ADD_FAILURE() << "no exception for " << c.media;
        } catch (const json::type_error& e) {
            EXPECT_EQ(e.id, 302) << c.media;
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_FALSE(client->video.has_value()) << c.media;
        const std::string offer = offerOf(*client);
        EXPECT_EQ(offer.find("m=video"), std::string::npos) << c.media;
    }
}

TEST(MediaTracksTest, TrackOpenHandlersPassTheEventsToTheStreamManagerOnMain) {
    LogCapture log;
    auto client = std::make_shared<Client>(nullptr);
    const std::function<void()> onVideo = onVideoTrackOpen("viewer-1", client);
    const std::function<void()> onAudio = onAudioTrackOpen("viewer-1", client);

    onVideo();
    drainMainQueue();
    EXPECT_EQ(client->getState(), Client::State::WaitingForAudio);
    EXPECT_EQ(log.count("Video from 'viewer-1' opened"), 1u);

    onAudio();
    drainMainQueue();
    EXPECT_EQ(client->getState(), Client::State::Ready);
    EXPECT_EQ(log.count("Audio from 'viewer-1' opened"), 1u);
}

TEST(MediaTracksTest, AHandlerWhoseClientIsGoneOnlyLogs) {
    LogCapture log;
    std::function<void()> onVideo;
    {
        auto client = std::make_shared<Client>(nullptr);
        onVideo = onVideoTrackOpen("gone", client);
        EXPECT_EQ(client.use_count(), 1) << "the handler holds the client weakly";
    }
    onVideo();
    drainMainQueue();
    EXPECT_EQ(log.lines(), (std::vector<std::pair<yovapp::level, std::string>>{
                               {yovapp::level::debug, "Video from 'gone' opened"}}));
}

}  // namespace
