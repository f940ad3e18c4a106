// The streamer's start-up and supervision pieces: the WebRTC log bridge, the bitrate record,
// the two signalling URLs, the supervision lines, and the relay's path parsing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/bitrate_controller.h"
#include "common/url.h"
#include "platform/param_store.h"
#include "streamer/client.h"
#include "streamer/process_objects.h"
#include "streamer/signaling_relay.h"
#include "streamer/supervision.h"
#include "tests/unit/support/log_capture.h"

namespace {

using yovapp::level;
using Bytes = std::vector<unsigned char>;
using Info = AdaptiveBitrateController::BitrateInfo;

Info result(std::uint8_t lead, std::int32_t available, std::int32_t incoming) {
    return Info(AdaptiveBitrateController::BitrateInfoData{lead, available, incoming});
}

// The file's bytes; empty when it cannot be opened.
Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------------------
// rtcLogForwarder

TEST(RtcLogForwarder, MapsEachLibraryLevelToSixMinusItAndAnyHigherToSeven) {
    const std::vector<std::pair<int, level>> cases = {
        {0, level::none},  {1, level::fatal},   {2, level::error},  {3, level::warning},
        {4, level::info},  {5, level::debug},   {6, level::verbose}, {7, level::other},
        {8, level::other}, {1000, level::other},
    };
    for (const auto& [value, expected] : cases) {
        LogCapture capture;
        rtcLogForwarder(static_cast<rtc::LogLevel>(value), "line " + std::to_string(value));
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u) << "library level " << value;
        EXPECT_EQ(lines[0].first, expected) << "library level " << value;
        EXPECT_EQ(lines[0].second, "line " + std::to_string(value));
    }
}

TEST(RtcLogForwarder, NeverUsesTheMessageAsTheFormat) {
    LogCapture capture;
    rtcLogForwarder(rtc::LogLevel::Warning, "%s %d");
    rtcLogForwarder(rtc::LogLevel::Info, "100% done %n %x%%");
    EXPECT_EQ(capture.count("%s %d"), 1u);
    EXPECT_EQ(capture.count("100% done %n %x%%"), 1u);
}

TEST(RtcLogForwarder, FlushesAfterEveryLine) {
    LogCapture capture;
    for (int i = 1; i <= 3; ++i) {
        rtcLogForwarder(rtc::LogLevel::Debug, "line");
        EXPECT_EQ(capture.flushes(), i);
        EXPECT_EQ(capture.lines().size(), static_cast<size_t>(i));
    }
}

// ---------------------------------------------------------------------------------------
// onBitrateCalculated: the record path comes from the parameter file.

class BitrateRecord : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/bitrate-record-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        useRecordPath(dir_ + "/bitrate");
        previousByte_ = cameraSettingsByte.load();
    }
    void TearDown() override {
        cameraSettingsByte.store(previousByte_);
        yovapp::platform::ParamStore::instance().reloadForTest();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    void useRecordPath(const std::string& record) {
        const std::string params = dir_ + "/params.json";
        std::ofstream(params) << "{\"defaults\": {\"abr_file_lock\": \"" << record << "\"}}";
        yovapp::platform::ParamStore::instance().reloadForTest(params);
    }

    std::string dir_;
    std::uint8_t previousByte_ = 0;
};

TEST_F(BitrateRecord, IsTheCameraByteThenAvailableThenIncomingLittleEndian) {
    LogCapture capture;
    cameraSettingsByte.store(7);
    onBitrateCalculated(result(AdaptiveBitrateController::kLeadByte, 1000, 2000));
    EXPECT_EQ(readAll(dir_ + "/bitrate"),
              (Bytes{0x07, 0xE8, 0x03, 0x00, 0x00, 0xD0, 0x07, 0x00, 0x00}));
    EXPECT_TRUE(capture.at(level::error).empty());

    // The next record replaces the file's content; negative values keep their bytes.
    cameraSettingsByte.store(0xFF);
    onBitrateCalculated(result(0x55, -1, 0x01020304));
    EXPECT_EQ(readAll(dir_ + "/bitrate"),
              (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01}));
}

