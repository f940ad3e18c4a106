// rtc::Track without a peer: the sections that addTrack puts into the offer, the misuse it
// refuses, an answer that refuses a section, the ways a track closes, and which tracks an
// incoming RTCP packet concerns. The tracks against aiortc are in track_peer_test.cpp.
#include "rtc/track.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pc_test_support.h"
#include "rtc/peerconnection.h"
#include "rtc/rtcp.h"
#include "rtc/src/callback_executor.h"
#include "rtc/src/track_impl.h"
#include "rtp_test_support.h"
#include "track_test_support.h"

namespace {

using namespace std::chrono_literals;
using rtc::Description;
using rtc::PeerConnection;
using track_test::StreamerTrack;

// The offer's sections as text, split at the m= lines; [0] is the session part.
std::vector<std::string> sections(const std::string& sdp) {
    // Starting with one empty part gives the lines before the first m= a home, so index 0 is the
    // session part even when the text is empty.
    std::vector<std::string> parts(1);
    std::istringstream in(sdp);
    std::string line;
    // getline takes off the \n only, so each stored line keeps its \r. The tests use it as an end
    // mark: "nack\r" cannot match a line that goes on with " pli".
    while (std::getline(in, line)) {
        if (line.rfind("m=", 0) == 0) parts.emplace_back();
        parts.back() += line + "\n";
    }
    return parts;
}

// A track as the streamer adds it: the codec without fmtp (the SDP file gives none).
std::shared_ptr<rtc::Track> addPlainVideo(PeerConnection& pc) {
    // Sets no media handler and no log, unlike the StreamerTrack helpers, so what a test sends
    // meets the track's own checks with no chain in between.
    Description::Video media("video-stream", Description::Direction::SendOnly);
    media.addVideoCodec(102, "H264");
    media.addSSRC(42, "video-stream", "stream0", "video-stream");
    return pc.addTrack(media);
}

// The sections are looked up by position, so the order of the calls below (video, audio, channels)
// is part of what is tested. All of them come before makeOffer, after which addTrack throws.
TEST(Track, OfferCarriesTheTrackSections) {
    PeerConnection pc;
    auto video = addPlainVideo(pc);
    StreamerTrack audio = track_test::addAudioTrack(pc);
    auto channels = pc_test::openStreamerChannels(pc);
    auto offer = pc_test::makeOffer(pc);
    ASSERT_TRUE(offer);
    const std::vector<std::string> parts = sections(*offer);
    ASSERT_EQ(parts.size(), 4u);  // session, video, audio, data: in the order added
    // The \r after "data" pins the end of the group: a further mid in the bundle, or another
    // order, fails here.
    EXPECT_NE(parts[0].find("a=group:BUNDLE video-stream audio-stream data\r"), std::string::npos);
    EXPECT_NE(parts[0].find("a=msid-semantic: WMS"), std::string::npos);

    // Each entry lists pieces that must occur somewhere in its section. Their order within the
    // section is free, and so are further lines such as candidates.
    const std::vector<std::vector<std::string>> expected = {
        {" UDP/TLS/RTP/SAVPF 102\r", "a=mid:video-stream\r", "a=sendonly\r", "a=rtcp-mux\r",
         "a=rtpmap:102 H264/90000\r", "a=rtcp-fb:102 nack\r", "a=rtcp-fb:102 nack pli\r",
         "a=ssrc:42 cname:video-stream\r", "a=ssrc:42 msid:stream0 video-stream\r",
         "a=msid:stream0 video-stream\r", "a=setup:actpass\r", "a=ice-ufrag:"},
        {" UDP/TLS/RTP/SAVPF 111\r", "a=mid:audio-stream\r", "a=sendonly\r", "a=rtcp-mux\r",
         "a=rtpmap:111 opus/48000/2\r",
         "a=fmtp:111 minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;"
         "useinbandfec=1\r",
         "a=rtcp-fb:111 nack\r", "a=ssrc:2 cname:audio-stream\r",
         "a=ssrc:2 msid:stream0 audio-stream\r", "a=msid:stream0 audio-stream\r"},
        {"m=application ", "a=mid:data\r", "a=sctp-port:5000\r"},
    };
    // The session part has no entry in expected, hence the shift by one: expected[0] is compared
    // with parts[1], the video section.
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(parts[i + 1]);
        for (const std::string& line : expected[i]) {
            EXPECT_NE(parts[i + 1].find(line), std::string::npos) << line;
        }
    }
    EXPECT_EQ(parts[2].find("nack pli"), std::string::npos);  // PLI is for video
    // The track keeps its own section as it was given.
    EXPECT_EQ(video->mid(), "video-stream");
    EXPECT_EQ(video->direction(), Description::Direction::SendOnly);
    EXPECT_EQ(video->description().getSSRCs(), std::vector<uint32_t>{42});
}

