// The parameter file: a complete file, missing and malformed files, keys of the wrong type or
// out of range, the atomic reset to defaults and the bind addresses of the UDP servers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/defaults.h"
#include "common/globals.h"
#include "platform/param_store.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using yovapp::Defaults;
using yovapp::Globals;
using yovapp::level;
using yovapp::platform::ParamStore;
using yovapp::platform::ParamValues;

// Every key with a value that differs from its default.
constexpr char kCompleteFile[] = R"({
  "logLevel": 3,
  "logFile": "/var/log/yovapp.log",
  "server": {
    "url": "wss://signal.example.net/base?x=1",
    "token": "secret-token",
    "deviceName": "unit7",
    "stunServers": ["stun:a.example.net:3478", "stun:b.example.net:19302"],
    "turnServers": [
      {"url": "turn:t1.example.net:3478?transport=udp", "username": "u1", "password": "p1"},
      {"url": "turn:t2.example.net:443?transport=tcp", "username": "u2", "password": "p2"}
    ]
  },
  "camera": {"settings": 7},
  "serverUrl": "udp://ground.example.net",
  "mavBaud": 115200,
  "crsfBaud": 420000,
  "crsfMode": 2,
  "defaults": {
    "ws_local_port": 18443,
    "mavlink_remote_port": 24550,
    "mavlink_proxy_port": 24600,
    "rc_override_proxy_port": 24650,
    "mavlink_local_port": 24700,
    "rtsp_sdp_file": "/tmp/cam/video.sdp",
    "abr_file_lock": "/tmp/cam/bitrate"
  },
  "bind": {"rc_override_proxy": "127.0.0.2", "mavlink_proxy": "::1", "mavlink_local": "10.0.0.1"},
  "board": {
    "mavlink_uart": "/dev/ttyAMA0",
    "crsf_uart": "/dev/ttyS2",
    "led": "/dev/i2c-3:0x30",
    "bind_button": {"value_file": "/tmp/gpio17/value"},
    "modem": 1,
    "dummy_modem": "/data/imei",
    "qmi_device": "/dev/cdc-wdm1"
  },
  "services": {"cameras": ["cam0.service", "cam1.service"], "4": "velcast-test.service",
               "4096": "watchdog-test.service", "8": "extra.service"}
})";

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The documented default of every value read through the accessors.
void expectDefaultValues() {
    const Parameters& p = Globals::m_parameters;
    EXPECT_EQ(p.logLevel(), level::info);
    EXPECT_EQ(p.logFile(), "");
    const ServerSettings s = p.serverSettings();
    EXPECT_EQ(s.url, "");
    EXPECT_EQ(s.token, "");
    EXPECT_EQ(s.deviceName, "unit");
    EXPECT_TRUE(s.stunServers.empty());
    EXPECT_TRUE(s.turnServers.empty());
    EXPECT_EQ(p.cameraSettings().settings, 0);
    EXPECT_EQ(Globals::m_parameters_constants.serverUrl(), "");
    EXPECT_EQ(p.mavBaud(), 921600);
    EXPECT_EQ(p.crsfBaud(), 416666);
    EXPECT_EQ(p.crsfMode(), 0);
    EXPECT_EQ(Defaults::ws_local_port(), 8443);
    EXPECT_EQ(Defaults::mavlink_remote_port(), 14550);
    EXPECT_EQ(Defaults::mavlink_proxy_port(), 14600);
    EXPECT_EQ(Defaults::rc_override_proxy_port(), 14650);
    EXPECT_EQ(Defaults::mavlink_local_port(), 14700);
    EXPECT_EQ(Defaults::rtsp_sdp_file(), "/run/camera/video.sdp");
    EXPECT_EQ(Defaults::abr_file_lock(), "/run/camera/bitrate");
}

