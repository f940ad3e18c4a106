// The modems: DummyModemCtl over file contents, its lock, and QMIDeviceCtl without a modem.
#include "common/modem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/file_lock.h"
#include "common/logger.h"

namespace {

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

class ModemTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "modem-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "imei").string();
        Logger::_ilogger = &backend_;
    }
    void TearDown() override {
        Logger::_ilogger = nullptr;
        std::filesystem::remove_all(dir_);
    }
    void write(const std::string& content) {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
    }

    std::filesystem::path dir_;
    std::string path_;
    RecordingBackend backend_;
};

TEST_F(ModemTest, DummyModemReadsTheDecimalImei) {
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"356938035643809", 356938035643809ULL},
        {"999999999999999", 999999999999999ULL},
        {"  356938035643809\n", 356938035643809ULL},
        {"\t\r\n12345 \n\n", 12345},
        {"000000000000042", 42},
        {"0", 0}};
    for (const auto& [content, expected] : cases) {
        write(content);
        std::unique_ptr<ModemCtlI> modem = std::make_unique<DummyModemCtl>(path_);
        EXPECT_EQ(modem->getIMEI(), expected) << content;
    }
    EXPECT_TRUE(backend_.lines.empty());
}

TEST_F(ModemTest, DummyModemBadContentGivesZeroAndOneErrorLine) {
    const std::vector<std::string> cases = {"",
                                            " \n",
                                            "3569380356438091",  // 16 digits
                                            "0000000000000001",
                                            "35693803564380x",
                                            "356938 035643809",
                                            "-1",
                                            "+356938035643809",
                                            "0x1234",
                                            "18446744073709551616"};
    for (const std::string& content : cases) {
        write(content);
        backend_.lines.clear();
        DummyModemCtl modem(path_);
        EXPECT_EQ(modem.getIMEI(), 0U) << content;
        ASSERT_EQ(backend_.lines.size(), 1U) << content;
        EXPECT_EQ(backend_.lines[0].first, level::error);
        EXPECT_NE(backend_.lines[0].second.find("'" + path_ + "'"), std::string::npos);
    }
}

TEST_F(ModemTest, DummyModemMissingFileGivesZeroAndOneErrorLine) {
    DummyModemCtl modem(path_);
    EXPECT_EQ(modem.getIMEI(), 0U);
    ASSERT_EQ(backend_.lines.size(), 1U);
    EXPECT_NE(backend_.lines[0].second.find("'" + path_ + "'"), std::string::npos);
    EXPECT_NE(backend_.lines[0].second.find("No such file or directory"), std::string::npos);

    DummyModemCtl inMissingDir((dir_ / "absent" / "imei").string());  // no lock file either
    EXPECT_EQ(inMissingDir.getIMEI(), 0U);
    EXPECT_EQ(backend_.lines.size(), 2U);
}

TEST_F(ModemTest, DummyModemHoldsTheFileLockUntilDestroyed) {
    write("356938035643809");
    {
        DummyModemCtl modem(path_);
        EXPECT_THROW(FileLock(path_, 1, 0), std::runtime_error);
    }
    EXPECT_NO_THROW(FileLock(path_, 1, 0));
}

TEST_F(ModemTest, DummyModemWhileAnotherHoldsTheLockGivesZero) {
    write("356938035643809");
    FileLock writer(path_, 1, 0);
    DummyModemCtl modem(path_);  // waits for its tries, then gives up
    EXPECT_EQ(modem.getIMEI(), 0U);
    ASSERT_EQ(backend_.lines.size(), 1U);
    EXPECT_NE(backend_.lines[0].second.find("cannot lock"), std::string::npos);
}

TEST_F(ModemTest, SetImeiThroughTheInterface) {
    write("1");
    std::unique_ptr<ModemCtlI> modem = std::make_unique<DummyModemCtl>(path_);
    modem->setIMEI(356938035643809ULL);
    EXPECT_EQ(modem->getIMEI(), 356938035643809ULL);
}

TEST_F(ModemTest, QmiWithoutADeviceGivesZeroWithinTheBound) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<ModemCtlI> modem = std::make_unique<QMIDeviceCtl>((dir_ / "cdc-wdm9").string());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(modem->getIMEI(), 0U);
    EXPECT_LT(elapsed, std::chrono::seconds(11));  // the query's own bound is about 10 s
    ASSERT_EQ(backend_.lines.size(), 1U);
    EXPECT_EQ(backend_.lines[0].first, level::error);
    EXPECT_NE(backend_.lines[0].second.find("cdc-wdm9"), std::string::npos);
}

}  // namespace
