// rtc::Track against aiortc (peers/media_answerer.py), in the network namespace of
// scripts/run_in_netns (the PeerConnectionPeer tests skip without it): the streamer's video and
// audio tracks beside its data channels open; their packets arrive intact and in order after
// SRTP; sender reports carry the packets' RTP time; a NACK is answered from the store and a PLI
// reaches the video track only; a refused section never opens; and closing or destroying the
// peer connection while other threads send, also from inside a callback, ends cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pc_test_support.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"
#include "rtc/track.h"
#include "rtp_test_support.h"
#include "track_test_support.h"

namespace {

using namespace std::chrono_literals;
using rtc::Description;
using rtc::PeerConnection;
using track_test::kAudioSsrc;
using track_test::kVideoSsrc;
using track_test::MediaAnswerer;
using track_test::ReceivedRtp;
using track_test::StreamerTrack;

constexpr int kVideoPayloadType = 102;
constexpr uint32_t kFrameTicks = 960;  // 20 ms at 48 kHz

// One viewer as the streamer makes it: video and audio tracks, then the three data channels.
struct Session {
    Session()
        : pc(std::make_shared<PeerConnection>()),
          video(track_test::addVideoTrack(*pc, kVideoPayloadType)),
          audio(track_test::addAudioTrack(*pc)),
          channels(pc_test::openStreamerChannels(*pc)),
          log(pc_test::attachLog(*pc)) {}

    // Offers, applies the peer's answer (edited by edit) and waits for Connected.
    ::testing::AssertionResult connect(const std::function<std::string(std::string)>& edit = {}) {
        auto offer = pc_test::makeOffer(*pc);
        if (!offer) return ::testing::AssertionFailure() << "no offer";
        std::string answer = peer.answer(*offer);
        if (answer.empty()) {
            auto failure = ::testing::AssertionFailure() << "no answer from aiortc:";
            for (const std::string& line : peer.out().all()) failure << "\n" << line;
            return failure << "\n" << std::string(*offer);
        }
        pc->setRemoteDescription(Description(edit ? edit(answer) : answer, "answer"));
        if (!log->waitFor("state connected", 20s)) {
            return ::testing::AssertionFailure() << "not connected";
        }
        return ::testing::AssertionSuccess();
    }

    MediaAnswerer peer;
    std::shared_ptr<PeerConnection> pc;
    StreamerTrack video;
    StreamerTrack audio;
    std::vector<std::shared_ptr<rtc::DataChannel>> channels;
    std::shared_ptr<rtc_test::LineLog> log;
};

// What the streamer does per sample: stamp the configuration from the sample's time, send.
bool sendSample(StreamerTrack& track, double seconds, const rtc::binary& sample) {
    auto& config = *track.config;
    config.timestamp = config.startTimestamp + config.secondsToTimestamp(seconds);
    return track.track->send(sample);
}

rtc::binary cameraPacket(uint16_t seq, uint32_t timestamp, const rtc::binary& payload) {
    return media_test::makeRtp(seq, kVideoSsrc, payload, kVideoPayloadType, timestamp);
}

rtc::binary opusFrame(uint32_t seed) {
    rtc::binary frame = media_test::pattern(24, seed);
    frame[0] = std::byte{0xF8};  // TOC: CELT fullband 20 ms, one frame (RFC 6716 section 3.1)
    return frame;
}

// The answer's m= line of that kind with port 0 (the section refused, RFC 8829 5.3.1).
std::string refuse(std::string answer, const std::string& kind) {
    const size_t at = answer.find("m=" + kind + " ");
    const size_t port = at + 3 + kind.size();
    answer.replace(port, answer.find(' ', port) - port, "0");
    return answer;
}

class PeerConnectionPeerTrack : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!pc_test::inNetworkNamespace()) {
            GTEST_SKIP() << "needs its network namespace: ctest -R rtc_peer_connection_netns "
                            "(as root)";
        }
        session_ = std::make_unique<Session>();
    }

    // Connects and waits for both tracks to open; check HasFatalFailure() after it.
    void openBoth() {
        ASSERT_TRUE(session_->connect());
        ASSERT_TRUE(session_->video.log->waitFor("open"));
        ASSERT_TRUE(session_->audio.log->waitFor("open"));
    }

    std::unique_ptr<Session> session_;
};