// The defaults of what Parameters::init copies into the globals.
void expectDefaultBoard() {
    const BoardConfig& b = Globals::m_board_config;
    EXPECT_EQ(b.mavlinkUart, "/dev/ttyS1");
    EXPECT_EQ(b.crsfUart, "");
    EXPECT_EQ(b.led, "/dev/i2c-1:0x62");
    EXPECT_FALSE(b.bindButton.has_value());
    EXPECT_EQ(b.modem, 0);
    EXPECT_EQ(b.dummyModem, "/etc/yovapp/imei");
    EXPECT_EQ(b.qmiDevice, "/dev/cdc-wdm0");
    EXPECT_EQ(Globals::m_services.cameras, std::vector<std::string>{"camera.service"});
    const std::map<int, std::string> units{{4, "velcast.service"},
                                           {4096, "camera-watchdog.service"}};
    EXPECT_EQ(Globals::m_services.units, units);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class ParametersTest : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/yovapp-params-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        path_ = dir_ + "/params.json";
    }

    // Back to what a process without a parameter file of its own sees.
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(dir_, fs::perms::owner_all, ignored);
        fs::remove_all(dir_, ignored);
        ParamStore::instance().reloadForTest();
        Globals::m_board_config = BoardConfig();
        Globals::m_services = ServicesConfig();
    }

    // Writes `text` as the parameter file, loads it and returns the lines that init reports.
    std::vector<std::string> load(const std::string& text) {
        writeText(path_, text);
        ParamStore::instance().reloadForTest(path_);
        return initLines();
    }

    // Parameters::init with standard error captured; the lines it logged.
    static std::vector<std::string> initLines() {
        testing::internal::CaptureStderr();
        Globals::m_parameters.init();
        return parameterLines(testing::internal::GetCapturedStderr());
    }

    static std::vector<std::string> parameterLines(const std::string& output) {
        std::vector<std::string> lines;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);) {
            if (contains(line, "Parameters: ")) lines.push_back(line);
        }
        return lines;
    }

    std::vector<std::string> filesInDir() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    std::string dir_;
    std::string path_;
};

TEST_F(ParametersTest, CompleteFileGivesEveryValue) {
    EXPECT_TRUE(load(kCompleteFile).empty());

    const Parameters& p = Globals::m_parameters;
    EXPECT_EQ(p.logLevel(), level::warning);
    EXPECT_EQ(p.logFile(), "/var/log/yovapp.log");
    const ServerSettings s = p.serverSettings();
    EXPECT_EQ(s.url, "wss://signal.example.net/base?x=1");
    EXPECT_EQ(s.token, "secret-token");
    EXPECT_EQ(s.deviceName, "unit7");
    EXPECT_EQ(s.stunServers,
              (std::vector<std::string>{"stun:a.example.net:3478", "stun:b.example.net:19302"}));
    ASSERT_EQ(s.turnServers.size(), 2u);
    EXPECT_EQ(s.turnServers[0].url, "turn:t1.example.net:3478?transport=udp");
    EXPECT_EQ(s.turnServers[0].username, "u1");
    EXPECT_EQ(s.turnServers[0].password, "p1");
    EXPECT_EQ(s.turnServers[1].url, "turn:t2.example.net:443?transport=tcp");
    EXPECT_EQ(s.turnServers[1].username, "u2");
    EXPECT_EQ(s.turnServers[1].password, "p2");
    EXPECT_EQ(p.cameraSettings().settings, 7);
    EXPECT_EQ(Globals::m_parameters_constants.serverUrl(), "udp://ground.example.net");
    EXPECT_EQ(p.mavBaud(), 115200);
    EXPECT_EQ(p.crsfBaud(), 420000);
    EXPECT_EQ(p.crsfMode(), 2);

    EXPECT_EQ(Defaults::ws_local_port(), 18443);
    EXPECT_EQ(Defaults::mavlink_remote_port(), 24550);
    EXPECT_EQ(Defaults::mavlink_proxy_port(), 24600);
    EXPECT_EQ(Defaults::rc_override_proxy_port(), 24650);
    EXPECT_EQ(Defaults::mavlink_local_port(), 24700);
    EXPECT_EQ(Defaults::rtsp_sdp_file(), "/tmp/cam/video.sdp");
    EXPECT_EQ(Defaults::abr_file_lock(), "/tmp/cam/bitrate");

    const BoardConfig& b = Globals::m_board_config;
    EXPECT_EQ(b.mavlinkUart, "/dev/ttyAMA0");
    EXPECT_EQ(b.crsfUart, "/dev/ttyS2");
    EXPECT_EQ(b.led, "/dev/i2c-3:0x30");
    ASSERT_TRUE(b.bindButton.has_value());
    EXPECT_EQ(b.bindButton->valueFile, "/tmp/gpio17/value");
    EXPECT_EQ(b.bindButton->chip, "");
    EXPECT_EQ(b.modem, 1);
    EXPECT_EQ(b.dummyModem, "/data/imei");
    EXPECT_EQ(b.qmiDevice, "/dev/cdc-wdm1");

    EXPECT_EQ(Globals::m_services.cameras,
              (std::vector<std::string>{"cam0.service", "cam1.service"}));
    const std::map<int, std::string> units{
        {4, "velcast-test.service"}, {8, "extra.service"}, {4096, "watchdog-test.service"}};
    EXPECT_EQ(Globals::m_services.units, units);
}