// Each refusal is tied to its exception type: std::invalid_argument for a bad mid or a text
// message, std::runtime_error for sending in the wrong state, std::logic_error for adding a track
// too late.
TEST(Track, AddTrackAndSendRefuseMisuse) {
    PeerConnection pc;
    auto video = addPlainVideo(pc);
    EXPECT_THROW(addPlainVideo(pc), std::invalid_argument);  // the mid is taken
    EXPECT_THROW(pc.addTrack(Description::Audio("")), std::invalid_argument);
    pc.createDataChannel("x");
    // The channel made above brings the data section, whose mid is "data" as the offer test shows,
    // so a track can no longer take that name.
    EXPECT_THROW(pc.addTrack(Description::Audio("data")), std::invalid_argument);

    EXPECT_FALSE(video->isOpen());
    EXPECT_FALSE(video->isClosed());
    EXPECT_EQ(video->bufferedAmount(), 0u);
    EXPECT_EQ(video->maxMessageSize(), 65535u);
    // A well-formed RTP packet with the track's own SSRC, so the throws below come from the state
    // of the track and not from the bytes.
    const rtc::binary packet = media_test::makeRtp(1, 42, rtc::binary(10));
    EXPECT_THROW(video->send(packet), std::runtime_error);  // not open
    EXPECT_THROW(video->send(packet.data(), packet.size()), std::runtime_error);
    // std::invalid_argument is no std::runtime_error, so this also shows that text is refused for
    // its kind before the track's state is looked at.
    EXPECT_THROW(video->send(std::string("text")), std::invalid_argument);
    // One byte more than the maxMessageSize of 65535 checked above.
    EXPECT_THROW(video->send(rtc::binary(65536)), std::runtime_error);

    ASSERT_TRUE(pc_test::makeOffer(pc));
    // "late" is a fresh, non-empty mid, so neither of the refusals above applies: it is the offer
    // already made that closes the list of tracks.
    EXPECT_THROW(pc.addTrack(Description::Audio("late")), std::logic_error);
    PeerConnection closed;
    closed.close();
    EXPECT_THROW(closed.addTrack(Description::Audio("audio")), std::logic_error);
}

// An answer to nobody (no candidate): video and audio sections as the edit makes them.
std::string syntheticAnswer(const std::string& videoSection, const std::string& audioSection) {
    // Goes after the lines of a section, because SDP attributes belong to the m= line before them.
    // "setup:active" answers the offer's "actpass" and makes the answering side the DTLS client.
    const std::string transport =
        "c=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuv\r\n"
        "a=fingerprint:sha-256 "
        "8C:71:B6:8B:ED:11:21:4F:66:63:3F:1D:A0:F2:83:99:3A:51:FE:F0:5D:3F:1B:E6:3E:49:28:"
        "2A:03:92:4F:8A\r\na=setup:active\r\n";
    // An empty audioSection means that the answer has no audio m= line at all. The transport lines
    // must then be left out too, or they would land in the video section a second time.
    return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + videoSection + transport +
           audioSection + (audioSection.empty() ? "" : transport);
}

