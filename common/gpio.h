// One digital input (the bind button), read from a sysfs-style value file or a libgpiod line.
// Not thread-safe: one thread owns and reads it.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "common/board_config.h"

struct gpiod_chip;
struct gpiod_line;

class GpioCtl {
public:
    // On success {level, true}; on failure {error text, false}.
    using ReadResult = std::pair<std::variant<bool, std::string>, bool>;

    // A non-empty `valueFile` selects the value file; otherwise `chip` and `line` name a
    // libgpiod line. Opens nothing.
    explicit GpioCtl(const GpioConfig& config);
    virtual ~GpioCtl();
    GpioCtl(const GpioCtl&) = delete;
    GpioCtl& operator=(const GpioCtl&) = delete;

    // Requests the line (libgpiod) and reads the input once: 0 on success, -1 with an error
    // line otherwise. read() works without it; a line that is not held is requested again.
    int init();

    // The raw level: true for 1, false for 0. The bind button pulls its input low, so true
    // means released. A value file must hold "0" or "1", optionally followed by a newline.
    ReadResult read();

private:
    ReadResult readValueFile() const;
    ReadResult readLine();
    std::string requestLine();  // empty on success, else the error text
    void releaseLine();
    std::string lineName() const;

    GpioConfig config_;
    gpiod_chip* chip_ = nullptr;
    gpiod_line* line_ = nullptr;
};
