#include "common/uart.h"

// termios2 to read back the speed the port was set to; not mixable with <termios.h>, so the
// pseudo-terminals come from posix_openpt (what openpty does inside) rather than <pty.h>.
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Records the log lines written while it exists, then puts the previous backend back.
class LogCapture : public yovapp::LoggerBackend {
public:
    LogCapture() {
        std::lock_guard<std::mutex> lock(yovapp::Logger::_mutex);
        previous_ = yovapp::Logger::_ilogger;
        yovapp::Logger::_ilogger = this;
    }
    ~LogCapture() override {
        std::lock_guard<std::mutex> lock(yovapp::Logger::_mutex);
        yovapp::Logger::_ilogger = previous_;
    }
    int log(yovapp::level, const char* text) noexcept override {
        lines_.emplace_back(text);
        return 0;
    }
    void flush() noexcept override {}

    // Lines that start with `prefix`.
    int count(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(yovapp::Logger::_mutex);
        int n = 0;
        for (const std::string& line : lines_) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

private:
    std::vector<std::string> lines_;  // written under Logger::_mutex
    yovapp::LoggerBackend* previous_ = nullptr;
};

// A pseudo-terminal: the test holds the master, the UART opens the slave by its path.
class Pty {
public:
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
            ::ptsname_r(master_, name, sizeof(name)) != 0) {
            ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
        }
        path_ = name;
    }
    ~Pty() { closeMaster(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& path() const { return path_; }
    int master() const { return master_; }
    void closeMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    std::string path_;
};

void writeAll(int fd, const Bytes& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        ASSERT_GT(n, 0) << std::strerror(errno);
        done += static_cast<size_t>(n);
    }
}