TEST(Track, AnswerThatRefusesASectionClosesItsTrack) {
    // The video section is the same in every case, so the outcome of the audio track depends on
    // the audio section alone, and the video track shows that a refusal does not spread.
    const std::string video =
        "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:video-stream\r\na=recvonly\r\n"
        "a=rtpmap:102 H264/90000\r\n";
    const std::string audio =
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio-stream\r\na=recvonly\r\n"
        "a=rtpmap:111 opus/48000/2\r\n";
    struct Case {
        const char* name;
        std::string audioSection;
        bool audioRefused;
    };
    // Our track only sends, so it stays when the answer says that the peer receives: recvonly, or
    // sendrecv, which SDP assumes when no direction line is present. Inactive, port 0, a missing
    // section and a mid that we did not offer leave nobody to send to.
    const std::vector<Case> cases = {
        {"taken", audio, false},
        {"port 0", pc_test::replaceLines(audio, "m=audio", "m=audio 0 UDP/TLS/RTP/SAVPF 111"),
         true},
        {"left out", "", true},
        {"inactive", pc_test::replaceLines(audio, "a=recvonly", "a=inactive"), true},
        {"another mid", pc_test::replaceLines(audio, "a=mid:", "a=mid:other"), true},
        {"no direction (sendrecv)", pc_test::replaceLines(audio, "a=recvonly", ""), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerConnection pc;
        StreamerTrack videoTrack = track_test::addVideoTrack(pc);
        StreamerTrack audioTrack = track_test::addAudioTrack(pc);
        ASSERT_TRUE(pc_test::makeOffer(pc));
        // The answer can only be applied once makeOffer has set our side, and each case needs a
        // fresh connection because the first answer settles the sections.
        pc.setRemoteDescription(Description(syntheticAnswer(video, c.audioSection), "answer"));
        if (c.audioRefused) {
            EXPECT_TRUE(audioTrack.log->waitFor("closed"));
            EXPECT_TRUE(audioTrack.track->isClosed());
        } else {
            // A callback that must not come can only be given time: this waits the full 200 ms
            // when all is well, while the refused cases go on as soon as "closed" is logged.
            EXPECT_FALSE(audioTrack.log->waitFor("closed", 200ms));
            EXPECT_FALSE(audioTrack.track->isClosed());
        }
        EXPECT_FALSE(videoTrack.track->isClosed());  // it waits for DTLS, which never comes
        EXPECT_FALSE(videoTrack.track->isOpen());
        EXPECT_EQ(audioTrack.log->count("open"), 0u);
    }
}

// The tracks are held by their StreamerTrack and so outlive the connection in the
// DestroyConnection case. That makes it possible to ask them for their state after pc is gone.
TEST(Track, ClosesOnceWithItsPeerConnectionOrByItself) {
    enum class End { CloseConnection, DestroyConnection, CloseTrack };
    for (End end : {End::CloseConnection, End::DestroyConnection, End::CloseTrack}) {
        SCOPED_TRACE(static_cast<int>(end));
        auto pc = std::make_shared<PeerConnection>();
        StreamerTrack video = track_test::addVideoTrack(*pc);
        StreamerTrack audio = track_test::addAudioTrack(*pc);
        ASSERT_TRUE(pc_test::makeOffer(*pc));
        if (end == End::CloseConnection) {
            // The second call must change nothing: the count of "closed" at the end still has to
            // be 1.
            pc->close();
            pc->close();
        } else if (end == End::DestroyConnection) {
            pc.reset();
        } else {
            video.track->close();
            video.track->close();
        }
        EXPECT_TRUE(video.log->waitFor("closed"));
        EXPECT_TRUE(video.track->isClosed());
        EXPECT_THROW(video.track->send(rtc::binary(20)), std::runtime_error);
        // Checked before pc goes away, since only a still open audio track shows that closing one
        // track leaves its neighbour alone.
        if (end == End::CloseTrack) {
            EXPECT_FALSE(audio.track->isClosed());
            pc.reset();  // and the other one closes with the connection
        }
        EXPECT_TRUE(audio.log->waitFor("closed"));
        // Leaves time for a second "closed" to turn up before the counts are read; waitFor returns
        // at the first one.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(video.log->count("closed"), 1u);
        EXPECT_EQ(audio.log->count("closed"), 1u);
    }
}

TEST(Track, DestroyedTrackCallsNoCallback) {
    PeerConnection pc;
    StreamerTrack video = track_test::addVideoTrack(pc);
    auto log = video.log;
    video.track.reset();  // the last reference: closes it without a callback
    // The connection must also cope with a track that has gone before it, and must not report the
    // close on its behalf.
    pc.close();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log->count("closed"), 0u);
}

