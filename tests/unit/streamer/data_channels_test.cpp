// The data-channel handlers: "joystick" and "telemetry" messages as datagrams to the link
// daemon's ports (real UDP sockets on 127.0.0.1), the "bitrate" report and its record, the
// open line, and the telemetry fan-out's skipping of clients without an open channel.
#include "streamer/data_channels.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "streamer/client_session.h"
#include "streamer/process_objects.h"
#include "tests/unit/streamer/signaling_test_support.h"
#include "tests/unit/support/log_capture.h"
#include "tests/unit/support/udp_peer.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Data = AdaptiveBitrateController::BitrateInfoData;
using signaling_test::eventually;
using yovapp::level;

// A UDP socket of the test on 127.0.0.1 standing in for the link daemon.
using Daemon = test_support::UdpPeer;

// The record's fields by value: gtest binds references, which a packed field cannot take.
struct Fields {
    int lead;
    int32_t available;
    int32_t incoming;
};
Fields fieldsOf(const Data& data) { return {data.lead, data.available, data.incoming}; }

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::vector<std::byte> message(const Bytes& data) {
    std::vector<std::byte> out;
    for (unsigned char c : data) out.push_back(static_cast<std::byte>(c));
    return out;
}

// Replaces a process-wide bridge for the test's lifetime.
template <typename T>
struct Installed {
    Installed(std::unique_ptr<T>& holder, std::unique_ptr<T> bridge) : holder_(holder) {
        holder_ = std::move(bridge);
    }
    ~Installed() { holder_.reset(); }
    std::unique_ptr<T>& holder_;
};

TEST(JoystickChannel, MessagesGoToTheRcOverridePortUnchanged) {
    Daemon daemon;
    Installed<RcOverrideClient> rc(rcOverrideClient,
                                   std::make_unique<RcOverrideClient>("127.0.0.1", daemon.port()));
    LogCapture log;
    const DataChannelHandlers handlers = joystickHandlers("v");
    handlers.onText("abc");
    EXPECT_EQ(daemon.receive(), bytesOf("abc")) << "the characters, without a terminator";
    const Bytes channels = {0xdc, 0x05, 0x00, 0x00, 0xe8, 0x03, 0xff};
    handlers.onBinary(message(channels));
    EXPECT_EQ(daemon.receive(), channels);
    EXPECT_TRUE(log.lines().empty()) << "nothing is logged";
}

TEST(TelemetryChannel, MessagesGoToTheLastSenderOnceTheDaemonHasSentOne) {
    const int proxyPort = [] {
        Daemon probe;
        return probe.port();
    }();
    auto proxy = std::make_unique<TelemetryProxy>(proxyPort);
    std::atomic<int> received{0};
    proxy->setReceiveHandler([&](void*, int) { ++received; });
    proxy->start();
    Installed<TelemetryProxy> installed(telemetryProxy, std::move(proxy));
    LogCapture log;
    const DataChannelHandlers handlers = telemetryHandlers("v");

    handlers.onText("early");  // no datagram from the daemon yet: lost
    Daemon daemon;
    daemon.sendTo(proxyPort, {0xfd});
    ASSERT_TRUE(eventually([&] { return received == 1; }));
    const Bytes frame = {'m', 'a', 0x00, 'x', 0xfe};
    handlers.onBinary(message(frame));
    handlers.onText("late");
    EXPECT_EQ(daemon.receive(), frame);
    EXPECT_EQ(daemon.receive(), bytesOf("late"));
    EXPECT_EQ(log.at(level::debug),
              (std::vector<std::string>{"DataChannel: onMessage from 'v' -> early",
                                        "DataChannel: onMessage from 'v' -> ma",
                                        "DataChannel: onMessage from 'v' -> late"}));
}

TEST(DataChannelOpen, TheLineIsTheSameForEveryLabel) {
    LogCapture log;
    joystickHandlers("c7").onOpen();
    telemetryHandlers("c7").onOpen();
    bitrateHandlers("c7").onOpen();
    EXPECT_EQ(log.at(level::debug), std::vector<std::string>(3, "DataChannel: onOpen from 'c7'"));
}

TEST(BitrateReport, ConvertsNumbersAndBooleansToInt) {
    const struct {
        const char* text;
        int32_t available;
        int32_t incoming;
    } cases[] = {
        {R"({"available": 1500.9, "incoming": true})", 1500, 1},
        {R"({"available": -3.7, "incoming": false})", -3, 0},
        {R"({"incoming": 20, "available": 2000, "other": "x"})", 2000, 20},
        {R"({"available": 2147483647.9, "incoming": -2147483648.9})", 2147483647, -2147483647 - 1},
        {R"( {"available": 1e3, "incoming": 0} )", 1000, 0},
    };
    for (const auto& c : cases) {
        LogCapture log;
        const auto data = parseBitrateReport(c.text);
        ASSERT_TRUE(data) << c.text;
        const Fields fields = fieldsOf(*data);  // packed: copied out before comparing
        EXPECT_EQ(fields.lead, 1) << c.text;
        EXPECT_EQ(fields.available, c.available) << c.text;
        EXPECT_EQ(fields.incoming, c.incoming) << c.text;
        EXPECT_TRUE(log.lines().empty()) << c.text;
    }
}