TEST_F(PeerConnectionPeerTrack, TracksOpenAndTheirPacketsArrive) {
    Session& s = *session_;
    EXPECT_THROW(s.video.track->send(rtc::binary(20)), std::runtime_error);  // not open yet
    openBoth();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(s.video.track->isOpen());
    EXPECT_TRUE(s.audio.track->isOpen());
    for (const auto& channel : s.channels) {
        EXPECT_TRUE(rtc_test::eventually([&] { return channel->isOpen(); })) << channel->label();
    }

    // The camera's sequence numbers and timestamps, across their wrap; its own time base.
    const uint32_t cameraStart = 0xFFFFF000u;
    std::vector<rtc::binary> videoPayloads, audioFrames;
    for (uint32_t i = 0; i < 10; ++i) {
        videoPayloads.push_back(media_test::pattern(40 + i, i));
        const auto seq = static_cast<uint16_t>(65530 + i);
        ASSERT_TRUE(sendSample(s.video, i / 30.0,
                               cameraPacket(seq, cameraStart + 3000 * i, videoPayloads.back())));
    }
    const uint16_t audioSeq = s.audio.config->sequenceNumber;
    const uint32_t audioStart = s.audio.config->startTimestamp;
    for (uint32_t i = 0; i < 10; ++i) {
        audioFrames.push_back(opusFrame(100 + i));
        ASSERT_TRUE(sendSample(s.audio, 0.02 * i, audioFrames.back()));
    }

    for (uint32_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        auto video = s.peer.nextRtp("video-stream");
        ASSERT_TRUE(video);
        EXPECT_EQ(video->payloadType, kVideoPayloadType);
        EXPECT_EQ(video->seq, static_cast<uint16_t>(65530 + i));
        EXPECT_EQ(video->timestamp, cameraStart + 3000 * i);
        EXPECT_EQ(video->ssrc, kVideoSsrc);
        EXPECT_EQ(video->data, media_test::toHex(videoPayloads[i]));
        auto audio = s.peer.nextRtp("audio-stream");
        ASSERT_TRUE(audio);
        EXPECT_EQ(audio->payloadType, 111);
        EXPECT_EQ(audio->seq, static_cast<uint16_t>(audioSeq + i));
        EXPECT_EQ(audio->timestamp, audioStart + kFrameTicks * i);
        EXPECT_EQ(audio->ssrc, kAudioSsrc);
        EXPECT_FALSE(audio->marker);
        EXPECT_EQ(audio->data, media_test::toHex(audioFrames[i]));
    }
    EXPECT_EQ(s.video.log->count("open"), 1u);
    EXPECT_EQ(s.audio.log->count("open"), 1u);
    EXPECT_EQ(s.video.log->count("closed"), 0u);

    // Without a handler the bytes go out as they are.
    s.video.track->setMediaHandler(nullptr);
    const rtc::binary raw = media_test::pattern(16, 77);
    ASSERT_TRUE(s.video.track->send(cameraPacket(7, 70000, raw)));
    auto bare = s.peer.nextRtp("video-stream");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->seq, 7);
    EXPECT_EQ(bare->data, media_test::toHex(raw));
    EXPECT_EQ(s.video.reporter->packetCount(), 10u);  // the chain no longer sees them
}

