// The I2C bus as the LED driver sees it: register writes to one chip. Tests replace it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace yovapp::platform {

class I2cBus {
public:
    virtual ~I2cBus() = default;
    // Writes `value` to register `reg` of the chip: 0 on success, else an errno value.
    virtual int writeRegister(std::uint8_t reg, std::uint8_t value) = 0;
};

// The bus device `path` (i2c-dev, "/dev/i2c-N") addressed to the 7-bit `address`. Empty,
// with the reason in `error`, when the device cannot be opened or addressed.
std::shared_ptr<I2cBus> openI2cDevBus(const std::string& path, std::uint8_t address,
                                      std::string& error);

}  // namespace yovapp::platform
