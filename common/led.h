// The board's RGB LED on a PCA9633-class 4-channel I2C LED driver (red, green and blue on
// channels 0 to 2, channel 3 unused).
//
// Registers used: MODE1 0x00 (written 0x00: oscillator on, no all-call or sub-addresses),
// MODE2 0x01 (0x05: totem-pole outputs, group dimming; 0x25: group blinking), PWM0..PWM2
// 0x02..0x04 (the channels' duty cycles, n/256), GRPPWM 0x06 (blink duty, n/256), GRPFREQ
// 0x07 (blink period (n + 1)/24 s), LEDOUT 0x08 (2 bits per channel: 00 off, 10 own PWM,
// 11 own PWM and group blinking).
//
// Colours are on a scale of 0 to 63 per channel (larger values count as 63), scaled to the
// PWM range 0 to 255, rounded. Effects:
//   initEffect       blue at full brightness, blinking once a second, half the time lit
//   connectedEffect  steady green at full brightness
// A request equal to the one last applied writes nothing (the daemon repeats its request
// four times a second and a rewrite could disturb the blinking). A failed write is logged
// once per run of failures; the next request then rewrites every register.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace yovapp::platform {
class I2cBus;
}

class RGBLedI2C {
public:
    class CtlI {
    public:
        virtual ~CtlI();
        virtual void setColor(uint8_t r, uint8_t g, uint8_t b) = 0;
        virtual void initEffect() = 0;
        virtual void connectedEffect() = 0;
    };

    // Opens the bus device `path` for the chip at `address`; empty, with the reason in
    // `error`, when it cannot.
    using BusOpener = std::function<std::shared_ptr<yovapp::platform::I2cBus>(
        const std::string& path, std::uint8_t address, std::string& error)>;

    // `device` is "<bus device>:0x<address>", e.g. "/dev/i2c-1:0x62" (7-bit address, 0x03 to
    // 0x77). Opens nothing.
    explicit RGBLedI2C(const std::string& device);
    // The same on another bus implementation (tests).
    RGBLedI2C(const std::string& device, BusOpener opener);

    // A controller of the LED; empty, with one error line, when the device string does not
    // parse or the bus cannot be opened. The controller is thread-safe and does not refer
    // back to this object.
    std::shared_ptr<CtlI> make_ctl();

private:
    std::string device_;
    std::string busPath_;
    std::uint8_t address_ = 0;
    bool parsed_ = false;
    BusOpener opener_;
};