// Reads `size` bytes from a descriptor, waiting at most 5 s in all.
Bytes readFd(int fd, size_t size) {
    Bytes got;
    const Clock::time_point deadline = Clock::now() + 5s;
    while (got.size() < size && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        uint8_t buffer[512];
        const ssize_t n = ::read(fd, buffer, std::min(sizeof(buffer), size - got.size()));
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

// Reads `size` bytes through the UART, for at most about 5 s; stops at a failed read.
Bytes readUart(UART& uart, size_t size) {
    Bytes got;
    const Clock::time_point deadline = Clock::now() + 5s;
    while (got.size() < size && Clock::now() < deadline) {
        uint8_t buffer[512];
        const size_t want = std::min(sizeof(buffer), size - got.size());
        const int n = uart.read(buffer, static_cast<int>(want));
        if (n < 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

bool nothingToRead(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 200) == 0;
}

Bytes everyByteValue() {
    Bytes bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<uint8_t>(i));
    bytes.insert(bytes.end(), {'\r', '\n', 0x03, 0x11, 0x13, 0x1A, 0x7F, 0xFF, 0x00});
    return bytes;
}

termios2 settingsOf(const std::string& path) {
    termios2 tio{};
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::ioctl(fd, TCGETS2, &tio), 0) << std::strerror(errno);
    ::close(fd);
    return tio;
}

std::string tempDir() {
    char pattern[] = "/tmp/uart-test-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    EXPECT_NE(dir, nullptr);
    return dir ? dir : "/tmp";
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// socat joining two pseudo-terminals: the UART opens `tty`, the test `peer`. Stopping socat
// makes `tty` go away; starting it again brings a new terminal back at the same path.
class Socat {
public:
    explicit Socat(std::string dir) : dir_(std::move(dir)) {}
    ~Socat() {
        stop();
        ::unlink(tty().c_str());
        ::unlink(peer().c_str());
        ::rmdir(dir_.c_str());
    }
    Socat(const Socat&) = delete;
    Socat& operator=(const Socat&) = delete;

    static bool available() { return ::access("/usr/bin/socat", X_OK) == 0; }
    std::string tty() const { return dir_ + "/tty"; }
    std::string peer() const { return dir_ + "/peer"; }

    void start() {
        const std::string a = "pty,raw,echo=0,link=" + tty();
        const std::string b = "pty,raw,echo=0,link=" + peer();
        const char* argv[] = {"socat", a.c_str(), b.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = ::posix_spawn(&pid_, "/usr/bin/socat", &actions, nullptr,
                                     const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(rc, 0) << std::strerror(rc);
        const Clock::time_point deadline = Clock::now() + 5s;
        while (!(exists(tty()) && exists(peer())) && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(exists(tty()) && exists(peer())) << "socat made no terminals";
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    // Opens the peer end for the test.
    int openPeer() const {
        const int fd = ::open(peer().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        return fd;
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
};

}  // namespace

class UartRoundTrip : public ::testing::TestWithParam<int> {};

// Every byte value passes unchanged both ways (raw: no CR/NL mapping, no flow-control or
// signal bytes, no echo), at a standard rate and at a rate set through BOTHER.
TEST_P(UartRoundTrip, EveryByteBothWays) {
    const int baud = GetParam();
    Pty pty;
    UART uart(pty.path(), baud);
    EXPECT_FALSE(uart.isOpen());
    ASSERT_TRUE(uart.open());
    EXPECT_TRUE(uart.isOpen());

    const termios2 tio = settingsOf(pty.path());
    EXPECT_EQ(tio.c_ospeed, static_cast<speed_t>(baud));
    EXPECT_EQ(tio.c_cflag & CBAUD, baud == 115200 ? static_cast<tcflag_t>(B115200) : BOTHER);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);

    const Bytes data = everyByteValue();
    writeAll(pty.master(), data);
    EXPECT_EQ(readUart(uart, data.size()), data);
    EXPECT_TRUE(nothingToRead(pty.master()));  // no echo

    EXPECT_EQ(uart.write(data.data(), static_cast<int>(data.size())),
              static_cast<int>(data.size()));
    EXPECT_EQ(readFd(pty.master(), data.size()), data);
}

INSTANTIATE_TEST_SUITE_P(Rates, UartRoundTrip, ::testing::Values(115200, 416666));

TEST(UartTest, ReadTimesOutWithZero) {
    Pty pty;
    UART uart(pty.path(), 115200);
    ASSERT_TRUE(uart.open());
    uint8_t buffer[16];
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(uart.read(buffer, sizeof(buffer)), 0);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 5s);
    EXPECT_TRUE(uart.isOpen());
}

// The other end closing is a hang-up: a read under way returns -1 (not the timeout's 0), the
// port closes, and reads fail at once while the device is gone, logged once.
TEST(UartTest, HangUpClosesThePort) {
    LogCapture log;
    Pty pty;
    UART uart(pty.path(), 115200);
    ASSERT_TRUE(uart.open());
    auto reader = std::async(std::launch::async, [&uart] {
        uint8_t buffer[16];
        return uart.read(buffer, sizeof(buffer));
    });
    std::this_thread::sleep_for(100ms);
    pty.closeMaster();
    EXPECT_EQ(reader.get(), -1);
    EXPECT_FALSE(uart.isOpen());
    uint8_t buffer[16];
    for (int i = 0; i < 3; ++i) {
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(uart.read(buffer, sizeof(buffer)), -1);
        EXPECT_LT(Clock::now() - start, 900ms);  // no wait on a device that is not there
    }
    EXPECT_EQ(log.count("UART '" + pty.path() + "': closed: "), 1);
    EXPECT_EQ(log.count("UART '" + pty.path() + "': cannot open: "), 1);
}

// close() from another thread wakes a blocked read at once, which then reports -1.
TEST(UartTest, CloseWakesABlockedRead) {
    Pty pty;
    UART uart(pty.path(), 115200);
    ASSERT_TRUE(uart.open());
    auto reader = std::async(std::launch::async, [&uart] {
        uint8_t buffer[16];
        return uart.read(buffer, sizeof(buffer));
    });
    std::this_thread::sleep_for(100ms);
    uart.close();
    EXPECT_EQ(reader.get(), -1);
    EXPECT_FALSE(uart.isOpen());
    // The next transfer opens the port again.
    const Bytes data = {1, 2, 3};
    EXPECT_EQ(uart.write(data.data(), 3), 3);
    EXPECT_TRUE(uart.isOpen());
    EXPECT_EQ(readFd(pty.master(), 3), data);
}

// The device goes away and comes back at the same path: the port reopens by itself.
TEST(UartTest, ReopensWhenTheDeviceComesBack) {
    if (!Socat::available()) GTEST_SKIP() << "socat is not installed";
    LogCapture log;
    Socat socat(tempDir());
    socat.start();
    UART uart(socat.tty(), 921600);
    uint8_t buffer[64];
    EXPECT_EQ(uart.read(buffer, sizeof(buffer)), 0);  // opens, nothing there yet
    EXPECT_TRUE(uart.isOpen());
    int peer = socat.openPeer();
    writeAll(peer, {'a', 'b', 'c'});
    EXPECT_EQ(readUart(uart, 3), (Bytes{'a', 'b', 'c'}));
    ::close(peer);

    socat.stop();
    int result = 0;
    for (int i = 0; i < 5 && result >= 0; ++i) result = uart.read(buffer, sizeof(buffer));
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(uart.isOpen());
    EXPECT_EQ(uart.read(buffer, sizeof(buffer)), -1);  // gone: cannot open

    socat.start();
    peer = socat.openPeer();
    writeAll(peer, {'d', 'e'});
    EXPECT_EQ(readUart(uart, 2), (Bytes{'d', 'e'}));
    EXPECT_TRUE(uart.isOpen());
    const Bytes back = {'f', 'g', 'h'};
    EXPECT_EQ(uart.write(back.data(), 3), 3);
    EXPECT_EQ(readFd(peer, 3), back);
    ::close(peer);

    const std::string name = "UART '" + socat.tty() + "': ";
    EXPECT_EQ(log.count(name + "open"), 2);
    EXPECT_EQ(log.count(name + "closed: "), 1);
    EXPECT_LE(log.count(name + "cannot open: "), 1);
}

// Bytes written while the device is away are dropped, not delivered when it comes back.
TEST(UartTest, WriteWhileClosedIsDropped) {
    if (!Socat::available()) GTEST_SKIP() << "socat is not installed";
    Socat socat(tempDir());
    UART uart(socat.tty(), 115200);
    const Bytes lost = {'x', 'y'};
    EXPECT_EQ(uart.write(lost.data(), 2), -1);
    EXPECT_FALSE(uart.isOpen());

    socat.start();
    const int peer = socat.openPeer();
    const Bytes sent = {'o', 'k'};
    EXPECT_EQ(uart.write(sent.data(), 2), 2);
    EXPECT_EQ(readFd(peer, 2), sent);
    EXPECT_TRUE(nothingToRead(peer));
    ::close(peer);
}

// A reader and a writer on their own threads, on one port: both streams arrive whole.
TEST(UartTest, ReadAndWriteConcurrently) {
    Pty pty;
    UART uart(pty.path(), 115200);
    ASSERT_TRUE(uart.open());
    Bytes inbound(20000);
    Bytes outbound(20000);
    for (size_t i = 0; i < inbound.size(); ++i) {
        inbound[i] = static_cast<uint8_t>(i * 7);
        outbound[i] = static_cast<uint8_t>(i * 13);
    }
    auto reader = std::async(std::launch::async, [&] { return readUart(uart, inbound.size()); });
    auto writer = std::async(std::launch::async, [&] {
        int written = 0;
        for (size_t i = 0; i < outbound.size(); i += 100) {
            written += uart.write(outbound.data() + i, 100);
        }
        return written;
    });
    auto master =
        std::async(std::launch::async, [&] { return readFd(pty.master(), outbound.size()); });
    writeAll(pty.master(), inbound);
    EXPECT_EQ(reader.get(), inbound);
    EXPECT_EQ(writer.get(), static_cast<int>(outbound.size()));
    EXPECT_EQ(master.get(), outbound);
}

TEST(UartTest, RefusesWhatIsNotATerminalOrABaudRate) {
    LogCapture log;
    const std::string dir = tempDir();
    const std::string file = dir + "/plain";
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    UART notTerminal(file, 115200);
    EXPECT_FALSE(notTerminal.open());
    EXPECT_FALSE(notTerminal.open());
    uint8_t buffer[4] = {1, 2, 3, 4};
    EXPECT_EQ(notTerminal.read(buffer, 4), -1);
    EXPECT_EQ(notTerminal.write(buffer, 4), -1);
    EXPECT_EQ(log.count("UART '" + file + "': cannot open: "), 1);  // once, not per call

    Pty pty;
    UART noRate(pty.path(), 0);
    EXPECT_FALSE(noRate.open());
    EXPECT_FALSE(noRate.reconfigure(-9600));
    EXPECT_TRUE(noRate.reconfigure(416666));
    EXPECT_TRUE(noRate.open());
    EXPECT_EQ(settingsOf(pty.path()).c_ospeed, 416666u);
    EXPECT_TRUE(noRate.reconfigure(57600));  // applied at once while open
    EXPECT_EQ(settingsOf(pty.path()).c_ospeed, 57600u);
    EXPECT_EQ(noRate.baud(), 57600);

    EXPECT_EQ(noRate.read(nullptr, 4), -1);
    EXPECT_EQ(noRate.read(buffer, 0), -1);
    EXPECT_EQ(noRate.write(nullptr, 4), -1);
    EXPECT_EQ(noRate.write(buffer, 0), 0);
    EXPECT_TRUE(noRate.isOpen());
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());
}
