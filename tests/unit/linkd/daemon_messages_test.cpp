// The daemon's own MAVLink 2 frames to the ground server, byte for byte: layout, payload
// trimming, the shared sequence counter (also across failed sends and threads), the
// checksum, and the status-text limits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "linkd/brevox_client.h"
#include "tests/unit/linkd/brevox_client_access.h"
#include "tests/unit/linkd/daemon_test_support.h"

namespace {

using namespace linkd_test;
using Access = BrevoxClientTestAccess;
using std::chrono::milliseconds;

constexpr std::uint64_t kImei = 356938035643809;  // 15 digits
constexpr std::uint64_t kFirmware = 67588;         // 1.8.4
constexpr std::uint64_t kServerTime = 1718000000123;  // ms since the epoch, 2024

// The same frames as pymavlink 2.4.49 packs them (the brevox dialect with the fixed
// crc_extra values), at sequence number 0 from system 1, component 191.
const char kPymavlinkAuthSeq0[] = "fd0b00000001bf34cb00a145d21ca2440100040801d867";
const char kPymavlinkBindZeroSeq0[] = "fd0100000001bf451f00005789";

Bytes authPayload() { return littleEndian(kImei, 8) + littleEndian(kFirmware, 8); }

Bytes paramPayload(std::uint16_t index, const std::string& id) {
    Bytes name(16, 0);
    std::memcpy(name.data(), id.data(), id.size());
    return Bytes(4, 0) + Bytes(2, 0) + littleEndian(index, 2) + name + Bytes{1};
}

Bytes statusTextPayload(const std::string& text) {
    const std::string full = "BREV-VOX YOV: " + text;
    Bytes field(50, 0);
    std::memcpy(field.data(), full.data(), full.size());
    return Bytes{6} + field + Bytes{0, 0, 0};
}

std::uint64_t nowMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

class DaemonMessagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        remote_ = openClientTo(server_);
        ASSERT_TRUE(remote_->isOpen());
        Access::sockets(client_)["mavlink_remote"] = remote_;
        Access::imei(client_) = kImei;
        Access::firmwareVersion(client_) = kFirmware;
    }

    // Sends with `send`, returns the one datagram that arrives.
    Bytes sendAndReceive(const std::function<int()>& send) {
        const int result = send();
        Bytes frame = server_.receive();
        EXPECT_EQ(result, static_cast<int>(frame.size()));
        return frame;
    }

    // The sequence number the next frame will carry (uses one number).
    std::uint8_t nextSequence() {
        const Bytes frame = sendAndReceive([this] { return client_.SendHeartbeat(); });
        EXPECT_EQ(frame.size(), 21u);
        return frame.size() > 4 ? static_cast<std::uint8_t>(frame[4] + 1) : 0;
    }

    GroundServer server_;
    BrevoxClient client_;
    std::shared_ptr<ClientUdp> remote_;
};

// Runs in a fresh process (a death test re-executes the binary), where no frame has been
// built yet: the first frame carries 0, and the 257th 0 again.
int checkFirstFramesOfTheProcess() {
    GroundServer server;
    BrevoxClient client;
    Access::sockets(client)["mavlink_remote"] = openClientTo(server);
    Access::imei(client) = kImei;
    Access::firmwareVersion(client) = kFirmware;
    client.SendAuth();
    const Bytes first = server.receive();
    if (first != hexBytes(kPymavlinkAuthSeq0)) {
        std::cerr << "first frame " << toHex(first) << "\n";
        return 1;
    }
    for (int i = 1; i <= 255; ++i) {
        client.SendHeartbeat();
        const Bytes frame = server.receive();
        if (frame.size() != 21 || frame[4] != i) {
            std::cerr << "frame " << i + 1 << ": " << toHex(frame) << "\n";
            return 2;
        }
    }
    client.SendBind();  // no server heartbeat yet: time 0
    const Bytes last = server.receive();
    if (last != hexBytes(kPymavlinkBindZeroSeq0)) {
        std::cerr << "frame 257 " << toHex(last) << "\n";
        return 3;
    }
    return 0;
}

TEST(DaemonMessagesProcess, FirstFrameCarriesZeroAndThe257thZeroAgain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(checkFirstFramesOfTheProcess()), ::testing::ExitedWithCode(0), "");
}

