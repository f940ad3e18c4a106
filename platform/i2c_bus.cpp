// The i2c-dev bus: the device opened once, addressed with I2C_SLAVE, written with SMBus
// "write byte data" transfers (libi2c).
#include "platform/i2c_bus.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern "C" {  // libi2c's header does not declare C linkage itself
#include <i2c/smbus.h>
}

namespace yovapp::platform {

namespace {

class I2cDevBus : public I2cBus {
public:
    explicit I2cDevBus(int fd) : fd_(fd) {}
    ~I2cDevBus() override { ::close(fd_); }
    I2cDevBus(const I2cDevBus&) = delete;
    I2cDevBus& operator=(const I2cDevBus&) = delete;

    int writeRegister(std::uint8_t reg, std::uint8_t value) override {
        if (::i2c_smbus_write_byte_data(fd_, reg, value) < 0) return errno != 0 ? errno : EIO;
        return 0;
    }

private:
    int fd_;
};

}  // namespace

std::shared_ptr<I2cBus> openI2cDevBus(const std::string& path, std::uint8_t address,
                                      std::string& error) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open '" + path + "': " + std::strerror(errno);
        return nullptr;
    }
    if (::ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(address)) < 0) {
        error = "cannot address the chip on '" + path + "': " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<I2cDevBus>(fd);
}

}  // namespace yovapp::platform
