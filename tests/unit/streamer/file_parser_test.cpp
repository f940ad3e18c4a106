// Frame files as a stream source, on real files in a temporary folder: the time line, looping,
// missing and empty frames, stop and restart, and parking when no frame is left.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "streamer/file_parser.h"
#include "tests/unit/streamer/media_test_support.h"

namespace {

using media_test::bytes;
using media_test::TempDir;

constexpr uint64_t kFrame = 20000;
constexpr uint64_t kParked = 0 - kFrame;  // 18446744073709531616

std::string frameName(int n) { return "sample-" + std::to_string(n) + ".opus"; }

class FileParserTest : public ::testing::Test {
protected:
    void writeFrames(int first, int last) {
        for (int n = first; n <= last; ++n) dir.write(frameName(n), "frame" + std::to_string(n));
    }
    static std::vector<std::byte> frame(int n) { return bytes("frame" + std::to_string(n)); }

    TempDir dir;
};

TEST_F(FileParserTest, FramesZeroToTwoLoopWithoutAGapInTheTimeLine) {
    writeFrames(0, 2);
    OPUSFileParser source(dir.path, true, 50);
    source.start();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(source.currentSample(), frame(i % 3)) << i;
        EXPECT_EQ(source.sampleTimeUs(), kFrame * static_cast<uint64_t>(i)) << i;
        EXPECT_EQ(source.sampleDurationUs(), kFrame);
        source.readNextSample();
    }
}

TEST_F(FileParserTest, FrameDurationIsOneSecondOverTheRate) {
    const struct {
        unsigned perSecond;
        uint64_t duration;
    } cases[] = {{50, 20000}, {25, 40000}, {3, 333333}, {1, 1000000}};
    for (const auto& c : cases) {
        FileParser source(dir.path, ".bin", c.perSecond, true);
        EXPECT_EQ(source.sampleDurationUs(), c.duration) << c.perSecond;
        EXPECT_EQ(source.sampleTimeUs(), 0u);
        EXPECT_TRUE(source.currentSample().empty());
    }
}

TEST_F(FileParserTest, TheExtensionAndFolderMakeTheName) {
    dir.write("sample-0.bin", "bin0");
    dir.write(frameName(0), "opus0");
    FileParser source(dir.path, ".bin", 50, false);
    source.start();
    EXPECT_EQ(source.currentSample(), bytes("bin0"));
    EXPECT_EQ(source.sampleTimeUs(), 0u);
}

TEST_F(FileParserTest, NoFrameZeroAtStartParksTheTimeAtMinusOneFrame) {
    writeFrames(1, 2);
    OPUSFileParser source(dir.path, true, 50);
    source.start();
    EXPECT_TRUE(source.currentSample().empty());
    EXPECT_EQ(source.sampleTimeUs(), 18446744073709531616u);
}

TEST_F(FileParserTest, StopResetsAndARestartBeginsAfterTheLastFrameRead) {
    writeFrames(0, 3);
    OPUSFileParser source(dir.path, true, 50);
    source.start();
    source.readNextSample();
    source.stop();
    EXPECT_TRUE(source.currentSample().empty());
    EXPECT_EQ(source.sampleTimeUs(), 0u);

    source.readNextSample();  // stop left the time at 0, not at minus one frame
    EXPECT_EQ(source.currentSample(), frame(0));
    EXPECT_EQ(source.sampleTimeUs(), kFrame);

    source.start();  // the frame index is not reset by start
    EXPECT_EQ(source.currentSample(), frame(1));
    EXPECT_EQ(source.sampleTimeUs(), 0u);

    source.stop();
    source.start();
    EXPECT_EQ(source.currentSample(), frame(0));
    EXPECT_EQ(source.sampleTimeUs(), 0u);
}

TEST_F(FileParserTest, AnEmptyFileGivesAnEmptySampleAndStillAdvances) {
    dir.write(frameName(0), "frame0");
    dir.write(frameName(1), "");
    dir.write(frameName(2), "frame2");
    OPUSFileParser source(dir.path, true, 50);
    source.start();
    source.readNextSample();
    EXPECT_TRUE(source.currentSample().empty());
    EXPECT_EQ(source.sampleTimeUs(), kFrame);
    source.readNextSample();
    EXPECT_EQ(source.currentSample(), frame(2));
    EXPECT_EQ(source.sampleTimeUs(), 2 * kFrame);
}

TEST_F(FileParserTest, LoopOffStopsAdvancingAndTriesTheNextHigherNumbers) {
    writeFrames(0, 1);
    OPUSFileParser source(dir.path, false, 50);
    source.start();
    source.readNextSample();
    for (int i = 0; i < 3; ++i) {  // frames 2, 3, 4: missing
        source.readNextSample();
        EXPECT_TRUE(source.currentSample().empty());
        EXPECT_EQ(source.sampleTimeUs(), kFrame) << "no advance, no parking with loop off";
    }
    dir.write(frameName(5), "frame5");
    source.readNextSample();
    EXPECT_EQ(source.currentSample(), frame(5));
    EXPECT_EQ(source.sampleTimeUs(), 2 * kFrame);
}

TEST_F(FileParserTest, FrameZeroMissingOnTheWrapKeepsTheTimeOnce) {
    writeFrames(0, 3);
    OPUSFileParser source(dir.path, true, 50);
    source.start();
    for (int i = 0; i < 3; ++i) source.readNextSample();  // frame 3 at 60000
    dir.remove(frameName(0));
    source.readNextSample();  // 4 is missing, 0 as well
    EXPECT_TRUE(source.currentSample().empty());
    EXPECT_EQ(source.sampleTimeUs(), 3 * kFrame);
    source.readNextSample();
    EXPECT_EQ(source.currentSample(), frame(1));
    EXPECT_EQ(source.sampleTimeUs(), 4 * kFrame);
}

TEST_F(FileParserTest, TwoFramelessReadsInARowParkTheSourceUntilRestarted) {
    writeFrames(0, 1);
    OPUSFileParser source(dir.path, true, 50);
    source.start();
    source.readNextSample();  // frame 1 at 20000
    dir.remove(frameName(0));
    dir.remove(frameName(1));
    source.readNextSample();
    EXPECT_EQ(source.sampleTimeUs(), kFrame) << "the first frameless read keeps the time";
    source.readNextSample();
    EXPECT_EQ(source.sampleTimeUs(), kParked);
    source.readNextSample();
    EXPECT_EQ(source.sampleTimeUs(), kParked);
    EXPECT_TRUE(source.currentSample().empty());

    writeFrames(0, 0);
    source.stop();
    source.start();
    EXPECT_EQ(source.currentSample(), frame(0));
    EXPECT_EQ(source.sampleTimeUs(), 0u);
}

TEST_F(FileParserTest, AFolderInPlaceOfAFrameCountsAsMissing) {
    writeFrames(0, 0);
    ASSERT_EQ(::mkdir(dir.file(frameName(1)).c_str(), 0700), 0);
    OPUSFileParser source(dir.path, false, 50);
    source.start();
    source.readNextSample();
    EXPECT_TRUE(source.currentSample().empty());
    EXPECT_EQ(source.sampleTimeUs(), 0u);
    ::rmdir(dir.file(frameName(1)).c_str());
}

}  // namespace