TEST_F(DaemonMessagesTest, FramesOfEveryBuilderByteForByte) {
    struct Case {
        const char* what;
        std::function<int()> send;
        std::uint32_t msgid;
        std::uint8_t crcExtra;
        Bytes payload;
        std::size_t frameSize;
    };
    const std::string text36(36, 'x');
    const std::vector<Case> cases = {
        {"auth request", [&] { return client_.SendAuth(); }, 52020, 18, authPayload(), 23},
        {"bind before a server heartbeat", [&] { return client_.SendBind(); }, 8005, 28,
         Bytes(8, 0), 13},
        {"param 1", [&] { return client_.SendParamValue(1); }, 22, 220,
         paramPayload(1, "YOV_DOMAIN"), 37},
        {"param 0", [&] { return client_.SendParamValue(0); }, 22, 220,
         paramPayload(0, "YOV_CAM_TYPE"), 37},
        {"param 2", [&] { return client_.SendParamValue(2); }, 22, 220,
         paramPayload(2, "YOV_CAM_TYPE"), 37},
        {"param 65535", [&] { return client_.SendParamValue(65535); }, 22, 220,
         paramPayload(65535, "YOV_CAM_TYPE"), 37},
        {"status text of 36 characters", [&] { return client_.SendStatusText(text36); }, 253,
         83, statusTextPayload(text36), 12 + 51},
    };
    std::uint8_t sequence = nextSequence();
    for (const Case& c : cases) {
        const Bytes frame = sendAndReceive(c.send);
        EXPECT_EQ(frame.size(), c.frameSize) << c.what;
        EXPECT_EQ(toHex(frame), toHex(expectedFrame(sequence, c.msgid, c.payload, c.crcExtra)))
            << c.what;
        ++sequence;
    }
}

TEST_F(DaemonMessagesTest, BindEchoesTheLastServerHeartbeatTime) {
    Access::lastServerHeartbeat(client_).time = kServerTime;
    Access::lastServerHeartbeat(client_).kind = 7;
    const std::uint8_t sequence = nextSequence();
    const Bytes frame = sendAndReceive([this] { return client_.SendBind(); });
    ASSERT_EQ(frame.size(), 18u);  // 1.7e12 needs 6 bytes
    EXPECT_EQ(toHex(frame),
              toHex(expectedFrame(sequence, 8005, littleEndian(kServerTime, 8), 28)));
}

TEST_F(DaemonMessagesTest, BrevoxHeartbeatCarriesTheWallClockAndKind2) {
    const std::uint8_t sequence = nextSequence();
    const std::uint64_t before = nowMs();
    const int sent = client_.SendBrevoxHeartbeat();
    const std::uint64_t after = nowMs();
    const Bytes frame = server_.receive();
    ASSERT_EQ(frame.size(), 21u);
    EXPECT_EQ(sent, 21);
    std::uint64_t time = 0;
    for (int i = 7; i >= 0; --i) time = (time << 8) | frame[10 + static_cast<std::size_t>(i)];
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);
    EXPECT_EQ(toHex(frame),
              toHex(expectedFrame(sequence, 8004, littleEndian(time, 8) + Bytes{2}, 136)));
}

TEST_F(DaemonMessagesTest, HeartbeatIsAnOnboardControllerWithFixedModeAndState) {
    const Bytes first = sendAndReceive([this] { return client_.SendHeartbeat(); });
    const Bytes second = sendAndReceive([this] { return client_.SendHeartbeat(); });
    ASSERT_EQ(first.size(), 21u);
    ASSERT_EQ(second.size(), 21u);
    // custom_mode 0, type 18, autopilot 8, then base_mode and system_status (any fixed
    // values), mavlink_version 3.
    const Bytes payload = Bytes(4, 0) + Bytes{18, 8, first[16], first[17], 3};
    EXPECT_EQ(toHex(first), toHex(expectedFrame(first[4], 0, payload, 50)));
    EXPECT_EQ(toHex(second), toHex(expectedFrame(static_cast<std::uint8_t>(first[4] + 1), 0,
                                                 payload, 50)));
}

TEST_F(DaemonMessagesTest, SequenceNumberRepeatsAfter256Messages) {
    const std::uint8_t start = nextSequence();
    for (int i = 0; i < 255; ++i) {
        const Bytes frame = sendAndReceive([this] { return client_.SendHeartbeat(); });
        ASSERT_EQ(frame.size(), 21u);
        ASSERT_EQ(frame[4], static_cast<std::uint8_t>(start + i));
    }
    const Bytes frame = sendAndReceive([this] { return client_.SendAuth(); });
    ASSERT_EQ(frame.size(), 23u);
    EXPECT_EQ(frame[4], static_cast<std::uint8_t>(start - 1));  // 256 after the first
}

TEST_F(DaemonMessagesTest, StatusTextOf37CharactersIsRefusedWithoutANumber) {
    const std::uint8_t sequence = nextSequence();
    EXPECT_EQ(client_.SendStatusText(std::string(37, 'y')), -1);
    EXPECT_TRUE(server_.receive(milliseconds(200)).empty());
    const Bytes frame = sendAndReceive([this] { return client_.SendHeartbeat(); });
    ASSERT_EQ(frame.size(), 21u);
    EXPECT_EQ(frame[4], sequence);
}

