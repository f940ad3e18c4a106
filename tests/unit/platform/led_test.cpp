// RGBLedI2C: the device string, and the register writes of colours and effects through a
// recording bus, including repeated requests and a bus that fails and recovers.
#include "common/led.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/logger.h"
#include "platform/i2c_bus.h"

namespace {

using yovapp::level;
using yovapp::Logger;
using Writes = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

class RecordingBackend : public yovapp::LoggerBackend {
public:
    int log(level lvl, const char* text) noexcept override {
        lines.emplace_back(lvl, text);
        return 0;
    }
    void flush() noexcept override {}
    std::vector<std::pair<level, std::string>> lines;
};

class RecordingBus : public yovapp::platform::I2cBus {
public:
    int writeRegister(std::uint8_t reg, std::uint8_t value) override {
        if (failing) return EREMOTEIO;
        writes.emplace_back(reg, value);
        return 0;
    }
    Writes take() { return std::exchange(writes, {}); }

    Writes writes;
    bool failing = false;
};

const Writes kWake = {{0x00, 0x00}};

Writes steady(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {{0x02, r}, {0x03, g}, {0x04, b}, {0x01, 0x05}, {0x08, 0x2A}};
}

Writes operator+(Writes a, const Writes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class LedTest : public ::testing::Test {
protected:
    void SetUp() override { Logger::_ilogger = &backend_; }
    void TearDown() override { Logger::_ilogger = nullptr; }

    // A controller on the recording bus, for the device string `device`.
    std::shared_ptr<RGBLedI2C::CtlI> make(const std::string& device = "/dev/i2c-1:0x62") {
        RGBLedI2C led(device,
                      [this](const std::string& path, std::uint8_t address,
                             std::string&) -> std::shared_ptr<yovapp::platform::I2cBus> {
                          opened_.emplace_back(path, address);
                          return bus_;
                      });
        return led.make_ctl();
    }

    RecordingBackend backend_;
    std::shared_ptr<RecordingBus> bus_ = std::make_shared<RecordingBus>();
    std::vector<std::pair<std::string, std::uint8_t>> opened_;
};

TEST_F(LedTest, DeviceStringNamesBusAndAddress) {
    const std::vector<std::pair<std::string, std::pair<std::string, std::uint8_t>>> cases = {
        {"/dev/i2c-1:0x62", {"/dev/i2c-1", 0x62}},
        {"/dev/i2c-10:0x3", {"/dev/i2c-10", 0x03}},
        {"/dev/i2c-0:0X77", {"/dev/i2c-0", 0x77}},
        {"/dev/i2c-2:0x6f", {"/dev/i2c-2", 0x6F}}};
    for (const auto& [device, expected] : cases) {
        opened_.clear();
        EXPECT_NE(make(device), nullptr) << device;
        ASSERT_EQ(opened_.size(), 1U) << device;
        EXPECT_EQ(opened_[0], expected) << device;
    }
    EXPECT_TRUE(backend_.lines.empty());
    EXPECT_TRUE(bus_->writes.empty());  // nothing is written before the first request
}

TEST_F(LedTest, BadDeviceStringGivesNoControllerAndOneErrorLine) {
    const std::vector<std::string> cases = {"",
                                            "/dev/i2c-1",
                                            "/dev/i2c-1:",
                                            ":0x62",
                                            "/dev/i2c-1:62",
                                            "/dev/i2c-1:0x",
                                            "/dev/i2c-1:0xZZ",
                                            "/dev/i2c-1:0x100",
                                            "/dev/i2c-1:0x02",
                                            "/dev/i2c-1:0x78",
                                            "/dev/i2c-1:0x62 ",
                                            "/dev/i2c-1: 0x62"};
    for (const std::string& device : cases) {
        backend_.lines.clear();
        EXPECT_EQ(make(device), nullptr) << device;
        ASSERT_EQ(backend_.lines.size(), 1U) << device;
        EXPECT_EQ(backend_.lines[0].first, level::error);
        EXPECT_NE(backend_.lines[0].second.find("'" + device + "'"), std::string::npos);
    }
    EXPECT_TRUE(opened_.empty());
}

TEST_F(LedTest, BusThatCannotBeOpenedGivesNoController) {
    RGBLedI2C refused("/dev/i2c-1:0x62",
                      [](const std::string&, std::uint8_t,
                         std::string& error) -> std::shared_ptr<yovapp::platform::I2cBus> {
                          error = "cannot open '/dev/i2c-1': Permission denied";
                          return nullptr;
                      });
    EXPECT_EQ(refused.make_ctl(), nullptr);
    ASSERT_EQ(backend_.lines.size(), 1U);
    EXPECT_NE(backend_.lines[0].second.find("Permission denied"), std::string::npos);

    RGBLedI2C real("/nonexistent/i2c-7:0x62");  // the i2c-dev bus
    EXPECT_EQ(real.make_ctl(), nullptr);
    ASSERT_EQ(backend_.lines.size(), 2U);
    EXPECT_NE(backend_.lines[1].second.find("cannot open '/nonexistent/i2c-7'"), std::string::npos)
        << backend_.lines[1].second;
}

TEST_F(LedTest, SetColorScalesToPwm) {
    auto ctl = make();
    ASSERT_NE(ctl, nullptr);
    ctl->setColor(63, 15, 0);
    EXPECT_EQ(bus_->take(), kWake + steady(0xFF, 61, 0));
    const std::vector<std::pair<std::uint8_t, std::uint8_t>> scale = {
        {0, 0},    {1, 4},    {15, 61},  {31, 125}, {32, 130},
        {62, 251}, {63, 255}, {64, 255}, {255, 255}};
    for (const auto& [level63, pwm] : scale) {
        ctl->setColor(level63, 0, 63);
        ctl->setColor(0, level63, 0);
        EXPECT_EQ(bus_->take(), steady(pwm, 0, 0xFF) + steady(0, pwm, 0))
            << static_cast<int>(level63);
    }
}

TEST_F(LedTest, EffectsWriteTheirRegisters) {
    auto ctl = make();
    ASSERT_NE(ctl, nullptr);
    ctl->initEffect();  // blue, group blinking: 50 % duty, period (23 + 1)/24 s
    const Writes blink = {{0x02, 0},  {0x03, 0},    {0x04, 0xFF}, {0x06, 0x80},
                          {0x07, 23}, {0x01, 0x25}, {0x08, 0x30}};
    EXPECT_EQ(bus_->take(), kWake + blink);
    ctl->connectedEffect();  // steady green, blinking off again
    EXPECT_EQ(bus_->take(), steady(0, 0xFF, 0));
}

TEST_F(LedTest, RepeatedRequestWritesNothing) {
    auto ctl = make();
    ctl->initEffect();
    bus_->take();
    ctl->initEffect();  // a rewrite could restart the blinking
    EXPECT_TRUE(bus_->take().empty());
    ctl->setColor(15, 15, 0);
    ctl->setColor(15, 15, 0);
    EXPECT_EQ(bus_->take(), steady(61, 61, 0));
    ctl->setColor(0, 0, 0);  // the AUTH blink: every change is written
    ctl->setColor(15, 15, 0);
    EXPECT_EQ(bus_->take(), steady(0, 0, 0) + steady(61, 61, 0));
}

TEST_F(LedTest, FailingBusLogsOnceAndRecoversWithAFullRewrite) {
    auto ctl = make();
    ctl->connectedEffect();
    bus_->take();
    bus_->failing = true;
    for (int i = 0; i < 3; ++i) ctl->setColor(63, 0, 63);
    ASSERT_EQ(backend_.lines.size(), 1U);
    EXPECT_EQ(backend_.lines[0].first, level::error);
    EXPECT_NE(backend_.lines[0].second.find("'/dev/i2c-1:0x62'"), std::string::npos);
    bus_->failing = false;
    ctl->setColor(63, 0, 63);  // the chip may have reset: wake it and write everything
    EXPECT_EQ(bus_->take(), kWake + steady(0xFF, 0, 0xFF));
    ctl->connectedEffect();
    EXPECT_EQ(bus_->take(), steady(0, 0xFF, 0));
    bus_->failing = true;
    ctl->initEffect();  // a new run of failures is logged again
    EXPECT_EQ(backend_.lines.size(), 2U);
}

}  // namespace
