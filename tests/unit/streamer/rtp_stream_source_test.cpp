// The RTP video source: real datagrams on 127.0.0.1 (SSRC rewrite, the 2048-byte limit, short
// datagrams, a stopped socket, the read with a deadline), and the sample times of given
// arrivals (anchor, frames, the 2^32 wrap of the RTP timestamp, re-anchoring).
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "streamer/now_micros.h"
#include "streamer/rtp_stream_source.h"
#include "tests/unit/streamer/media_test_support.h"
#include "tests/unit/support/log_capture.h"

namespace {

using media_test::rtpPacket;
using media_test::UdpSender;
using yovapp::level;

std::vector<std::byte> withSsrc42(std::vector<std::byte> packet) {
    packet[8] = packet[9] = packet[10] = std::byte{0};
    packet[11] = std::byte{0x2A};
    return packet;
}

TEST(RtpStreamSourceTest, BeforeTheFirstDatagramTheSampleIsEmptyAtZero) {
    RtpStreamSource source("127.0.0.1", 0);
    EXPECT_TRUE(source.currentSample().empty());
    EXPECT_EQ(source.sampleTimeUs(), 0u);
    EXPECT_EQ(source.sampleDurationUs(), 0u);
}

TEST(RtpStreamSourceTest, ADatagramComesOutWithSsrc42AndOtherwiseUnchanged) {
    RtpStreamSource source("10.9.9.9", 0);  // the address is not used
    const int64_t before = nowMicros();
    source.start();
    UdpSender sender;
    const auto packet = rtpPacket(123456, 0xDEADBEEF, 999, "payload bytes");
    sender.send(source.port(), packet);
    source.readNextSample();
    const int64_t elapsed = nowMicros() - before;
    EXPECT_EQ(source.currentSample(), withSsrc42(packet));
    EXPECT_LE(source.sampleTimeUs(), static_cast<uint64_t>(elapsed)) << "due when it arrives";
    EXPECT_EQ(source.sampleDurationUs(), source.sampleTimeUs()) << "the previous time was 0";
}

TEST(RtpStreamSourceTest, AtMost2048BytesOfADatagramAreTaken) {
    RtpStreamSource source("127.0.0.1", 0);
    source.start();
    UdpSender sender;
    const auto packet = rtpPacket(1, 5, 1, std::string(3000, 'x'));
    sender.send(source.port(), packet);
    source.readNextSample();
    const auto sample = source.currentSample();
    ASSERT_EQ(sample.size(), 2048u);
    EXPECT_EQ(sample, withSsrc42(std::vector<std::byte>(packet.begin(), packet.begin() + 2048)));
}

TEST(RtpStreamSourceTest, AShortDatagramIsLoggedAndDroppedAndTheReadWaitsForTheNext) {
    LogCapture log;
    RtpStreamSource source("127.0.0.1", 0);
    source.start();
    UdpSender sender;
    const auto good = rtpPacket(9000, 77);
    sender.send(source.port(), std::vector<std::byte>(11, std::byte{0x80}));
    sender.send(source.port(), good);
    source.readNextSample();
    EXPECT_EQ(source.currentSample(), withSsrc42(good));
    EXPECT_EQ(log.at(level::warning), std::vector<std::string>{"RTP packet too short: 11 bytes"});
}

TEST(RtpStreamSourceTest, AShortDatagramLeavesThePreviousPacketCurrent) {
    LogCapture log;
    RtpStreamSource source("127.0.0.1", 0);
    const auto first = rtpPacket(1000);
    ASSERT_TRUE(source.acceptDatagram(first.data(), first.size(), 5000));
    const std::vector<std::byte> shortOne(4, std::byte{1});
    EXPECT_FALSE(source.acceptDatagram(shortOne.data(), shortOne.size(), 9000));
    EXPECT_EQ(source.currentSample(), withSsrc42(first));
    EXPECT_EQ(source.sampleTimeUs(), 5000u);
    EXPECT_EQ(source.sampleDurationUs(), 5000u);
    EXPECT_EQ(log.count("RTP packet too short: 4 bytes"), 1u);
}

TEST(RtpStreamSourceTest, AReadOnAStoppedSourceLogsOneErrorAndKeepsThePacket) {
    LogCapture log;
    const int port = media_test::freeUdpPort();
    RtpStreamSource source("127.0.0.1", port);
    source.start();
    UdpSender sender;
    const auto packet = rtpPacket(42);
    sender.send(port, packet);
    source.readNextSample();
    const uint64_t time = source.sampleTimeUs();
    source.stop();

    source.readNextSample();
    EXPECT_EQ(log.at(level::error), std::vector<std::string>{"recv from 0.0.0.0:" +
                                                             std::to_string(port) +
                                                             " with error: -1"});
    EXPECT_EQ(source.currentSample(), withSsrc42(packet));
    EXPECT_EQ(source.sampleTimeUs(), time);

    source.start();  // opens the socket again; the kept packet lies at 0 of the new time line
    EXPECT_EQ(source.sampleTimeUs(), 0u);
    EXPECT_EQ(source.currentSample(), withSsrc42(packet));
    const auto next = rtpPacket(43);
    sender.send(port, next);
    source.readNextSample();
    EXPECT_EQ(source.currentSample(), withSsrc42(next));
}

TEST(RtpStreamSourceTest, InterruptEndsABlockedReadWithoutALogLine) {
    LogCapture log;
    RtpStreamSource source("127.0.0.1", 0);
    source.start();
    std::thread reader([&] { source.readNextSample(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it block, if it can
    source.interrupt();
    reader.join();
    EXPECT_TRUE(log.at(level::error).empty());
    EXPECT_TRUE(source.currentSample().empty());
}

// readNextSampleUntil with what the camera sent before it: a deadline in the past only looks.
struct UntilCase {
    const char* what;
    std::vector<std::vector<std::byte>> datagrams;
    int64_t deadlineUs;  // from the call
    bool delivered;      // the expected result and whether rtpPacket(5) became the packet
};

TEST(RtpStreamSourceTest, AReadWithADeadlineGivesUpWhenNoPacketCameByThen) {
    const std::vector<std::byte> shortOne(11, std::byte{0x80});
    const UntilCase cases[] = {
        {"nothing sent", {}, 30000, false},
        {"a packet waiting, the deadline passed", {rtpPacket(5)}, -1000, true},
        {"a packet waiting", {rtpPacket(5)}, 30000, true},
        {"only a short datagram", {shortOne}, 30000, false},
        {"a short datagram, then a packet", {shortOne, rtpPacket(5)}, 30000, true},
    };
    for (const UntilCase& c : cases) {
        LogCapture log;
        RtpStreamSource source("127.0.0.1", 0);
        source.start();
        UdpSender sender;
        for (const auto& datagram : c.datagrams) sender.send(source.port(), datagram);
        const int64_t deadline = nowMicros() + c.deadlineUs;
        EXPECT_EQ(source.readNextSampleUntil(deadline), c.delivered) << c.what;
        if (c.delivered) {
            EXPECT_EQ(source.currentSample(), withSsrc42(rtpPacket(5))) << c.what;
        } else {
            EXPECT_GE(nowMicros(), deadline) << c.what << ": not before the deadline";
            EXPECT_TRUE(source.currentSample().empty()) << c.what;
            EXPECT_EQ(source.sampleTimeUs(), 0u) << c.what;
        }
        EXPECT_TRUE(log.at(level::error).empty()) << c.what;
    }
}

TEST(RtpStreamSourceTest, AReadWithADeadlineOnAStoppedSourceFailsAsThePlainRead) {
    LogCapture log;
    const int port = media_test::freeUdpPort();
    RtpStreamSource source("127.0.0.1", port);
    source.start();
    source.stop();
    EXPECT_TRUE(source.readNextSampleUntil(nowMicros() + 5000000)) << "at once, not in 5 s";
    EXPECT_EQ(log.at(level::error), std::vector<std::string>{"recv from 0.0.0.0:" +
                                                             std::to_string(port) +
                                                             " with error: -1"});
    EXPECT_TRUE(source.currentSample().empty());
}

TEST(RtpStreamSourceTest, InterruptEndsAReadWithADeadlineWithoutALogLine) {
    LogCapture log;
    RtpStreamSource source("127.0.0.1", 0);
    source.start();
    auto reader = std::async(std::launch::async,
                             [&] { return source.readNextSampleUntil(nowMicros() + 5000000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into the poll
    source.interrupt();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_TRUE(reader.get());
    EXPECT_TRUE(log.at(level::error).empty());
    EXPECT_TRUE(source.currentSample().empty());
}

// Arrivals given in microseconds since the source started, at 90 kHz.
struct Arrival {
    uint32_t timestamp;
    int64_t arrivalUs;
    uint64_t time;      // expected sample time
    uint64_t duration;  // expected difference to the previous time
    const char* what;
};

void expectTimes(RtpStreamSource& source, const std::vector<Arrival>& arrivals) {
    for (const Arrival& a : arrivals) {
        const auto packet = rtpPacket(a.timestamp);
        ASSERT_TRUE(source.acceptDatagram(packet.data(), packet.size(), a.arrivalUs));
        EXPECT_EQ(source.sampleTimeUs(), a.time) << a.what;
        EXPECT_EQ(source.sampleDurationUs(), a.duration) << a.what;
    }
}

TEST(RtpStreamSourceTest, TimesFollowTheRtpClockAndNeverPassTheArrival) {
    RtpStreamSource source("127.0.0.1", 0);
    expectTimes(source, {
        {1000, 500, 500, 500, "the first packet is anchored at its arrival"},
        {10000, 100800, 100500, 100000, "100 ms of RTP time, arrived 300 us late"},
        {10000, 100900, 100500, 0, "the frame's next packet shares its time"},
        {19000, 200300, 200300, 99800, "arrived 200 us early: its arrival"},
        {28000, 300500, 300500, 100200, "on time"},
    });
}

TEST(RtpStreamSourceTest, TheRtpTimestampWrapsWithoutAJump) {
    RtpStreamSource source("127.0.0.1", 0);
    expectTimes(source, {
        {0xFFFFF000u, 0, 0, 0, "4096 ticks before the wrap"},
        {0x00001000u, 100000, 91022, 91022, "8192 ticks (91022 us) later, across 2^32"},
        {0x00003000u, 200000, 182044, 91022, "and on"},
    });
}

TEST(RtpStreamSourceTest, AJumpOfMoreThanOneSecondReanchorsAtTheArrival) {
    RtpStreamSource source("127.0.0.1", 0);
    expectTimes(source, {
        {5000, 1000, 1000, 1000, "anchor"},
        {14000, 101000, 101000, 100000, "100 ms on"},
        {14000 + 900000, 201000, 201000, 100000, "10 s ahead: the camera restarted"},
        {14000 + 909000, 301000, 301000, 100000, "anchored there, 100 ms on"},
        {14000 + 909000 - 450000, 401000, 401000, 100000, "5 s back: anchored again"},
        {14000 + 909000 - 441000, 501000, 501000, 100000, "100 ms on"},
        {14000 + 909000 - 441000 + 85500, 601000, 601000, 100000, "0.85 s ahead: the arrival"},
        {14000 + 909000 - 441000 + 94500, 701000, 701000, 100000, "still the arrival"},
    });
}

TEST(RtpStreamSourceTest, StartBeginsANewTimeLine) {
    RtpStreamSource source("127.0.0.1", 0);
    expectTimes(source, {{1000, 2000000, 2000000, 2000000, "first run"}});
    source.start();
    source.stop();
    EXPECT_EQ(source.sampleTimeUs(), 0u) << "the kept packet is due at once";
    expectTimes(source, {
        {1000 + 90000 * 60, 3000, 3000, 3000, "a minute of RTP time later: a new anchor"},
        {1000 + 90000 * 60 + 900, 13000, 13000, 10000, "10 ms on"},
    });
}

TEST(RtpSampleClockTest, AClockRateOfZeroFallsBackTo90kHz) {
    LogCapture log;
    RtpSampleClock clock(0);
    EXPECT_EQ(clock.clockRate(), 90000u);
    EXPECT_EQ(log.at(level::warning).size(), 1u);
    EXPECT_EQ(clock.sampleTime(0, 0), 0u);
    EXPECT_EQ(clock.sampleTime(90, 5000), 1000u);
}

TEST(RtpSampleClockTest, OtherClockRatesAndNegativeArrivals) {
    RtpSampleClock clock(48000);
    EXPECT_EQ(clock.sampleTime(100, -20), 0u) << "an arrival before the start counts as 0";
    EXPECT_EQ(clock.sampleTime(100 + 960, 30000), 20000u);
    EXPECT_EQ(clock.sampleTime(100 + 960 - 48, 30000), 19000u);
}

}  // namespace