TEST_F(DaemonMessagesTest, TextsOfDifferentLengthsInARowAreEachZeroPadded) {
    const std::uint8_t sequence = nextSequence();
    const std::string texts[] = {std::string(36, 'L'), "ok", std::string(20, 'M'), ""};
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        const Bytes frame = sendAndReceive([&] { return client_.SendStatusText(texts[i]); });
        EXPECT_EQ(frame.size(), 12 + 1 + 14 + texts[i].size()) << i;
        EXPECT_EQ(toHex(frame), toHex(expectedFrame(static_cast<std::uint8_t>(sequence + i), 253,
                                                    statusTextPayload(texts[i]), 83)))
            << i;
    }
}

TEST_F(DaemonMessagesTest, InfoTextsSendTheImeiAndAShortServerUrl) {
    struct Case {
        std::string url;
        bool urlSent;
    };
    const Case cases[] = {
        {"udp://127.0.0.1:1234567", true},   // 23 characters: the field is full
        {"udp://127.0.0.1:12345678", false},  // 24
        {"udp://ground.example.net/a/long/path", false},
    };
    for (const Case& c : cases) {
        Access::serverUrl(client_) = c.url;
        const std::uint8_t sequence = nextSequence();
        const int result = client_.SendInfoTexts();
        const Bytes imeiFrame = server_.receive();
        EXPECT_EQ(toHex(imeiFrame), toHex(expectedFrame(sequence, 253,
                                                        statusTextPayload("IMEI 356938035643809"),
                                                        83)))
            << c.url;
        if (c.urlSent) {
            const Bytes urlFrame = server_.receive();
            EXPECT_EQ(result, static_cast<int>(urlFrame.size()));
            EXPECT_EQ(urlFrame.size(), 12u + 51u);
            EXPECT_EQ(toHex(urlFrame),
                      toHex(expectedFrame(static_cast<std::uint8_t>(sequence + 1), 253,
                                          statusTextPayload("Connected to " + c.url), 83)))
                << c.url;
        } else {
            EXPECT_EQ(result, -1) << c.url;
            EXPECT_TRUE(server_.receive(milliseconds(200)).empty()) << c.url;
        }
    }
}

TEST_F(DaemonMessagesTest, FrameBuiltWhileTheSocketIsClosedTakesANumber) {
    const std::uint8_t sequence = nextSequence();
    remote_->close();
    {
        LogCapture capture;
        EXPECT_LT(client_.SendHeartbeat(), 1);
        EXPECT_TRUE(capture.lines().empty());  // a failed send is not logged
    }
    ASSERT_EQ(remote_->open(2, 0), 0);
    const Bytes frame = sendAndReceive([this] { return client_.SendHeartbeat(); });
    ASSERT_EQ(frame.size(), 21u);
    EXPECT_EQ(frame[4], static_cast<std::uint8_t>(sequence + 1));
}

TEST_F(DaemonMessagesTest, WithoutARemoteSocketNothingIsSentButANumberIsTaken) {
    const std::uint8_t sequence = nextSequence();
    Access::sockets(client_)["mavlink_remote"] = nullptr;  // an empty handle
    EXPECT_EQ(client_.SendAuth(), -1);
    Access::sockets(client_).erase("mavlink_remote");      // no entry
    EXPECT_EQ(client_.SendParamValue(1), -1);
    EXPECT_TRUE(server_.receive(milliseconds(200)).empty());
    Access::sockets(client_)["mavlink_remote"] = remote_;
    const Bytes frame = sendAndReceive([this] { return client_.SendHeartbeat(); });
    ASSERT_EQ(frame.size(), 21u);
    EXPECT_EQ(frame[4], static_cast<std::uint8_t>(sequence + 2));
}

TEST_F(DaemonMessagesTest, ConcurrentAuthRequestsAreWholeFramesWithConsecutiveNumbers) {
    constexpr int kPerThread = 50;  // all queued at once: well within a receive buffer
    const std::uint8_t sequence = nextSequence();
    auto sendMany = [this] {
        for (int i = 0; i < kPerThread; ++i) client_.SendAuth();
    };
    std::thread a(sendMany);
    std::thread b(sendMany);
    a.join();
    b.join();
    for (int i = 0; i < 2 * kPerThread; ++i) {
        const Bytes frame = server_.receive();
        const auto expected = static_cast<std::uint8_t>(sequence + i);
        ASSERT_EQ(toHex(frame), toHex(expectedFrame(expected, 52020, authPayload(), 18))) << i;
    }
}

TEST_F(DaemonMessagesTest, OnlyTheAuthRequestLogs) {
    LogCapture capture;
    client_.SendAuth();
    client_.SendBrevoxHeartbeat();
    client_.SendHeartbeat();
    client_.SendBind();
    client_.SendParamValue(1);
    client_.SendStatusText("x");
    client_.SendInfoTexts();
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, yovapp::level::debug);
    EXPECT_EQ(lines[0].second, "SendAuth msg...");
}

}  // namespace