TEST_F(PeerConnectionPeerTrack, SenderReportsCarryThePacketsTime) {
    Session& s = *session_;
    openBoth();
    if (HasFatalFailure()) return;
    const uint32_t cameraStart = 123456789;
    for (uint32_t i = 0; i < 6; ++i) {
        if (i == 5) s.video.reporter->setNeedsToReport();
        ASSERT_TRUE(sendSample(s.video, i / 30.0,
                               cameraPacket(static_cast<uint16_t>(i), cameraStart + 3000 * i,
                                            media_test::pattern(50, i))));
    }
    for (uint32_t i = 0; i < 4; ++i) {
        if (i == 3) s.audio.reporter->setNeedsToReport();
        ASSERT_TRUE(sendSample(s.audio, 0.02 * i, opusFrame(i)));
    }

    auto video = s.peer.nextSr("video-stream");
    ASSERT_TRUE(video);
    EXPECT_EQ(video->ssrc, kVideoSsrc);
    EXPECT_EQ(video->rtpTimestamp, cameraStart + 3000 * 5);  // the camera's, not the stamp
    EXPECT_EQ(video->packets, 6u);
    EXPECT_EQ(video->octets, 6u * 50);
    EXPECT_EQ(s.video.reporter->lastReportedTimestamp(), s.video.config->timestamp);

    auto audio = s.peer.nextSr("audio-stream");
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->ssrc, kAudioSsrc);
    EXPECT_EQ(audio->rtpTimestamp, s.audio.config->startTimestamp + 3 * kFrameTicks);
    EXPECT_EQ(audio->packets, 4u);
    EXPECT_EQ(audio->octets, 4u * 24);
    EXPECT_EQ(s.audio.reporter->lastReportedTimestamp(), s.audio.config->timestamp);
}

// A compound RTCP packet that our track handed to onMessage ("message <hex>") holds a PLI,
// or a generic NACK, for mediaSsrc.
bool holdsPli(const std::string& line, uint32_t mediaSsrc) {
    const rtc::binary bytes = media_test::fromHex(line.substr(8));
    for (const auto& packet : rtc::parseRtcp(bytes.data(), bytes.size())) {
        auto pli = rtc::decodePli(packet);
        if (pli && pli->mediaSsrc == mediaSsrc) return true;
    }
    return false;
}

bool holdsNack(const std::string& line, uint32_t mediaSsrc) {
    const rtc::binary bytes = media_test::fromHex(line.substr(8));
    for (const auto& packet : rtc::parseRtcp(bytes.data(), bytes.size())) {
        auto nack = rtc::decodeGenericNack(packet);
        if (nack && nack->mediaSsrc == mediaSsrc) return true;
    }
    return false;
}

// The lossy link: at the end of a chain, it drops the first transmission of the packets with
// the given sequence numbers. A packet that the receiver did get cannot serve as a test of a
// retransmission: its SRTP replay check refuses the copy (RFC 3711 section 3.3.2).
class DropOnce : public rtc::MediaHandler {
  public:
    explicit DropOnce(std::vector<uint16_t> seqs) : seqs_(std::move(seqs)) {}
    void outgoing(rtc::message_vector& messages, const rtc::message_callback&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        messages.erase(std::remove_if(messages.begin(), messages.end(),
                                      [this](const rtc::Message& message) {
                                          return message.type == rtc::Message::Binary &&
                                                 dropFirst(message);
                                      }),
                       messages.end());
    }

  private:
    bool dropFirst(const rtc::Message& message) {
        const auto* header = reinterpret_cast<const rtc::RtpHeader*>(message.data.data());
        auto it = std::find(seqs_.begin(), seqs_.end(), header->seqNumber());
        if (it == seqs_.end()) return false;
        seqs_.erase(it);
        return true;
    }

    std::mutex mutex_;
    std::vector<uint16_t> seqs_;
};

