// Helpers of the link daemon's unit tests: a ground server on 127.0.0.1 that collects the
// daemon's datagrams, a log capture, and the expected MAVLink 2 frame of a payload.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/logger.h"
#include "common/mavlink.h"
#include "common/udp_socket.h"

namespace linkd_test {

using Bytes = std::vector<std::uint8_t>;

// A UDP socket on 127.0.0.1 and an ephemeral port, standing for the ground server.
class GroundServer {
public:
    GroundServer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int bufferBytes = 4 << 20;  // the kernel caps it at net.core.rmem_max
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~GroundServer() { ::close(fd_); }
    GroundServer(const GroundServer&) = delete;
    GroundServer& operator=(const GroundServer&) = delete;

    int port() const { return port_; }

    // The next datagram, or an empty one when none comes within `timeout`.
    Bytes receive(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        Bytes buffer(2048);
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return buffer;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A ClientUdp to `server`, opened.
inline std::shared_ptr<ClientUdp> openClientTo(const GroundServer& server) {
    auto socket = std::make_shared<ClientUdp>("127.0.0.1", server.port());
    socket->open(2, 0);
    return socket;
}

// Collects the log lines while it lives (installed as the logging backend).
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
    int log(yovapp::level lvl, const char* text) noexcept override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(lvl, text);
        return 0;
    }
    void flush() noexcept override {}

    std::vector<std::pair<yovapp::level, std::string>> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // How many lines equal `text` at `lvl`.
    int count(yovapp::level lvl, const std::string& text) const {
        int n = 0;
        for (const auto& [l, t] : lines()) n += (l == lvl && t == text) ? 1 : 0;
        return n;
    }

private:
    yovapp::LoggerBackend* previous_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<std::pair<yovapp::level, std::string>> lines_;
};

inline Bytes littleEndian(std::uint64_t value, std::size_t size) {
    Bytes out;
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return out;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Trailing zero bytes removed, at least one byte kept (MAVLink 2 payload trimming).
inline Bytes trimmed(Bytes payload) {
    while (payload.size() > 1 && payload.back() == 0) payload.pop_back();
    return payload;
}

// The daemon's frame layout: 0xFD, L, flags 0 0, sequence, system 1, component 191, the id
// low byte first, the trimmed payload, then the MAVLink checksum computed here with the
// library's crc_accumulate over bytes 1 to 9, the payload and crc_extra.
inline Bytes expectedFrame(std::uint8_t sequence, std::uint32_t msgid, const Bytes& payload,
                           std::uint8_t crcExtra) {
    const Bytes body = trimmed(payload);
    Bytes frame = {0xFD, static_cast<std::uint8_t>(body.size()), 0, 0, sequence, 1, 191};
    frame = frame + littleEndian(msgid, 3) + body;
    std::uint16_t crc = 0;
    crc_init(&crc);
    for (std::size_t i = 1; i < frame.size(); ++i) crc_accumulate(frame[i], &crc);
    crc_accumulate(crcExtra, &crc);
    return frame + littleEndian(crc, 2);
}

inline Bytes hexBytes(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string toHex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

}  // namespace linkd_test