TEST_F(ParametersTest, ExampleConfigFileLoadsWithoutProblems) {
    // This file lies in tests/unit/platform/ of the source tree.
    const fs::path root =
        fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
    const std::string example = readText((root / "config" / "params.json").string());
    ASSERT_FALSE(example.empty());
    EXPECT_TRUE(load(example).empty());
    EXPECT_EQ(Globals::m_parameters.serverSettings().deviceName, "unit7");
    ASSERT_TRUE(Globals::m_board_config.bindButton.has_value());
}

TEST_F(ParametersTest, BindButtonForms) {
    struct Case {
        const char* button;  // the value of "bind_button", or nullptr to leave it out
        bool present;
        const char* valueFile;
        const char* chip;
        int line;
        const char* problem;  // part of the one expected line, or nullptr for none
    };
    const Case cases[] = {
        {R"({"value_file": "/sys/class/gpio/gpio17/value"})", true,
         "/sys/class/gpio/gpio17/value", "", -1, nullptr},
        {R"({"chip": "gpiochip0", "line": 17})", true, "", "gpiochip0", 17, nullptr},
        {R"({"chip": "gpiochip1", "line": 0})", true, "", "gpiochip1", 0, nullptr},
        {nullptr, false, "", "", -1, nullptr},
        {"null", false, "", "", -1, nullptr},
        {R"({"chip": "gpiochip0"})", false, "", "", -1,
         "board.bind_button needs \"value_file\", or \"chip\" and \"line\"; no bind button"},
        {R"({"value_file": 17})", false, "", "", -1,
         "board.bind_button.value_file must be a string; no bind button"},
        {R"({"chip": "gpiochip0", "line": -1})", false, "", "", -1,
         "board.bind_button.line must be 0 to 2147483647 (is -1); no bind button"},
        {R"("/sys/class/gpio/gpio17/value")", false, "", "", -1,
         "board.bind_button must be an object; no bind button"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button == nullptr ? "(absent)" : c.button);
        const std::string button =
            c.button == nullptr ? "" : std::string(R"(, "bind_button": )") + c.button;
        const auto lines = load(R"({"board": {"mavlink_uart": "/dev/ttyS3")" + button + "}}");
        ASSERT_EQ(lines.size(), c.problem == nullptr ? 0u : 1u);
        if (c.problem != nullptr) {
            EXPECT_TRUE(contains(lines[0], c.problem)) << lines[0];
        }
        const BoardConfig& b = Globals::m_board_config;
        EXPECT_EQ(b.mavlinkUart, "/dev/ttyS3");
        ASSERT_EQ(b.bindButton.has_value(), c.present);
        if (!c.present) continue;
        EXPECT_EQ(b.bindButton->valueFile, c.valueFile);
        EXPECT_EQ(b.bindButton->chip, c.chip);
        EXPECT_EQ(b.bindButton->line, c.line);
    }
}