// --- which tracks an RTCP packet from the peer concerns ---

rtc::binary compound(const std::vector<std::function<void(rtc::binary&)>>& writers) {
    // The writers append to one buffer in the given order, so their packets lie back to back, as
    // in one compound RTCP datagram.
    rtc::binary out;
    for (const auto& write : writers) write(out);
    return out;
}

TEST(TrackRtcp, MediaSsrcsOfCompoundPackets) {
    using Writer = std::function<void(rtc::binary&)>;
    // Two report blocks about our sources, 42 and 2. The result must list them in this order and
    // leave out the 7.
    const Writer rr = [](rtc::binary& out) {
        rtc::RtcpReceiverReport report;
        report.ssrc = 7;  // the peer's own: not a media source of ours
        report.reports = {{42, 0, 0, 0, 0, 0, 0}, {2, 0, 0, 0, 0, 0, 0}};
        rtc::appendReceiverReport(out, report);
    };
    const Writer sr = [](rtc::binary& out) {
        rtc::RtcpSenderReport report;
        report.ssrc = 7;
        report.reports = {{2, 0, 0, 0, 0, 0, 0}};
        rtc::appendSenderReport(out, report);
    };
    // The arguments after the buffer are the sender's SSRC, then the media SSRC: 7 asks about 42
    // here, and about 2 in the PLI below.
    const Writer nack = [](rtc::binary& out) { rtc::appendGenericNack(out, 7, 42, {1, 2}); };
    const Writer pli = [](rtc::binary& out) { rtc::appendPli(out, 7, 2); };
    const Writer sdes = [](rtc::binary& out) { rtc::appendSdesCname(out, 7, "peer"); };
    struct Case {
        const char* name;
        rtc::binary bytes;
        std::vector<uint32_t> ssrcs;
    };
    rtc::binary truncated = compound({nack});
    truncated.resize(8);  // header and sender SSRC only: no media SSRC
    // The RTCP length field counts 32-bit words minus one, so 8 bytes give 2 - 1 = 1. With the old
    // length the packet would claim more bytes than it has, and the case would test a cut-off
    // packet instead of an absent media SSRC.
    truncated[3] = std::byte{1};
    // Order and repeats count in the comparison: "RR, SDES, NACK" yields 42 and 2 from the report
    // blocks, then 42 again from the NACK. The last case starts with byte 01, whose top two bits
    // give version 0 where RTCP has 2.
    const std::vector<Case> cases = {
        {"receiver report blocks", compound({rr}), {42, 2}},
        {"sender report blocks", compound({sr}), {2}},
        {"NACK and PLI", compound({nack, pli}), {42, 2}},
        {"RR, SDES, NACK", compound({rr, sdes, nack}), {42, 2, 42}},
        {"SDES only", compound({sdes}), {}},
        {"feedback without its media SSRC", truncated, {}},
        {"not RTCP", media_test::fromHex("0102030405060708"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rtc::impl::rtcpMediaSsrcs(c.bytes.data(), c.bytes.size()), c.ssrcs);
    }
}

TEST(TrackRtcp, ATrackIsConcernedByItsOwnSsrcs) {
    auto queue = rtc::impl::SerialQueue::create();
    auto withSsrcs = std::make_shared<Description::Video>("video");
    withSsrcs->addSSRC(42, "video");
    withSsrcs->addSSRC(43, "video-rtx");
    // The implementation class is built directly, without a connection, because concerns() needs
    // nothing but the section's SSRCs.
    rtc::impl::Track video(queue, {}, withSsrcs);
    EXPECT_TRUE(video.concerns({43}));
    // One match is enough: 2 is foreign, but 42 is ours. With an empty list nothing matches, so a
    // track that has SSRCs stays out of it.
    EXPECT_TRUE(video.concerns({2, 42}));
    EXPECT_FALSE(video.concerns({2}));
    EXPECT_FALSE(video.concerns({}));
    // A section without SSRC lines cannot be told apart: it takes every packet.
    rtc::impl::Track any(queue, {}, std::make_shared<Description::Audio>("audio"));
    EXPECT_TRUE(any.concerns({}));
    EXPECT_TRUE(any.concerns({7}));
}

}  // namespace
