// The SDP session on real files: reading, replacing, the first video medium, and the log.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "streamer/sdp_session.h"
#include "tests/unit/support/log_capture.h"

namespace {

using yovapp::level;

// What ffmpeg writes for an H264 RTP stream (-f rtp -sdp_file).
constexpr char kFfmpegSdp[] =
    "v=0\n"
    "o=- 0 0 IN IP4 127.0.0.1\n"
    "s=No Name\n"
    "c=IN IP4 127.0.0.1\n"
    "t=0 0\n"
    "a=tool:libavformat 59.27.100\n"
    "m=video 5004 RTP/AVP 96\n"
    "a=rtpmap:96 H264/90000\n"
    "a=fmtp:96 packetization-mode=1\n";

class SdpSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/sdp-session-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/video.sdp";
    }
    void TearDown() override {
        std::remove(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    void write(const std::string& text) {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    }

    std::string dir_;
    std::string path_;
    LogCapture log_;
};

TEST_F(SdpSessionTest, NoFileGivesOneErrorLineAndNoVideo) {
    SdpSession session(path_);
    EXPECT_FALSE(session.init());
    EXPECT_FALSE(session.hasVideo());
    EXPECT_FALSE(session.parsedSdp().has_value());
    EXPECT_EQ(log_.at(level::error),
              std::vector<std::string>{"createPeerConnection: Cannot open file '" + path_ + "'"});
}

TEST_F(SdpSessionTest, TheFfmpegFileGivesTheKeysTheStreamerReads) {
    write(kFfmpegSdp);
    SdpSession session(path_);
    ASSERT_TRUE(session.init());
    ASSERT_TRUE(session.hasVideo());
    const nlohmann::json video = *session.videoMedia();
    EXPECT_EQ(video["port"], 5004);
    EXPECT_EQ(video["rtp"][0]["payload"], 96);
    EXPECT_EQ(video["rtp"][0]["codec"], "H264");
    EXPECT_EQ(video["rtp"][0]["rate"], 90000);
    EXPECT_EQ((*session.parsedSdp())["connection"]["ip"], "127.0.0.1");
    // Rendered twice at debug level, as read and as stored.
    const auto debug = log_.at(level::debug);
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(debug[0].rfind("createPeerConnection: {", 0), 0u);
    EXPECT_EQ(debug[1].rfind("SdpSession created: {", 0), 0u);
    EXPECT_NE(debug[0].find("\n    \"media\""), std::string::npos) << "indent of 4";
}

TEST_F(SdpSessionTest, TheFirstVideoMediumAfterAudioIsStored) {
    write("v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
          "m=audio 5002 RTP/AVP 97\r\na=rtpmap:97 opus/48000/2\r\n"
          "m=video 5004 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
          "m=video 5006 RTP/AVP 98\r\na=rtpmap:98 VP8/90000\r\n");
    SdpSession session(path_);
    ASSERT_TRUE(session.init());
    EXPECT_EQ((*session.videoMedia())["port"], 5004);
}

TEST_F(SdpSessionTest, ATypeOtherThanVideoIsNotVideo) {
    write("v=0\no=- 1 1 IN IP4 1.2.3.4\ns=-\nt=0 0\nm=Video 5004 RTP/AVP 96\n"
          "a=rtpmap:96 H264/90000\n");
    SdpSession session(path_);
    EXPECT_TRUE(session.init());
    EXPECT_FALSE(session.hasVideo());
}

TEST_F(SdpSessionTest, AVideoMediumOnceFoundIsKeptWhenTheFileLosesIt) {
    write(kFfmpegSdp);
    SdpSession session(path_);
    ASSERT_TRUE(session.init());
    write("v=0\no=- 2 2 IN IP4 127.0.0.1\ns=audio only\nt=0 0\nm=audio 5002 RTP/AVP 97\n");
    ASSERT_TRUE(session.init());
    EXPECT_EQ((*session.parsedSdp())["name"], "audio only");
    ASSERT_TRUE(session.hasVideo());
    EXPECT_EQ((*session.videoMedia())["port"], 5004);

    std::remove(path_.c_str());
    EXPECT_FALSE(session.init());
    EXPECT_TRUE(session.hasVideo());
    EXPECT_EQ((*session.parsedSdp())["name"], "audio only");
}

TEST_F(SdpSessionTest, TextThatIsNotSdpKeepsTheEarlierSession) {
    write(kFfmpegSdp);
    SdpSession session(path_);
    ASSERT_TRUE(session.init());
    write("this is not SDP\n");
    log_.clear();
    EXPECT_FALSE(session.init());
    const auto errors = log_.at(level::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Failed to parse SDP file '" + path_ + "': ", 0), 0u);
    EXPECT_EQ((*session.parsedSdp())["name"], "No Name");
}

TEST_F(SdpSessionTest, InvalidUtf8FailsTheRenderingButStoresTheSession) {
    write(std::string(kFfmpegSdp) + "a=tool:\xff\xfe\n");
    SdpSession session(path_);
    EXPECT_FALSE(session.init());
    EXPECT_EQ(log_.at(level::error).size(), 1u);
    EXPECT_TRUE(session.parsedSdp().has_value());
    EXPECT_FALSE(session.hasVideo()) << "the search runs only after a successful load";
}

TEST_F(SdpSessionTest, OnlyAMediaLevelConnectionLine) {
    write("v=0\no=- 1 1 IN IP4 1.2.3.4\ns=-\nt=0 0\nm=video 5004 RTP/AVP 96\n"
          "c=IN IP4 127.0.0.1\na=rtpmap:96 H264/90000\n");
    SdpSession session(path_);
    ASSERT_TRUE(session.init());
    EXPECT_TRUE(session.hasVideo());
    EXPECT_FALSE(session.parsedSdp()->contains("connection"));
    EXPECT_EQ((*session.videoMedia())["connection"]["ip"], "127.0.0.1");
}

}  // namespace