TEST_F(ParametersTest, UnreadableFileGivesDefaultsAndOneLine) {
    fs::create_directory(dir_ + "/folder.json");
    const std::string big = dir_ + "/big.json";
    writeText(big, "{}" + std::string(yovapp::platform::kMaxParamsFileBytes, ' '));
    const std::pair<std::string, std::string> cases[] = {
        {dir_ + "/missing.json", "No such file or directory"},
        {dir_ + "/folder.json", "not a regular file"},
        {big, "larger than 1048576 bytes"},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        ParamStore::instance().reloadForTest(path);
        const auto lines = initLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(contains(lines[0], "Parameters: cannot read '" + path + "': " + reason +
                                           "; using defaults"))
            << lines[0];
        expectDefaultValues();
        expectDefaultBoard();
        EXPECT_TRUE(initLines().empty()) << "a second init reports nothing";
    }
}

TEST_F(ParametersTest, MalformedFileGivesDefaultsAndNamesFileAndPosition) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"logLevel": 3, "mavBaud": 115200,})",
         "is not valid JSON at byte 35: parse error at line 1, column 35"},
        {"{\"logLevel\": 3,\n  // a comment\n  \"mavBaud\": 115200}",
         "is not valid JSON at byte 19: parse error at line 2, column 3"},
        {R"({"server": {"url": "wss://x/")", "is not valid JSON at byte 30"},
        {"", "is not valid JSON at byte 1"},
        {"{\"logFile\": \"\xff\"}", "is not valid JSON at byte 14"},
        {"[3, 115200]", "does not hold a JSON object; using defaults"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        const auto lines = load(text);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(contains(lines[0], "Parameters: '" + path_ + "' " + message)) << lines[0];
        for (const char ch : lines[0]) {
            EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << "raw byte from the file in " << lines[0];
        }
        expectDefaultValues();
        expectDefaultBoard();
    }
}

// Each file holds one bad key and "crsfBaud": 420000, which must still be used.
struct BadKeyCase {
    const char* member;   // the JSON members besides "crsfBaud"
    const char* problem;  // the end of the one expected line
    std::function<void()> expectFallback;
};

void expectBadKeyCases(const std::vector<BadKeyCase>& cases,
                       const std::function<std::vector<std::string>(const std::string&)>& load,
                       const std::string& path) {
    for (const BadKeyCase& c : cases) {
        SCOPED_TRACE(c.member);
        const auto lines = load(std::string("{") + c.member + R"(, "crsfBaud": 420000})");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(contains(lines[0], "Parameters: '" + path + "': " + c.problem)) << lines[0];
        EXPECT_EQ(Globals::m_parameters.crsfBaud(), 420000);
        c.expectFallback();
    }
}