TEST(BitrateReport, TheRecordIsNinePackedLittleEndianBytes) {
    const auto data = parseBitrateReport(R"({"available": 1500.9, "incoming": true})");
    ASSERT_TRUE(data);
    const Bytes expected = {0x01, 0xdc, 0x05, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    Bytes record(sizeof(Data));
    std::memcpy(record.data(), &*data, record.size());
    EXPECT_EQ(record, expected);
}

TEST(BitrateReport, ObjectsWithoutBothKeysGiveTheMissingLine) {
    const char* cases[] = {
        R"({"available": 1500})", R"({"incoming": 1})", "[1, 2]", R"("available")", "{}", "17"};
    for (const char* text : cases) {
        LogCapture log;
        EXPECT_FALSE(parseBitrateReport(text)) << text;
        EXPECT_EQ(log.at(level::error),
                  std::vector<std::string>{"json missing 'available' or 'incoming'"})
            << text;
    }
}

TEST(BitrateReport, TextThatIsNotJsonOrValuesThatAreNotIntsGiveOneLibraryErrorLine) {
    const struct {
        const char* text;
        const char* error;  // start of the expected line
    } cases[] = {
        {"{available", "[json.exception.parse_error"},
        {R"({"available": 1, "incoming": 2} x)", "[json.exception.parse_error"},
        {R"({"available": 1, /* c */ "incoming": 2})", "[json.exception.parse_error"},
        {R"({"available": "1500", "incoming": 1})", "[json.exception.type_error.302]"},
        {R"({"available": 1, "incoming": null})", "[json.exception.type_error.302]"},
        {R"({"available": [1], "incoming": 1})", "[json.exception.type_error.302]"},
        {R"({"available": 1e300, "incoming": 1})", "bitrate value out of the range"},
        {R"({"available": 1, "incoming": 3000000000})", "bitrate value out of the range"},
        {R"({"available": -2147483649, "incoming": 1})", "bitrate value out of the range"},
        {R"({"available": 1, "incoming": -2147483649.0})", "bitrate value out of the range"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_FALSE(parseBitrateReport(c.text)) << c.text;
        const auto errors = log.at(level::error);
        ASSERT_EQ(errors.size(), 1u) << c.text;
        EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << c.text << ": " << errors[0];
        EXPECT_EQ(log.lines().size(), 1u) << c.text;
    }
}

// Collects the controller's results while installed.
class ControllerResults {
  public:
    ControllerResults() {
        bitrateController.onCalculated([this](const AdaptiveBitrateController::BitrateInfo& r) {
            std::lock_guard<std::mutex> lock(mutex_);
            results_.push_back(r.data());
        });
    }
    ~ControllerResults() { bitrateController.onCalculated(nullptr); }
    std::vector<Data> results() {
        std::lock_guard<std::mutex> lock(mutex_);
        return results_;
    }

  private:
    std::mutex mutex_;
    std::vector<Data> results_;
};

TEST(BitrateChannel, ATextReportReachesTheController) {
    ControllerResults results;
    bitrateController.flushForTest();  // a window of its own
    LogCapture log;
    const std::string text = R"({"available": 1500.9, "incoming": 2000.9})";
    bitrateHandlers("v").onText(text);
    bitrateController.flushForTest();
    const auto got = results.results();
    ASSERT_EQ(got.size(), 1u);
    const Fields fields = fieldsOf(got[0]);
    EXPECT_EQ(fields.lead, 1);
    EXPECT_EQ(fields.incoming, 2000) << "the window's least incoming, as reported";
    EXPECT_EQ(log.at(level::debug),
              std::vector<std::string>{"DataChannel: onMessage from 'v' -> " + text});
}

TEST(BitrateChannel, BinaryMessagesAndBadTextsDoNotReachTheController) {
    ControllerResults results;
    bitrateController.flushForTest();
    LogCapture log;
    const DataChannelHandlers handlers = bitrateHandlers("v");
    handlers.onBinary(message(bytesOf(std::string(R"({"available":1500,"incoming":1600})") +
                                      std::string(1, '\0') + "tail")));
    handlers.onText(R"({"available": "1500", "incoming": 1600})");
    handlers.onText("[1500, 1600]");
    EXPECT_FALSE(bitrateController.flushForTest());
    EXPECT_TRUE(results.results().empty());
    EXPECT_EQ(log.count(R"(DataChannel: onMessage from 'v' -> {"available":1500,"incoming":1600})"),
              1u)
        << "binary bytes are logged up to the first zero byte";
    EXPECT_EQ(log.at(level::error).size(), 2u);
}

TEST(TelemetryFanOut, ClientsWithoutAnOpenTelemetryChannelAreSkippedWithoutError) {
    LogCapture log;
    const Bytes frame = {0xfd, 0x01, 0x02};
    telemetryOnRecvCallback(const_cast<unsigned char*>(frame.data()), 3);  // no client at all
    clientRegistry.insert("bare", std::make_shared<Client>(nullptr));      // no channels
    clientRegistry.insert("waiting", createClient({}, "waiting", true));   // channels not open
    log.clear();
    telemetryOnRecvCallback(const_cast<unsigned char*>(frame.data()), 3);
    telemetryOnRecvCallback(const_cast<unsigned char*>(frame.data()), 0);
    EXPECT_TRUE(log.at(level::error).empty());
    clientRegistry.erase("bare");
    clientRegistry.erase("waiting");
}

}  // namespace
