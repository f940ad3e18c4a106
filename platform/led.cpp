// RGBLedI2C: the device string, and the PCA9633-class driver's register writes for each
// colour and effect (register use in common/led.h).
#include "common/led.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/logger.h"
#include "platform/i2c_bus.h"

using yovapp::platform::I2cBus;

namespace {

// PCA9633 registers.
constexpr std::uint8_t kMode1 = 0x00;
constexpr std::uint8_t kMode2 = 0x01;
constexpr std::uint8_t kPwm0 = 0x02;  // red; PWM1 green, PWM2 blue follow
constexpr std::uint8_t kGrpPwm = 0x06;
constexpr std::uint8_t kGrpFreq = 0x07;
constexpr std::uint8_t kLedOut = 0x08;

constexpr std::uint8_t kMode1Awake = 0x00;       // SLEEP, SUBx and ALLCALL all clear
constexpr std::uint8_t kMode2Dimming = 0x05;     // OUTDRV totem pole, OUTNE 01, DMBLNK 0
constexpr std::uint8_t kMode2Blinking = 0x25;    // the same with DMBLNK 1
constexpr std::uint8_t kLedOutRgbPwm = 0x2A;     // channels 0..2: 10 (own PWM); 3 off
constexpr std::uint8_t kLedOutBlueBlink = 0x30;  // channel 2: 11 (own PWM and group); others off
constexpr std::uint8_t kBlinkDuty = 0x80;        // lit half of each period
constexpr std::uint8_t kBlinkOneSecond = 23;     // period (23 + 1)/24 s

constexpr unsigned kColourMax = 63;

std::uint8_t toPwm(std::uint8_t level) {
    const unsigned v = std::min<unsigned>(level, kColourMax);
    return static_cast<std::uint8_t>((v * 255 + kColourMax / 2) / kColourMax);
}

// One register write after another, in order.
using Plan = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

Plan steady(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {{kPwm0, toPwm(r)},
            {kPwm0 + 1, toPwm(g)},
            {kPwm0 + 2, toPwm(b)},
            {kMode2, kMode2Dimming},
            {kLedOut, kLedOutRgbPwm}};
}

Plan blueBlink() {
    return {{kPwm0, 0},
            {kPwm0 + 1, 0},
            {kPwm0 + 2, 0xFF},
            {kGrpPwm, kBlinkDuty},
            {kGrpFreq, kBlinkOneSecond},
            {kMode2, kMode2Blinking},
            {kLedOut, kLedOutBlueBlink}};
}

class Pca9633Ctl : public RGBLedI2C::CtlI {
public:
    Pca9633Ctl(std::string device, std::shared_ptr<I2cBus> bus)
        : device_(std::move(device)), bus_(std::move(bus)) {}

    void setColor(uint8_t r, uint8_t g, uint8_t b) override { apply(steady(r, g, b)); }
    void initEffect() override { apply(blueBlink()); }
    void connectedEffect() override { apply(steady(0, kColourMax, 0)); }

private:
    void apply(const Plan& plan) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (applied_ && *applied_ == plan) return;
        applied_.reset();
        if (!awake_) {
            if (!write(kMode1, kMode1Awake)) return;
            awake_ = true;
        }
        for (const auto& [reg, value] : plan) {
            if (!write(reg, value)) return;
        }
        applied_ = plan;
        failing_ = false;
    }

    // On failure the chip may have lost its state: the next request starts from MODE1.
    bool write(std::uint8_t reg, std::uint8_t value) {
        const int err = bus_->writeRegister(reg, value);
        if (err == 0) return true;
        if (!failing_) {
            yovapp::Logger::log(yovapp::level::error,
                                "LED '%s': I2C write of register 0x%02x failed: %s",
                                device_.c_str(), static_cast<unsigned>(reg), std::strerror(err));
        }
        failing_ = true;
        awake_ = false;
        return false;
    }

    const std::string device_;
    const std::shared_ptr<I2cBus> bus_;
    std::mutex mutex_;
    std::optional<Plan> applied_;  // the last plan written whole
    bool awake_ = false;
    bool failing_ = false;
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "0x" and one or two hex digits, a valid 7-bit address (0x03..0x77; the rest is reserved).
std::optional<std::uint8_t> parseAddress(const std::string& text) {
    if (text.size() < 3 || text.size() > 4 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = 2; i < text.size(); ++i) {
        const int d = hexDigit(text[i]);
        if (d < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(d);
    }
    if (value < 0x03 || value > 0x77) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

}  // namespace

RGBLedI2C::CtlI::~CtlI() = default;

RGBLedI2C::RGBLedI2C(const std::string& device)
    : RGBLedI2C(device, yovapp::platform::openI2cDevBus) {}

RGBLedI2C::RGBLedI2C(const std::string& device, BusOpener opener)
    : device_(device), opener_(std::move(opener)) {
    const std::size_t colon = device.rfind(':');
    if (colon == std::string::npos || colon == 0) return;
    const std::optional<std::uint8_t> address = parseAddress(device.substr(colon + 1));
    if (!address) return;
    busPath_ = device.substr(0, colon);
    address_ = *address;
    parsed_ = true;
}

std::shared_ptr<RGBLedI2C::CtlI> RGBLedI2C::make_ctl() {
    if (!parsed_) {
        yovapp::Logger::log(yovapp::level::error,
                            "LED device '%s' is not '<i2c bus device>:0x<address>'; LED unused",
                            device_.c_str());
        return nullptr;
    }
    std::string error;
    std::shared_ptr<I2cBus> bus = opener_ ? opener_(busPath_, address_, error) : nullptr;
    if (!bus) {
        yovapp::Logger::log(yovapp::level::error, "LED device '%s': %s; LED unused",
                            device_.c_str(), error.empty() ? "no bus" : error.c_str());
        return nullptr;
    }
    return std::make_shared<Pca9633Ctl>(device_, std::move(bus));
}