TEST_F(ParametersTest, KeyOfWrongTypeIsNamedAndKeepsItsDefault) {
    const Parameters& p = Globals::m_parameters;
    const std::vector<BadKeyCase> cases = {
        {R"("logLevel": "3")", "logLevel must be an integer; using the default",
         [&] { EXPECT_EQ(p.logLevel(), level::info); }},
        {R"("mavBaud": 115200.0)", "mavBaud must be an integer; using the default",
         [&] { EXPECT_EQ(p.mavBaud(), 921600); }},
        {R"("server": {"url": "wss://s/", "token": 5})",
         "server.token must be a string; using the default",
         [&] {
             EXPECT_EQ(p.serverSettings().token, "");
             EXPECT_EQ(p.serverSettings().url, "wss://s/");
         }},
        {R"("server": "wss://s/")", "server must be an object; using the defaults",
         [&] { EXPECT_EQ(p.serverSettings().url, ""); }},
        {R"("server": {"turnServers": [{"url": 5, "username": "u1"},
                                       {"url": "turn:t2:3478", "username": "u2"}]})",
         "server.turnServers[0].url must be a string; entry ignored",
         [&] {
             const auto turns = p.serverSettings().turnServers;
             ASSERT_EQ(turns.size(), 1u);
             EXPECT_EQ(turns[0].url, "turn:t2:3478");
             EXPECT_EQ(turns[0].username, "u2");
         }},
        {R"("server": {"turnServers": [{"username": "u1"}]})",
         "server.turnServers[0].url is missing; entry ignored",
         [&] { EXPECT_TRUE(p.serverSettings().turnServers.empty()); }},
        {R"("server": {"turnServers": {"url": "turn:t:3478"}})",
         "server.turnServers must be an array of objects; using the default",
         [&] { EXPECT_TRUE(p.serverSettings().turnServers.empty()); }},
        {R"("server": {"stunServers": ["stun:a:3478", true, "stun:c:3478"]})",
         "server.stunServers[1] must be a string; entry ignored",
         [&] {
             EXPECT_EQ(p.serverSettings().stunServers,
                       (std::vector<std::string>{"stun:a:3478", "stun:c:3478"}));
         }},
        {R"("camera": {"settings": "7"})", "camera.settings must be an integer; using the default",
         [&] { EXPECT_EQ(p.cameraSettings().settings, 0); }},
        {R"("defaults": {"ws_local_port": "18443", "mavlink_local_port": 24700})",
         "defaults.ws_local_port must be an integer; using the default",
         [&] {
             EXPECT_EQ(Defaults::ws_local_port(), 8443);
             EXPECT_EQ(Defaults::mavlink_local_port(), 24700);
         }},
        {R"("defaults": {"rtsp_sdp_file": ""})",
         "defaults.rtsp_sdp_file must not be empty; using the default",
         [&] { EXPECT_EQ(Defaults::rtsp_sdp_file(), "/run/camera/video.sdp"); }},
        {R"("bind": {"mavlink_local": "localhost"})",
         "bind.mavlink_local must be a numeric IPv4 or IPv6 address; using the default",
         [&] { EXPECT_EQ(Defaults::bind_address_for_port(14700), "0.0.0.0"); }},
        {R"("board": {"modem": true, "crsf_uart": "/dev/ttyS2"})",
         "board.modem must be an integer; using the default",
         [&] {
             EXPECT_EQ(Globals::m_board_config.modem, 0);
             EXPECT_EQ(Globals::m_board_config.crsfUart, "/dev/ttyS2");
         }},
        {R"("services": {"4": 4, "4096": "w.service"})",
         "services.4 must be a string; using the default",
         [&] {
             EXPECT_EQ(Globals::m_services.units.at(4), "velcast.service");
             EXPECT_EQ(Globals::m_services.units.at(4096), "w.service");
         }},
        {R"("services": {"camera": ["c.service"]})",
         "services.camera is neither \"cameras\" nor a service code (a decimal number); ignored",
         [&] { EXPECT_EQ(Globals::m_services.cameras.at(0), "camera.service"); }},
        {R"("services": {"cameras": "c.service"})",
         "services.cameras must be an array of strings; using the default",
         [&] { EXPECT_EQ(Globals::m_services.cameras.at(0), "camera.service"); }},
    };
    expectBadKeyCases(cases, [this](const std::string& text) { return load(text); }, path_);
}

TEST_F(ParametersTest, ValueOutOfRangeIsNamedAndKeepsItsDefault) {
    const Parameters& p = Globals::m_parameters;
    auto settingsZero = [&] { EXPECT_EQ(p.cameraSettings().settings, 0); };
    auto levelInfo = [&] { EXPECT_EQ(p.logLevel(), level::info); };
    auto localPort = [&] { EXPECT_EQ(Defaults::mavlink_local_port(), 14700); };
    const std::vector<BadKeyCase> cases = {
        {R"("camera": {"settings": 256})", "camera.settings must be 0 to 255 (is 256)",
         settingsZero},
        {R"("camera": {"settings": -1})", "camera.settings must be 0 to 255 (is -1)",
         settingsZero},
        {R"("logLevel": 8)", "logLevel must be 0 to 7 (is 8); using the default", levelInfo},
        {R"("logLevel": -1)", "logLevel must be 0 to 7 (is -1)", levelInfo},
        {R"("defaults": {"mavlink_local_port": 0})",
         "defaults.mavlink_local_port must be 1 to 65535 (is 0)", localPort},
        {R"("defaults": {"mavlink_local_port": 65536})",
         "defaults.mavlink_local_port must be 1 to 65535 (is 65536)", localPort},
        {R"("defaults": {"mavlink_local_port": 18446744073709551615})",
         "defaults.mavlink_local_port must be 1 to 65535 (is 18446744073709551615)", localPort},
        {R"("mavBaud": 4294967296)", "mavBaud must be 1 to 2147483647 (is 4294967296)",
         [&] { EXPECT_EQ(p.mavBaud(), 921600); }},
        {R"("mavBaud": 0)", "mavBaud must be 1 to 2147483647 (is 0)",
         [&] { EXPECT_EQ(p.mavBaud(), 921600); }},
    };
    expectBadKeyCases(cases, [this](const std::string& text) { return load(text); }, path_);
}

