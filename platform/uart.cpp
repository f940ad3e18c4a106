#include "common/uart.h"

// termios2 (TCGETS2/TCSETS2, BOTHER) comes from the kernel's headers, which cannot be mixed
// with glibc's <termios.h>: everything here goes through termios2.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "common/logger.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kReadWait = std::chrono::milliseconds(1000);   // longest wait of one read
constexpr auto kWriteWait = std::chrono::milliseconds(1000);  // longest wait of one write

std::string errorText(int error) {
    char buffer[128];
    return strerror_r(error, buffer, sizeof(buffer));  // the GNU variant: returns the text
}

// Speed codes of the standard rates; other rates go through BOTHER.
speed_t speedCode(int baud) {
    static constexpr struct {
        int baud;
        speed_t code;
    } kCodes[] = {
        {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},
        {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
        {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
        {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
        {4000000, B4000000},
    };
    for (const auto& entry : kCodes) {
        if (entry.baud == baud) return entry.code;
    }
    return BOTHER;
}

// Raw 8N1, as cfmakeraw does, plus no flow control and the receiver on.
void makeRaw(termios2& tio) {
    tio.c_iflag &= ~(IGNBRK       // a break is not dropped...
                     | BRKINT     // ...nor turned into SIGINT: it reads as a 0 byte
                     | PARMRK     // no marker bytes before bytes with parity errors
                     | INPCK      // no input parity check
                     | ISTRIP     // keep the eighth bit
                     | INLCR      // NL is not turned into CR...
                     | IGNCR      // ...CR is not dropped...
                     | ICRNL      // ...nor turned into NL
                     | IXON       // no XON/XOFF flow control on output...
                     | IXOFF      // ...nor on input: 0x11 and 0x13 are data
                     | IXANY);    // no restart of output by any byte
    tio.c_oflag &= ~OPOST;        // bytes are written as they are (no NL to CR NL)
    tio.c_lflag &= ~(ECHO         // no echo of received bytes...
                     | ECHONL     // ...not even of NL
                     | ICANON     // no line buffering: bytes are readable as they arrive
                     | ISIG       // INTR, QUIT and SUSP bytes raise no signal
                     | IEXTEN);   // no implementation-defined processing (LNEXT, DISCARD)
    tio.c_cflag &= ~(CSIZE        // character size set below
                     | PARENB     // no parity bit
                     | CSTOPB     // one stop bit
                     | CRTSCTS);  // no RTS/CTS hardware flow control
    tio.c_cflag |= CS8            // eight data bits
                   | CREAD        // the receiver is on
                   | CLOCAL;      // modem lines ignored: no wait for carrier, no hang-up on it
    // A read returns as soon as one byte is there. With O_NONBLOCK it never waits (poll does);
    // VMIN 0 would make a read with nothing there return 0, which looks like an end of file.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
}

void setSpeed(termios2& tio, int baud) {
    tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));  // input speed 0: the same as output
    tio.c_cflag |= speedCode(baud);                // BOTHER: the speeds below, in bit/s
    tio.c_ispeed = static_cast<speed_t>(baud);
    tio.c_ospeed = static_cast<speed_t>(baud);
}

// Raw 8N1 at `baud` on the terminal `fd`; false with `error` set on failure.
bool configure(int fd, int baud, std::string& error) {
    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0) {
        error = errorText(errno);  // ENOTTY: not a terminal
        return false;
    }
    makeRaw(tio);
    setSpeed(tio, baud);
    if (::ioctl(fd, TCSETS2, &tio) != 0) {
        error = "baud rate " + std::to_string(baud) + ": " + errorText(errno);
        return false;
    }
    return true;
}

}  // namespace

// An open descriptor, with an eventfd that close() signals to wake its transfers. Both are
// closed when the last holder lets go, never under a transfer that still uses them.
struct UART::Port {
    Port(int fdIn, int wakeIn) : fd(fdIn), wake(wakeIn) {}
    ~Port() {
        ::close(fd);
        ::close(wake);
    }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    void interrupt() const {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof(one));
    }

    enum class Wait { ready, timeout, closed, failed };
    // Waits until `events` (or an error or hang-up) on fd, close() or `deadline`.
    Wait waitFor(short events, Clock::time_point deadline, short& revents) const {
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
            const int n = ::poll(fds, 2, left > 0 ? static_cast<int>(left) : 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Wait::failed;
            if (fds[1].revents != 0) return Wait::closed;
            if (n == 0) return Wait::timeout;
            revents = fds[0].revents;
            return Wait::ready;
        }
    }

    const int fd;
    const int wake;
};

UART::UART(std::string device, int baud)
    : device_(std::move(device)), baud_(baud), state_(State::closed) {}

UART::~UART() {
    try {
        std::lock_guard<std::mutex> lock(portMutex_);
        if (port_) port_->interrupt();
        port_.reset();
    } catch (...) {  // a failing lock: nothing to do in a destructor
    }
}

int UART::baud() const { return baud_.load(); }

std::shared_ptr<UART::Port> UART::current() const {
    std::lock_guard<std::mutex> lock(portMutex_);
    return port_;
}

bool UART::isOpen() const { return current() != nullptr; }

bool UART::open() {
    std::lock_guard<std::mutex> lock(openMutex_);
    return openLocked();
}

