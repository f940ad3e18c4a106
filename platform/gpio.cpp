// GpioCtl: a value file read whole on every read, or a libgpiod (v1) line requested as an
// input under the consumer name "yovapp".
#include "common/gpio.h"

#include <fcntl.h>
#include <gpiod.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/logger.h"

namespace {

constexpr char kConsumer[] = "yovapp";
// A value file holds at most "0\n"; more than this much is shown cut in an error text.
constexpr std::size_t kMaxShownContent = 32;

// The content as it can be shown in one log line: non-printable bytes as '?', cut short.
std::string printable(const std::string& content) {
    std::string shown;
    for (std::size_t i = 0; i < content.size() && i < kMaxShownContent; ++i) {
        const auto c = static_cast<unsigned char>(content[i]);
        shown += std::isprint(c) != 0 ? static_cast<char>(c) : '?';
    }
    if (content.size() > kMaxShownContent) shown += "...";
    return shown;
}

GpioCtl::ReadResult failure(std::string text) { return {std::move(text), false}; }

}  // namespace

GpioCtl::GpioCtl(const GpioConfig& config) : config_(config) {}

GpioCtl::~GpioCtl() { releaseLine(); }

int GpioCtl::init() {
    const ReadResult result = read();
    if (result.second) return 0;
    yovapp::Logger::log(yovapp::level::error, "GPIO init failed: %s",
                        std::get<std::string>(result.first).c_str());
    return -1;
}

GpioCtl::ReadResult GpioCtl::read() {
    return config_.valueFile.empty() ? readLine() : readValueFile();
}

GpioCtl::ReadResult GpioCtl::readValueFile() const {
    const std::string& path = config_.valueFile;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return failure("GPIO value file '" + path + "': cannot open: " + std::strerror(errno));
    }
    std::string content;
    char chunk[kMaxShownContent + 1];
    int err = 0;
    while (content.size() <= kMaxShownContent) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            content.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    ::close(fd);
    if (err != 0) {
        return failure("GPIO value file '" + path + "': cannot read: " + std::strerror(err));
    }
    if (content == "0" || content == "0\n") return {false, true};
    if (content == "1" || content == "1\n") return {true, true};
    return failure("GPIO value file '" + path + "': unexpected content '" + printable(content) +
                   "'");
}

GpioCtl::ReadResult GpioCtl::readLine() {
    if (line_ == nullptr) {
        std::string error = requestLine();
        if (!error.empty()) return failure(std::move(error));
    }
    const int value = ::gpiod_line_get_value(line_);
    if (value < 0) {
        const int err = errno;
        releaseLine();  // requested again on the next read
        return failure(lineName() + ": cannot read the value: " + std::strerror(err));
    }
    return {value != 0, true};
}

std::string GpioCtl::requestLine() {
    if (config_.chip.empty() || config_.line < 0) {
        return "GPIO: neither a value file nor a chip and line configured";
    }
    chip_ = ::gpiod_chip_open_by_name(config_.chip.c_str());
    if (chip_ == nullptr) return lineName() + ": cannot open the chip: " + std::strerror(errno);
    line_ = ::gpiod_chip_get_line(chip_, static_cast<unsigned int>(config_.line));
    if (line_ == nullptr || ::gpiod_line_request_input(line_, kConsumer) != 0) {
        const int err = errno;
        line_ = nullptr;
        releaseLine();
        return lineName() + ": cannot request the line as an input: " + std::strerror(err);
    }
    return {};
}

void GpioCtl::releaseLine() {
    if (line_ != nullptr) ::gpiod_line_release(line_);
    if (chip_ != nullptr) ::gpiod_chip_close(chip_);
    line_ = nullptr;
    chip_ = nullptr;
}

std::string GpioCtl::lineName() const {
    return "GPIO chip '" + config_.chip + "' line " + std::to_string(config_.line);
}