TEST_F(PeerConnectionPeerTrack, LostPacketsComeAgainOnNack) {
    Session& s = *session_;
    s.video.track->getMediaHandler()->addToChain(
        std::make_shared<DropOnce>(std::vector<uint16_t>{105, 110}));
    const uint16_t audioSeq = s.audio.config->sequenceNumber;
    const uint16_t audioLost = static_cast<uint16_t>(audioSeq + 1);
    s.audio.track->getMediaHandler()->addToChain(
        std::make_shared<DropOnce>(std::vector<uint16_t>{audioLost}));
    openBoth();
    if (HasFatalFailure()) return;
    std::map<uint16_t, std::string> sent;
    for (uint16_t seq = 100; seq < 120; ++seq) {
        sent[seq] = media_test::toHex(media_test::pattern(30, seq));
        ASSERT_TRUE(sendSample(s.video, seq / 30.0,
                               cameraPacket(seq, 9000u * seq, media_test::pattern(30, seq))));
    }
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(sendSample(s.audio, 0.02 * i, opusFrame(i)));
    // aiortc may ask for the gap itself; our NACK names one more number that we never sent.
    ASSERT_TRUE(s.peer.command(
        R"({"cmd": "nack", "mid": "video-stream", "ssrc": 42, "lost": [105, 110, 300]})"));
    ASSERT_TRUE(s.peer.command(R"({"cmd": "nack", "mid": "audio-stream", "ssrc": 2, "lost": [)" +
                               std::to_string(audioLost) + "]}"));

    std::map<uint16_t, int> videoSeen;
    for (int i = 0; i < 20; ++i) {
        auto rtp = s.peer.nextRtp("video-stream");
        ASSERT_TRUE(rtp) << "packet " << i << " of 20 missing";
        ++videoSeen[rtp->seq];
        EXPECT_EQ(rtp->data, sent[rtp->seq]) << rtp->seq;
    }
    EXPECT_EQ(videoSeen.size(), 20u);  // each of 100..119 once, 105 and 110 resent
    std::vector<uint16_t> audioSeen;
    for (int i = 0; i < 3; ++i) {
        auto rtp = s.peer.nextRtp("audio-stream");
        ASSERT_TRUE(rtp);
        audioSeen.push_back(rtp->seq);
        if (rtp->seq == audioLost) {
            EXPECT_EQ(rtp->data, media_test::toHex(opusFrame(1)));
        }
    }
    EXPECT_NE(std::find(audioSeen.begin(), audioSeen.end(), audioLost), audioSeen.end());
    EXPECT_FALSE(s.peer.nextRtp("video-stream", 1s));  // nothing for 300, no second copies
    bool videoGotNack = false;
    for (const std::string& line : s.video.log->all()) {
        videoGotNack |= line.rfind("message ", 0) == 0 && holdsNack(line, kVideoSsrc);
    }
    EXPECT_TRUE(videoGotNack);
}

// The PLI names SSRC 42: the video track's chain passes it on to onMessage; the audio track
// never sees it.
TEST_F(PeerConnectionPeerTrack, PliReachesTheVideoTrackOnly) {
    Session& s = *session_;
    openBoth();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(sendSample(s.video, 0, cameraPacket(1, 1, media_test::pattern(10, 1))));
    ASSERT_TRUE(s.peer.nextRtp("video-stream"));
    ASSERT_TRUE(s.peer.command(R"({"cmd": "pli", "mid": "video-stream", "ssrc": 42})"));
    bool videoGotPli = false;
    while (!videoGotPli) {
        auto line = s.video.log->waitFor("message ");
        ASSERT_TRUE(line) << "no PLI reached the video track";
        videoGotPli = holdsPli(*line, kVideoSsrc);
    }
    for (const std::string& line : s.audio.log->all()) {
        if (line.rfind("message ", 0) == 0) {
            EXPECT_FALSE(holdsPli(line, kVideoSsrc)) << line;
        }
    }
}

TEST_F(PeerConnectionPeerTrack, RefusedSectionNeverOpens) {
    Session& s = *session_;
    ASSERT_TRUE(s.connect([](std::string answer) { return refuse(answer, "audio"); }));
    ASSERT_TRUE(s.video.log->waitFor("open"));
    EXPECT_TRUE(s.audio.log->waitFor("closed"));
    EXPECT_TRUE(s.audio.track->isClosed());
    EXPECT_EQ(s.audio.log->count("open"), 0u);
    EXPECT_THROW(s.audio.track->send(opusFrame(0)), std::runtime_error);
    // The rest of the session is not disturbed.
    ASSERT_TRUE(sendSample(s.video, 0, cameraPacket(1, 1, media_test::pattern(10, 1))));
    EXPECT_TRUE(s.peer.nextRtp("video-stream"));
    auto bitrate = pc_test::attachLog(*s.channels[2]);
    EXPECT_TRUE(rtc_test::eventually([&] { return s.channels[2]->isOpen(); }));
}

