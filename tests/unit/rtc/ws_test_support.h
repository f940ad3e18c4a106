#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rtc/websocket.h"

// Helpers of the WebSocket tests: the python peers as subprocesses, a log of callback events,
// and certificates made with the openssl command.
namespace rtc_test {

using namespace std::chrono_literals;
inline constexpr auto kWait = 10s;  // upper bound for anything that should happen

// Lines that arrive over time; waitFor takes the first line not taken yet with the prefix.
class LineLog {
  public:
    void add(std::string line);
    std::optional<std::string> waitFor(const std::string& prefix,
                                       std::chrono::milliseconds timeout = kWait);
    size_t count(const std::string& prefix) const;
    std::vector<std::string> all() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::vector<bool> taken_;
};

// A python peer from tests/unit/rtc/peers: its standard output lines, its standard input.
class PeerProcess {
  public:
    PeerProcess(const std::string& script, const std::vector<std::string>& args);
    ~PeerProcess();  // SIGKILL if still running
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    LineLog& out() { return out_; }
    void sendLine(const std::string& line);
    void kill9();
    // The port of a "LISTEN <port>" line (servers), 0 when none came.
    uint16_t waitListening();

  private:
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    std::thread reader_;
    LineLog out_;
};

// Records the callbacks of one WebSocket as lines: "open", "error <text>", "closed",
// "text <text>", "binary <hex>".
std::shared_ptr<LineLog> attachLog(rtc::WebSocket& ws);

std::string toHex(const rtc::binary& data);
rtc::binary bytes(std::initializer_list<int> values);

// A fresh temporary folder, removed with its files at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Certificates made with the openssl command line in dir: a test CA, and leaf certificates
// for given subjectAltName entries, signed by that CA or self-signed.
class TestPki {
  public:
    explicit TestPki(const TempDir& dir);
    std::string caFile() const { return dir_.file("ca.pem"); }
    // Writes <name>.pem and <name>.key; san e.g. "DNS:localhost,IP:127.0.0.1".
    void makeCertificate(const std::string& name, const std::string& san, bool selfSigned = false,
                         const std::string& keyPassword = "");
    std::string certFile(const std::string& name) const { return dir_.file(name + ".pem"); }
    std::string keyFile(const std::string& name) const { return dir_.file(name + ".key"); }

  private:
    const TempDir& dir_;
};

// A listening TCP socket on 127.0.0.1 that never accepts: connections complete in the kernel
// and then hear nothing.
class BlackHole {
  public:
    BlackHole();
    ~BlackHole();
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (bound once, then closed).
uint16_t unusedPort();

// Connects a raw TCP socket to 127.0.0.1:port; -1 on failure.
int connectRaw(uint16_t port);
// Waits until the peer closes fd (EOF or reset), up to timeout; true if it did.
bool waitPeerClosed(int fd, std::chrono::milliseconds timeout);

// Polls cond every 10 ms until true or timeout.
template <typename Cond>
bool eventually(Cond cond, std::chrono::milliseconds timeout = kWait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace rtc_test
