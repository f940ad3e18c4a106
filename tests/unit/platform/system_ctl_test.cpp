// SystemCtl against a stand-in `systemctl` first on PATH that records its arguments: the
// commands run, refused unit names, unknown codes and failing commands.
#include "common/system_ctl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/globals.h"
#include "common/logger.h"

namespace {

using yovapp::Globals;
using yovapp::level;
using yovapp::Logger;

class RecordingBackend : public yovapp::LoggerBackend {
public:
    int log(level lvl, const char* text) noexcept override {
        lines.emplace_back(lvl, text);
        return 0;
    }
    void flush() noexcept override {}
    std::vector<std::pair<level, std::string>> lines;
};

class SystemCtlTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "systemctl-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        record_ = (dir_ / "calls").string();
        const char* path = std::getenv("PATH");
        oldPath_ = path != nullptr ? path : "/usr/bin:/bin";
        ::setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
        standIn(0);
        oldServices_ = Globals::m_services;
        Globals::m_services.cameras = {"camera-front.service", "camera@rear.service"};
        Globals::m_services.units = {{4, "velcast.service"}, {4096, "camera-watchdog.service"}};
        Logger::_ilogger = &backend_;
    }
    void TearDown() override {
        Logger::_ilogger = nullptr;
        Globals::m_services = oldServices_;
        ::setenv("PATH", oldPath_.c_str(), 1);
        std::filesystem::remove_all(dir_);
    }

    // The stand-in: one line per call, each argument followed by '|'; then `status`.
    void standIn(int status) {
        const std::string script = (dir_ / "systemctl").string();
        std::ofstream(script, std::ios::trunc)
            << "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\" >> '" << record_
            << "'; done\necho >> '" << record_ << "'\nexit " << status << "\n";
        ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    }
    std::vector<std::string> calls() const {
        std::ifstream in(record_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::vector<std::string> errors() const {
        std::vector<std::string> texts;
        for (const auto& [lvl, text] : backend_.lines) {
            if (lvl == level::error) texts.push_back(text);
        }
        return texts;
    }

    std::filesystem::path dir_;
    std::string record_;
    std::string oldPath_;
    ServicesConfig oldServices_;
    RecordingBackend backend_;
};

TEST_F(SystemCtlTest, RestartCamerasRestartsEachInOrder) {
    EXPECT_EQ(SystemCtl::restartCameras(), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"restart|camera-front.service|",
                                                 "restart|camera@rear.service|"}));
    EXPECT_TRUE(errors().empty());
    ASSERT_EQ(backend_.lines.size(), 2U);  // one debug line per command
    EXPECT_EQ(backend_.lines[0].first, level::debug);
}

TEST_F(SystemCtlTest, RestartAndStopByServiceCode) {
    EXPECT_EQ(SystemCtl::restart(4), 0);
    EXPECT_EQ(SystemCtl::stop(4096), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"restart|velcast.service|",
                                                 "stop|camera-watchdog.service|"}));
    EXPECT_TRUE(errors().empty());
}

TEST_F(SystemCtlTest, UnknownServiceCodeRunsNothing) {
    EXPECT_EQ(SystemCtl::restart(5), -1);
    EXPECT_EQ(SystemCtl::stop(0), -1);
    EXPECT_TRUE(calls().empty());
    const std::vector<std::string> lines = errors();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_NE(lines[0].find("service code 5"), std::string::npos) << lines[0];
}

TEST_F(SystemCtlTest, BadUnitNamesAreRefused) {
    const std::vector<std::string> cases = {"",          "a b.service",   "-H",
                                            "--user",    "x;reboot",      "$(reboot)",
                                            "unit/../x", "tab\t.service", std::string(256, 'a')};
    for (const std::string& unit : cases) {
        backend_.lines.clear();
        Globals::m_services.units[4] = unit;
        EXPECT_EQ(SystemCtl::restart(4), -1) << unit;
        const std::vector<std::string> lines = errors();
        ASSERT_EQ(lines.size(), 1U) << unit;
        EXPECT_NE(lines[0].find("'" + unit + "'"), std::string::npos) << lines[0];
    }
    EXPECT_TRUE(calls().empty());
    Globals::m_services.units[4] = "A-z_0:9.@x";  // every allowed character
    EXPECT_EQ(SystemCtl::restart(4), 0);
    EXPECT_EQ(calls(), std::vector<std::string>{"restart|A-z_0:9.@x|"});
}

TEST_F(SystemCtlTest, BadCameraUnitIsSkippedAndTheRestStillRestarted) {
    Globals::m_services.cameras = {"bad unit", "camera.service"};
    EXPECT_EQ(SystemCtl::restartCameras(), -1);
    EXPECT_EQ(calls(), std::vector<std::string>{"restart|camera.service|"});
}

TEST_F(SystemCtlTest, FailingCommandGivesMinusOneNamingUnitAndStatus) {
    standIn(3);
    EXPECT_EQ(SystemCtl::stop(4096), -1);
    EXPECT_EQ(SystemCtl::restartCameras(), -1);
    EXPECT_EQ(calls().size(), 3U);  // both cameras are tried
    const std::vector<std::string> lines = errors();
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_NE(lines[0].find("'camera-watchdog.service'"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("exit status 3"), std::string::npos) << lines[0];
}

TEST_F(SystemCtlTest, NoCamerasIsSuccess) {
    Globals::m_services.cameras.clear();
    EXPECT_EQ(SystemCtl::restartCameras(), 0);
    EXPECT_TRUE(calls().empty());
}

TEST_F(SystemCtlTest, MissingSystemctlIsAnError) {
    ::setenv("PATH", (dir_ / "empty").c_str(), 1);
    EXPECT_EQ(SystemCtl::restart(4), -1);
    const std::vector<std::string> lines = errors();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("'velcast.service'"), std::string::npos) << lines[0];
}

}  // namespace