TEST_F(PeerConnectionPeerTrack, PeerClosingClosesTheTracks) {
    Session& s = *session_;
    openBoth();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.peer.command(R"({"cmd": "close"})"));
    EXPECT_TRUE(s.log->waitFor("state disconnected", 15s));
    EXPECT_TRUE(s.video.log->waitFor("closed"));
    EXPECT_TRUE(s.audio.log->waitFor("closed"));
    EXPECT_FALSE(s.video.track->isOpen());
    EXPECT_THROW(s.video.track->send(rtc::binary(20)), std::runtime_error);
}

// Two threads send on the tracks (and the peer's NACKs make the loop thread resend) while the
// peer connection ends in each way: close(), destruction of its last reference, and
// destruction from inside a track's callback. Nothing crashes (run it under ASan), each track
// reports closed once, and send throws afterwards.
TEST_F(PeerConnectionPeerTrack, EndsCleanlyWhileOtherThreadsSend) {
    enum class End { Close, Destroy, DestroyFromCallback };
    for (End end : {End::Close, End::Destroy, End::DestroyFromCallback}) {
        SCOPED_TRACE(static_cast<int>(end));
        if (!session_) session_ = std::make_unique<Session>();
        Session& s = *session_;
        openBoth();
        if (HasFatalFailure()) return;
        std::atomic<bool> stop{false};
        std::atomic<int> sends{0};
        auto sender = [&](StreamerTrack& track, bool isVideo) {
            for (uint32_t i = 0; !stop; ++i) {
                try {
                    rtc::binary sample = isVideo ? cameraPacket(static_cast<uint16_t>(i), 3000 * i,
                                                                media_test::pattern(200, i))
                                                 : opusFrame(i);
                    sendSample(track, 0.02 * i, sample);
                    ++sends;
                } catch (const std::runtime_error&) {
                    // closed: keep trying until told to stop, as a streamer would
                }
                std::this_thread::sleep_for(1ms);
            }
        };
        std::thread videoSender(sender, std::ref(s.video), true);
        std::thread audioSender(sender, std::ref(s.audio), false);
        EXPECT_TRUE(rtc_test::eventually([&] { return sends > 50; }));
        s.peer.command(R"({"cmd": "nack", "mid": "video-stream", "ssrc": 42, "lost": [1, 2, 3]})");

        std::weak_ptr<PeerConnection> weak = s.pc;
        if (end == End::Close) {
            s.pc->close();
        } else if (end == End::Destroy) {
            s.pc.reset();
        } else {
            // The last reference goes on the callback thread, inside the track's onMessage.
            auto holder = std::make_shared<std::shared_ptr<PeerConnection>>(std::move(s.pc));
            auto done = std::make_shared<std::atomic<bool>>(false);
            s.video.track->onMessage(
                [holder, done](rtc::binary) {
                    holder->reset();
                    *done = true;
                },
                nullptr);
            s.peer.command(R"({"cmd": "pli", "mid": "video-stream", "ssrc": 42})");
            EXPECT_TRUE(rtc_test::eventually([&] { return done->load(); }));
        }
        EXPECT_TRUE(s.video.log->waitFor("closed"));
        EXPECT_TRUE(s.audio.log->waitFor("closed"));
        std::this_thread::sleep_for(100ms);  // the senders go on against closed tracks
        stop = true;
        videoSender.join();
        audioSender.join();
        if (end != End::Close) {
            EXPECT_TRUE(rtc_test::eventually([&] { return weak.expired(); }));
        }
        EXPECT_EQ(s.video.log->count("closed"), 1u);
        EXPECT_EQ(s.audio.log->count("closed"), 1u);
        EXPECT_TRUE(s.video.track->isClosed());
        EXPECT_THROW(s.audio.track->send(opusFrame(0)), std::runtime_error);
        session_.reset();
    }
}

}  // namespace