TEST_F(ParametersTest, RangeLimitsAndNullAreAccepted) {
    const auto lines = load(R"({"camera": {"settings": 255}, "logLevel": 7, "crsfMode": -3,
        "defaults": {"ws_local_port": 1, "mavlink_local_port": 65535},
        "logFile": null, "board": {"bind_button": null}})");
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(Globals::m_parameters.cameraSettings().settings, 255);
    EXPECT_EQ(Globals::m_parameters.logLevel(), level::other);
    EXPECT_EQ(Globals::m_parameters.crsfMode(), -3);
    EXPECT_EQ(Defaults::ws_local_port(), 1);
    EXPECT_EQ(Defaults::mavlink_local_port(), 65535);
    EXPECT_EQ(Globals::m_parameters.logFile(), "");
}

TEST_F(ParametersTest, ServiceCodesNotNamedKeepTheirDefaults) {
    EXPECT_TRUE(load(R"({"services": {"4": "v.service", "cameras": []}})").empty());
    const std::map<int, std::string> units{{4, "v.service"}, {4096, "camera-watchdog.service"}};
    EXPECT_EQ(Globals::m_services.units, units);
    EXPECT_TRUE(Globals::m_services.cameras.empty());
}

TEST_F(ParametersTest, EncodedValuesReadBackUnchanged) {
    std::string complete = kCompleteFile;
    const std::string file = R"({"value_file": "/tmp/gpio17/value"})";
    complete.replace(complete.find(file), file.size(), R"({"chip": "gpiochip2", "line": 5})");
    ASSERT_TRUE(load(complete).empty());
    const json encoded =
        ParamStore::instance().read([](const ParamValues& v) { return encodeParams(v); });

    EXPECT_TRUE(load(encoded.dump(2)).empty());
    EXPECT_EQ(ParamStore::instance().read([](const ParamValues& v) { return encodeParams(v); }),
              encoded);
    EXPECT_EQ(encoded, json::parse(complete));
}

TEST_F(ParametersTest, ResetToDefaultWritesTheDefaultsAtomicallyKeepingTheBoard) {
    ASSERT_TRUE(load(kCompleteFile).empty());
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(Globals::m_parameters.resetToDefault(), 0);
    EXPECT_TRUE(parameterLines(testing::internal::GetCapturedStderr()).empty());

    EXPECT_EQ(filesInDir(), std::vector<std::string>{"params.json"}) << "no temporary file left";
    json written = json::parse(readText(path_));
    const json complete = json::parse(kCompleteFile);
    // The board's description and its units survive; every setting is back to its default.
    EXPECT_EQ(written["board"], complete["board"]);
    EXPECT_EQ(written["services"], complete["services"]);
    json expected = yovapp::platform::encodeParams(ParamValues());
    expected["board"] = complete["board"];
    expected["services"] = complete["services"];
    EXPECT_EQ(written, expected);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    expectDefaultValues();

    // The file as written loads without a problem and gives every default but the board.
    ParamStore::instance().reloadForTest(path_);
    EXPECT_TRUE(initLines().empty());
    expectDefaultValues();
    EXPECT_EQ(ParamStore::instance().read([](const ParamValues& v) { return encodeParams(v); }),
              expected);
}

TEST_F(ParametersTest, ResetToDefaultKeepsASymbolicLink) {
    const std::string target = dir_ + "/real.json";
    writeText(target, kCompleteFile);
    fs::create_symlink(target, path_);
    ParamStore::instance().reloadForTest(path_);
    ASSERT_TRUE(initLines().empty());

    EXPECT_EQ(Globals::m_parameters.resetToDefault(), 0);
    EXPECT_TRUE(fs::is_symlink(path_));
    json expected = yovapp::platform::encodeParams(ParamValues());
    const json complete = json::parse(kCompleteFile);
    expected["board"] = complete["board"];
    expected["services"] = complete["services"];
    EXPECT_EQ(json::parse(readText(target)), expected);
}