TEST_F(BitrateRecord, IsWrittenWholeWhileManyResultsArriveAtOnce) {
    LogCapture capture;
    cameraSettingsByte.store(7);
    const std::string path = dir_ + "/bitrate";
    onBitrateCalculated(result(1, 0, 0));  // the reader always finds a file

    constexpr int kThreads = 8;
    constexpr int kPerThread = 40;
    std::atomic<bool> writing{true};
    std::atomic<int> reads{0};
    std::vector<std::string> bad;  // touched by the reader only
    std::thread reader([&] {
        while (writing.load()) {
            const Bytes record = readAll(path);
            ++reads;
            // Every record is (7, n, 2n) for some n: 9 bytes of one result, never a mix.
            std::int32_t available = 0, incoming = 0;
            if (record.size() == 9) {
                std::memcpy(&available, &record[1], 4);
                std::memcpy(&incoming, &record[5], 4);
            }
            if (record.size() != 9 || record[0] != 7 || incoming != 2 * available) {
                bad.push_back("size " + std::to_string(record.size()));
            }
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 1; i <= kPerThread; ++i) {
                const std::int32_t n = t * 1000 + i;
                onBitrateCalculated(result(1, n, 2 * n));
            }
        });
    }
    for (auto& writer : writers) writer.join();
    writing.store(false);
    reader.join();

    EXPECT_TRUE(bad.empty()) << bad.size() << " bad reads, first: " << bad.front();
    EXPECT_GT(reads.load(), 0);
    EXPECT_TRUE(capture.at(level::error).empty()) << capture.at(level::error).front();
    // Nothing is left behind but the record and its lock file.
    EXPECT_EQ(std::system(("test $(ls '" + dir_ + "' | wc -l) -eq 3").c_str()), 0);
}

TEST_F(BitrateRecord, AFailedWriteIsLoggedAndTheNextRecordIsWritten) {
    LogCapture capture;
    cameraSettingsByte.store(7);
    const std::string sub = dir_ + "/not-yet";
    useRecordPath(sub + "/bitrate");
    onBitrateCalculated(result(1, 1000, 2000));  // its folder does not exist
    const auto errors = capture.at(level::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(sub + "/bitrate"), std::string::npos) << errors[0];

    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    onBitrateCalculated(result(1, 3000, 4000));
    EXPECT_EQ(readAll(sub + "/bitrate"),
              (Bytes{0x07, 0xB8, 0x0B, 0x00, 0x00, 0xA0, 0x0F, 0x00, 0x00}));
    EXPECT_EQ(capture.at(level::error).size(), 1u);
}

// ---------------------------------------------------------------------------------------
// The signalling URLs

TEST(SignallingUrls, LocalUrlNamesTheDeviceAndItsGroundStation) {
    EXPECT_EQ(composeLocalUrl(8443, "unit7"),
              "ws://0.0.0.0:8443/connect?name=unit7&partnerName=GSunit7");
    // Nothing is escaped.
    EXPECT_EQ(composeLocalUrl(1, "a b&c"), "ws://0.0.0.0:1/connect?name=a b&c&partnerName=GSa b&c");
}

TEST(SignallingUrls, RemoteUrlKeepsOnlySchemeHostAndPort) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"wss://signal.example.net:8443/some/path?x=1&y=2#frag",
         "wss://signal.example.net:8443/connect?token=tok"},
        {"wss://signal.example.net/", "wss://signal.example.net:443/connect?token=tok"},
        {"ws://user:pw@10.0.0.1/a?b", "ws://10.0.0.1:80/connect?token=tok"},
        {"ws://[::1]:9000/x", "ws://[::1]:9000/connect?token=tok"},
    };
    for (const auto& [configured, expected] : cases) {
        const auto url = URLParser::parse_url(configured);
        ASSERT_TRUE(url.has_value()) << configured;
        EXPECT_EQ(composeRemoteUrl(*url, "tok"), expected) << configured;
    }
    const auto url = URLParser::parse_url("wss://h:1/");
    EXPECT_EQ(composeRemoteUrl(*url, "a&b c%"), "wss://h:1/connect?token=a&b c%");
}

// ---------------------------------------------------------------------------------------
// Supervision lines

TEST(Supervision, ClientStateLineShowsTheIdAndTheStateText) {
    const std::vector<std::pair<Client::State, std::string>> cases = {
        {Client::State::Waiting, "Waiting"},
        {Client::State::WaitingForVideo, "WaitingForVideo"},
        {Client::State::WaitingForAudio, "WaitingForAudio"},
        {Client::State::Ready, "Ready"},
        {static_cast<Client::State>(9), "Waiting"},
    };
    for (const auto& [state, text] : cases) {
        LogCapture capture;
        auto client = std::make_shared<Client>(nullptr);
        client->setState(state);
        logClientState("id-%s", client);
        EXPECT_EQ(capture.lines(), (std::vector<std::pair<level, std::string>>{
                                       {level::debug, "\t id-%s: '" + text + "'"}}));
    }
}