bool UART::openLocked() {
    if (current()) return true;
    const int baud = baud_.load();
    if (baud <= 0) {
        reportOpenFailure(("baud rate " + std::to_string(baud) + " is not positive").c_str());
        return false;
    }
    // O_NOCTTY: the device does not become our controlling terminal; O_NONBLOCK: opening
    // does not wait for a carrier, and transfers wait in poll, where close() can wake them.
    const int fd = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reportOpenFailure(errorText(errno).c_str());
        return false;
    }
    std::string error;
    const int wake = configure(fd, baud, error) ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
    if (wake < 0) {
        if (error.empty()) error = "eventfd: " + errorText(errno);
        ::close(fd);
        reportOpenFailure(error.c_str());
        return false;
    }
    auto port = std::make_shared<Port>(fd, wake);
    {
        std::lock_guard<std::mutex> portLock(portMutex_);
        port_ = std::move(port);
    }
    state_ = State::open;
    yovapp::Logger::log(yovapp::level::info, "UART '%s': open", device_.c_str());
    return true;
}

void UART::reportOpenFailure(const char* reason) {
    if (state_ == State::failing) return;
    state_ = State::failing;
    yovapp::Logger::log(yovapp::level::error, "UART '%s': cannot open: %s", device_.c_str(),
                        reason);
}

void UART::close() {
    std::lock_guard<std::mutex> lock(openMutex_);
    std::shared_ptr<Port> port;
    {
        std::lock_guard<std::mutex> portLock(portMutex_);
        port.swap(port_);
    }
    if (!port) return;
    port->interrupt();
    state_ = State::closed;
    yovapp::Logger::log(yovapp::level::info, "UART '%s': closed", device_.c_str());
}

// Closes `port` after a failure, unless it has been replaced already.
void UART::dropPort(const std::shared_ptr<Port>& port, const char* reason) {
    std::lock_guard<std::mutex> lock(openMutex_);
    {
        std::lock_guard<std::mutex> portLock(portMutex_);
        if (port_ != port) return;
        port_.reset();
    }
    port->interrupt();
    state_ = State::closed;
    yovapp::Logger::log(yovapp::level::error, "UART '%s': closed: %s", device_.c_str(), reason);
}

std::shared_ptr<UART::Port> UART::currentOrOpen() {
    std::shared_ptr<Port> port = current();
    if (port) return port;
    std::lock_guard<std::mutex> lock(openMutex_);
    return openLocked() ? current() : nullptr;
}

bool UART::reconfigure(int baud) {
    if (baud <= 0) {
        yovapp::Logger::log(yovapp::level::error, "UART '%s': invalid baud rate %d",
                            device_.c_str(), baud);
        return false;
    }
    std::lock_guard<std::mutex> lock(openMutex_);
    if (const std::shared_ptr<Port> port = current()) {
        std::string error;
        if (!configure(port->fd, baud, error)) {
            yovapp::Logger::log(yovapp::level::error, "UART '%s': cannot set baud rate: %s",
                                device_.c_str(), error.c_str());
            return false;
        }
    }
    baud_.store(baud);
    return true;
}

int UART::read(uint8_t* buffer, int size) {
    if (buffer == nullptr || size <= 0) return -1;
    const std::shared_ptr<Port> port = currentOrOpen();
    if (!port) return -1;
    const Clock::time_point deadline = Clock::now() + kReadWait;
    for (;;) {
        short revents = 0;
        switch (port->waitFor(POLLIN, deadline, revents)) {
            case Port::Wait::ready:
                break;
            case Port::Wait::timeout:
                return 0;
            case Port::Wait::closed:
                return -1;
            case Port::Wait::failed:
                dropPort(port, errorText(errno).c_str());
                return -1;
        }
        if (revents & POLLNVAL) {
            dropPort(port, "invalid descriptor");
            return -1;
        }
        // Read even on a hang-up: bytes that came before it are still delivered.
        const ssize_t n = ::read(port->fd, buffer, static_cast<size_t>(size));
        if (n > 0) return static_cast<int>(n);
        const int error = n == 0 ? 0 : errno;
        if (error == EINTR) continue;
        if ((error == EAGAIN || error == EWOULDBLOCK) && !(revents & (POLLHUP | POLLERR))) {
            continue;  // woken without data
        }
        if (n == 0) {
            dropPort(port, "end of file");
        } else {
            dropPort(port, error == EAGAIN ? "hang-up" : errorText(error).c_str());
        }
        return -1;
    }
}

int UART::write(const uint8_t* data, int length) {
    if (data == nullptr || length < 0) return -1;
    if (length == 0) return 0;
    std::lock_guard<std::mutex> lock(writeMutex_);
    const std::shared_ptr<Port> port = currentOrOpen();
    if (!port) return -1;
    const Clock::time_point deadline = Clock::now() + kWriteWait;
    int done = 0;
    bool hungUp = false;  // the last wait reported an error or hang-up
    while (done < length) {
        const ssize_t n = ::write(port->fd, data + done, static_cast<size_t>(length - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        const int error = n == 0 ? EAGAIN : errno;
        if (error == EINTR) continue;
        if ((error == EAGAIN || error == EWOULDBLOCK) && !hungUp) {
            short revents = 0;
            const Port::Wait wait = port->waitFor(POLLOUT, deadline, revents);
            if (wait == Port::Wait::ready) {
                hungUp = (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
                continue;
            }
            if (wait == Port::Wait::failed) dropPort(port, errorText(errno).c_str());
            break;  // out of time, or closed
        }
        dropPort(port, error == EAGAIN ? "hang-up" : errorText(error).c_str());
        break;
    }
    return done > 0 ? done : -1;
}
