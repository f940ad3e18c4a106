// GpioCtl: value-file contents, a file that changes or goes away, texts with percent signs,
// and the libgpiod backend without a chip.
#include "common/gpio.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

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

class GpioTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "gpio-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        Logger::_ilogger = &backend_;
    }
    void TearDown() override {
        Logger::_ilogger = nullptr;
        std::filesystem::remove_all(dir_);
    }

    std::string write(const std::string& name, const std::string& content) {
        const std::filesystem::path path = dir_ / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return path.string();
    }
    static GpioConfig valueFile(const std::string& path) {
        GpioConfig config;
        config.valueFile = path;
        return config;
    }
    static std::string errorText(const GpioCtl::ReadResult& result) {
        EXPECT_FALSE(result.second);
        const auto* text = std::get_if<std::string>(&result.first);
        return text != nullptr ? *text : std::string("<not a text>");
    }

    std::filesystem::path dir_;
    RecordingBackend backend_;
};

TEST_F(GpioTest, ValueFileLevels) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"0", false}, {"1", true}, {"0\n", false}, {"1\n", true}};
    for (const auto& [content, expected] : cases) {
        GpioCtl gpio(valueFile(write("value", content)));
        EXPECT_EQ(gpio.init(), 0) << content;
        const GpioCtl::ReadResult result = gpio.read();
        ASSERT_TRUE(result.second) << content;
        ASSERT_TRUE(std::holds_alternative<bool>(result.first)) << content;
        EXPECT_EQ(std::get<bool>(result.first), expected) << content;
    }
    EXPECT_TRUE(backend_.lines.empty());
}

TEST_F(GpioTest, UnexpectedContentIsAnErrorNamingFileAndContent) {
    const std::vector<std::string> cases = {"", "2", "10", " 1", "1\n\n", "0\r\n", "on"};
    for (const std::string& content : cases) {
        const std::string path = write("value", content);
        GpioCtl gpio(valueFile(path));
        const std::string text = errorText(gpio.read());
        EXPECT_NE(text.find("'" + path + "'"), std::string::npos) << text;
        EXPECT_NE(text.find("unexpected content"), std::string::npos) << text;
    }
    GpioCtl gpio(valueFile(write("value", "on")));
    EXPECT_NE(errorText(gpio.read()).find("'on'"), std::string::npos);
}

TEST_F(GpioTest, LongOrBinaryContentIsShownCutAndPrintable) {
    GpioCtl gpio(valueFile(write("value", std::string("\x01\x7f") + std::string(200, 'x'))));
    const std::string text = errorText(gpio.read());
    EXPECT_NE(text.find("'??" + std::string(30, 'x') + "...'"), std::string::npos) << text;
    EXPECT_EQ(text.find(std::string(31, 'x')), std::string::npos) << text;
}

TEST_F(GpioTest, EveryReadSeesTheFileAsItIsNow) {
    const std::string path = write("value", "1\n");
    GpioCtl gpio(valueFile(path));
    EXPECT_TRUE(std::get<bool>(gpio.read().first));
    write("value", "0\n");
    EXPECT_FALSE(std::get<bool>(gpio.read().first));
    std::filesystem::remove(path);
    EXPECT_NE(errorText(gpio.read()).find("No such file or directory"), std::string::npos);
    write("value", "1");
    EXPECT_TRUE(gpio.read().second);
}

TEST_F(GpioTest, MissingFileFailsInitWithOneErrorLine) {
    const std::string path = (dir_ / "missing").string();
    GpioCtl gpio(valueFile(path));
    EXPECT_EQ(gpio.init(), -1);
    ASSERT_EQ(backend_.lines.size(), 1U);
    EXPECT_EQ(backend_.lines[0].first, level::error);
    EXPECT_NE(backend_.lines[0].second.find("'" + path + "'"), std::string::npos);
    const std::string text = errorText(gpio.read());
    EXPECT_NE(text.find("'" + path + "': cannot open: No such file or directory"),
              std::string::npos)
        << text;
}

TEST_F(GpioTest, PercentSignsInPathAndContentStayUnchanged) {
    const std::string path = write("100%s%n/val%d", "%s%n%x");
    GpioCtl gpio(valueFile(path));
    const std::string text = errorText(gpio.read());
    EXPECT_EQ(text, "GPIO value file '" + path + "': unexpected content '%s%n%x'");
    EXPECT_EQ(gpio.init(), -1);
    ASSERT_EQ(backend_.lines.size(), 1U);
    EXPECT_NE(backend_.lines[0].second.find(text), std::string::npos) << backend_.lines[0].second;
}

TEST_F(GpioTest, LibgpiodChipThatDoesNotExist) {
    GpioConfig config;
    config.chip = "gpiochip-absent-77";
    config.line = 17;
    GpioCtl gpio(config);
    EXPECT_EQ(gpio.init(), -1);
    ASSERT_EQ(backend_.lines.size(), 1U);
    for (int i = 0; i < 2; ++i) {  // each read tries to request the line again
        const std::string text = errorText(gpio.read());
        EXPECT_NE(text.find("'gpiochip-absent-77' line 17"), std::string::npos) << text;
        EXPECT_NE(text.find("cannot open the chip"), std::string::npos) << text;
    }
}

TEST_F(GpioTest, NothingConfigured) {
    GpioCtl gpio(GpioConfig{});
    EXPECT_NE(errorText(gpio.read()).find("neither a value file nor a chip"), std::string::npos);
    EXPECT_EQ(gpio.init(), -1);
}

}  // namespace