TEST_F(ParametersTest, ResetToDefaultFailureReturnsMinusOneAndLeavesNoTemporaryFile) {
    fs::create_directory(dir_ + "/taken.json");
    const std::string cases[] = {dir_ + "/no-such-dir/params.json", dir_ + "/taken.json"};
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        ParamStore::instance().reloadForTest(path);
        (void)initLines();
        testing::internal::CaptureStderr();
        EXPECT_EQ(Globals::m_parameters.resetToDefault(), -1);
        const auto lines = parameterLines(testing::internal::GetCapturedStderr());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(contains(lines[0], "Parameters: cannot write '" + path + "': ")) << lines[0];
        EXPECT_EQ(filesInDir(), std::vector<std::string>{"taken.json"});
    }
}

TEST_F(ParametersTest, ResetToDefaultInReadOnlyFolderFails) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    ASSERT_TRUE(load(kCompleteFile).empty());
    ASSERT_EQ(chmod(dir_.c_str(), 0500), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Globals::m_parameters.resetToDefault(), -1);
    EXPECT_EQ(parameterLines(testing::internal::GetCapturedStderr()).size(), 1u);
    EXPECT_EQ(Globals::m_parameters.mavBaud(), 115200) << "values unchanged";
    EXPECT_EQ(json::parse(readText(path_)), json::parse(kCompleteFile));
}

TEST_F(ParametersTest, BindAddressForPort) {
    ASSERT_TRUE(load(kCompleteFile).empty());
    EXPECT_EQ(Defaults::bind_address_for_port(24650), "127.0.0.2");
    EXPECT_EQ(Defaults::bind_address_for_port(24600), "::1");
    EXPECT_EQ(Defaults::bind_address_for_port(24700), "10.0.0.1");
    EXPECT_EQ(Defaults::bind_address_for_port(24550), "0.0.0.0");
    EXPECT_EQ(Defaults::bind_address_for_port(14650), "0.0.0.0") << "the default port moved";

    ParamStore::instance().reloadForTest(dir_ + "/missing.json");
    EXPECT_EQ(Defaults::bind_address_for_port(14650), "127.0.0.1");
    EXPECT_EQ(Defaults::bind_address_for_port(14600), "127.0.0.1");
    EXPECT_EQ(Defaults::bind_address_for_port(14700), "0.0.0.0");
    EXPECT_EQ(Defaults::bind_address_for_port(0), "0.0.0.0");
}

// Sets YOVAPP_PARAMS for one test and restores it afterwards.
class EnvironmentGuard {
public:
    EnvironmentGuard() {
        if (const char* old = getenv("YOVAPP_PARAMS")) {
            old_ = old;
            hadValue_ = true;
        }
    }
    ~EnvironmentGuard() {
        if (hadValue_) {
            setenv("YOVAPP_PARAMS", old_.c_str(), 1);
        } else {
            unsetenv("YOVAPP_PARAMS");
        }
    }

private:
    std::string old_;
    bool hadValue_ = false;
};

TEST_F(ParametersTest, PathComesFromTheEnvironment) {
    EnvironmentGuard guard;
    writeText(path_, R"({"mavBaud": 57600})");
    ASSERT_EQ(setenv("YOVAPP_PARAMS", path_.c_str(), 1), 0);
    ParamStore::instance().reloadForTest();
    EXPECT_TRUE(initLines().empty());
    EXPECT_EQ(ParamStore::instance().path(), path_);
    EXPECT_EQ(Globals::m_parameters.mavBaud(), 57600);

    ASSERT_EQ(setenv("YOVAPP_PARAMS", "", 1), 0);
    EXPECT_EQ(yovapp::platform::paramsPathFromEnvironment(), "/etc/yovapp/params.json");
    ASSERT_EQ(unsetenv("YOVAPP_PARAMS"), 0);
    EXPECT_EQ(yovapp::platform::paramsPathFromEnvironment(), "/etc/yovapp/params.json");
}

}  // namespace