TEST(Supervision, WithNoClientAndNoStreamOnlyTheQueueSizeIsLogged) {
    ASSERT_TRUE(clientRegistry.empty());
    ASSERT_EQ(streamManager.currentStream(), nullptr);
    LogCapture capture;
    logSupervision();
    EXPECT_EQ(capture.lines(),
              (std::vector<std::pair<level, std::string>>{{level::debug, "Queue size: 0"}}));
}

TEST(Supervision, ListsTheClientsBeforeTheQueueSize) {
    auto client = std::make_shared<Client>(nullptr);
    client->setState(Client::State::Ready);
    clientRegistry.insert("viewer-1", client);
    LogCapture capture;
    logSupervision();
    clientRegistry.erase("viewer-1");
    EXPECT_EQ(capture.lines(), (std::vector<std::pair<level, std::string>>{
                                   {level::debug, "Clients: 1"},
                                   {level::debug, "\t viewer-1: 'Ready'"},
                                   {level::debug, "Queue size: 0"}}));
}

// ---------------------------------------------------------------------------------------
// The relay's path parsing

struct PathCase {
    std::string path;
    std::string name;     // empty: the path does not parse
    std::string partner;
};

TEST(RelayPath, MatchesTheWholePathWithTheNameUpToTheLastPartnerKey) {
    const std::vector<PathCase> cases = {
        {"/connect?name=A&partnerName=B", "A", "B"},
        {"/connect?name=unit7&partnerName=GSunit7", "unit7", "GSunit7"},
        {"/connect?name=A&partnerName=A", "A", "A"},
        {"/connect?name=A&partnerName=B&x=1", "A", "B&x=1"},
        {"/connect?name=a&b&partnerName=c", "a&b", "c"},
        {"/connect?name=a&partnerName=b&partnerName=c", "a&partnerName=b", "c"},
        {"/connect?name=%41&partnerName=%42", "%41", "%42"},  // no decoding
        {"/connect?name==&partnerName==", "=", "="},
        // Does not parse:
        {"/other?name=A&partnerName=B", "", ""},
        {"/connect/?name=A&partnerName=B", "", ""},
        {"x/connect?name=A&partnerName=B", "", ""},
        {"/connect?partnerName=B&name=A", "", ""},
        {"/connect?name=&partnerName=B", "", ""},
        {"/connect?name=A&partnerName=", "", ""},
        {"/connect?name=A", "", ""},
        {"/connect?name=A B&partnerName=C", "", ""},
        {"/connect?name=A&partnerName=B\n", "", ""},
        {"/connect?name=A&partnername=B", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        const auto [partner, name] = parseRelayPathText(c.path);
        EXPECT_EQ(name, c.name) << c.path;
        EXPECT_EQ(partner, c.partner) << c.path;
        using Lines = std::vector<std::pair<level, std::string>>;
        if (c.name.empty()) {
            EXPECT_EQ(capture.lines(), (Lines{{level::error, "No matches found"}})) << c.path;
        } else {
            EXPECT_EQ(capture.lines(), (Lines{{level::info, "match: " + c.path},
                                              {level::info, "match: " + c.name},
                                              {level::info, "match: " + c.partner}}))
                << c.path;
        }
    }
}

TEST(RelayPath, PathsUpToTheBoundParseAndLongerOnesAreRefused) {
    using Lines = std::vector<std::pair<level, std::string>>;
    const std::string prefix = "/connect?name=";
    const std::string key = "&partnerName=";
    const size_t room = kMaxRelayPathLength - prefix.size() - key.size();
    const std::string name(room / 2, 'n');
    const std::string partner(room - room / 2, 'p');
    {
        LogCapture capture;
        const auto [gotPartner, gotName] = parseRelayPathText(prefix + name + key + partner);
        EXPECT_EQ(gotName, name);
        EXPECT_EQ(gotPartner, partner);
    }
    // One byte more, and a path as long as the WebSocket layer's 16 KiB upgrade request (the
    // regular expression's recursion would need more than a thread's stack for it).
    for (const std::string& path : {prefix + name + "x" + key + partner,
                                    prefix + std::string(8000, 'n') + key +
                                        std::string(16384 - 8000 - 27, 'p')}) {
        LogCapture capture;
        const auto [gotPartner, gotName] = parseRelayPathText(path);
        EXPECT_TRUE(gotName.empty());
        EXPECT_TRUE(gotPartner.empty());
        EXPECT_EQ(capture.lines(),
                  (Lines{{level::warning, "Relay path of " + std::to_string(path.size()) +
                                              " bytes is longer than 2048"},
                         {level::error, "No matches found"}}));
    }
}

}  // namespace
