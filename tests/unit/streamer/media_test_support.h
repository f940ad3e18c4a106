// Helpers of the media-path tests: a temporary folder, a UDP sender on 127.0.0.1, RTP packet
// bytes, a scripted stream source, and a wait for a condition.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "streamer/stream_source.h"
#include "tests/unit/support/eventually.h"

namespace media_test {

using namespace std::chrono_literals;
using test_support::kWait;

// Polls cond every 2ms until it holds or timeout passes.
template <typename Cond>
bool eventually(Cond cond, std::chrono::milliseconds timeout = kWait) {
    return test_support::eventually(cond, timeout, 2ms);
}

// A folder under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/velcast-media-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) path = pattern;
    }
    ~TempDir() {
        if (DIR* dir = ::opendir(path.c_str())) {
            while (dirent* entry = ::readdir(dir)) {
                if (entry->d_name[0] != '.') std::remove((path + "/" + entry->d_name).c_str());
            }
            ::closedir(dir);
        }
        ::rmdir(path.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return path + "/" + name; }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(file(name), std::ios::binary | std::ios::trunc) << text;
    }
    void remove(const std::string& name) const { std::remove(file(name).c_str()); }

    std::string path;
};

inline std::vector<std::byte> bytes(const std::string& text) {
    std::vector<std::byte> out;
    for (char c : text) out.push_back(static_cast<std::byte>(c));
    return out;
}

// An RTP packet (RFC 3550 section 5.1): version 2, the payload type, sequence number,
// timestamp and SSRC, then the payload.
inline std::vector<std::byte> rtpPacket(uint32_t timestamp, uint32_t ssrc = 0xDEADBEEF,
                                        uint16_t seq = 7, const std::string& payload = "frame") {
    std::vector<std::byte> p(12);
    p[0] = std::byte{0x80};
    p[1] = std::byte{0x80 | 96};
    p[2] = std::byte{static_cast<uint8_t>(seq >> 8)};
    p[3] = std::byte{static_cast<uint8_t>(seq)};
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = std::byte{static_cast<uint8_t>(timestamp >> (24 - 8 * i))};
        p[8 + i] = std::byte{static_cast<uint8_t>(ssrc >> (24 - 8 * i))};
    }
    const auto body = bytes(payload);
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

// A UDP socket of the test that sends to 127.0.0.1.
class UdpSender {
public:
    UdpSender() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~UdpSender() { ::close(fd_); }
    UdpSender(const UdpSender&) = delete;
    UdpSender& operator=(const UdpSender&) = delete;

    void send(int port, const std::vector<std::byte>& data) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

private:
    int fd_;
};

// A port that was free a moment ago.
inline int freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    ::close(fd);
    return ntohs(local.sin_port);
}

inline constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

// A source whose n-th sample (counted from its last start) has times[n], or `later` past the
// list, and the bytes {n}. Counts its calls; safe to read from the test thread.
class ScriptedSource final : public StreamSource {
public:
    explicit ScriptedSource(std::vector<uint64_t> sampleTimes, uint64_t later = kNever)
        : times_(std::move(sampleTimes)), later_(later) {}

    void start() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++starts_;
        index_ = 0;
    }
    void stop() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stops_;
    }
    void readNextSample() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++reads_;
        ++index_;
    }
    uint64_t sampleTimeUs() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return index_ < times_.size() ? times_[index_] : later_;
    }
    uint64_t sampleDurationUs() override { return 0; }
    std::vector<std::byte> currentSample() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return {static_cast<std::byte>(index_)};
    }

    int starts() const { return get(starts_); }
    int stops() const { return get(stops_); }
    int reads() const { return get(reads_); }

private:
    int get(const int& value) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value;
    }

    mutable std::mutex mutex_;
    std::vector<uint64_t> times_;
    uint64_t later_;
    size_t index_ = 0;
    int starts_ = 0;
    int stops_ = 0;
    int reads_ = 0;
};

}  // namespace media_test
