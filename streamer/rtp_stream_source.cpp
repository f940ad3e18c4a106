#include "streamer/rtp_stream_source.h"

#include <array>
#include <chrono>
#include <thread>
#include <utility>

#include "common/logger.h"
#include "rtc/rtp.h"

using yovapp::level;
using yovapp::Logger;

namespace {
constexpr int kAfInet = 2;
constexpr int kUdp = 17;
constexpr auto kErrorPause = std::chrono::milliseconds(10);
}  // namespace

RtpStreamSource::RtpStreamSource(std::string, int port, uint32_t clockRate)
    : socket(std::make_unique<ServerUdp>(port)), clock(clockRate) {}

RtpStreamSource::~RtpStreamSource() { socket->close(); }

void RtpStreamSource::start() {
    startMicros = nowMicros();
    clock.reset();
    packetTime = 0;
    interrupted = false;
    socket->open(kAfInet, kUdp);  // a failure shows in the reads
    // A key frame is a burst of datagrams that arrives while the pump is still sending the
    // previous one to every viewer; the default buffer (about 200 KiB) overflows at 50.
    socket->setReceiveBuffer(kReceiveBuffer);
}

void RtpStreamSource::stop() { socket->close(); }

void RtpStreamSource::interrupt() {
    interrupted = true;
    socket->close();  // wakes a receive blocked on the socket
}

void RtpStreamSource::readNextSample() {
    std::array<std::byte, kMaxDatagram> buffer;
    while (true) {
        const int n = socket->recv(buffer.data(), kMaxDatagram);
        if (n < 1) {
            failedReceive(n);
            return;
        }
        if (acceptDatagram(buffer.data(), static_cast<size_t>(n), nowMicros() - startMicros)) {
            return;
        }
    }
}

bool RtpStreamSource::readNextSampleUntil(int64_t deadlineMicros) {
    std::array<std::byte, kMaxDatagram> buffer;
    while (true) {
        const int64_t now = nowMicros();
        const int ready = socket->waitReadable(deadlineMicros > now ? deadlineMicros - now : 0);
        if (ready == 0) {
            if (nowMicros() >= deadlineMicros) return false;
            continue;  // a signal came first
        }
        const int n = ready < 0 ? -1 : socket->recv(buffer.data(), kMaxDatagram);
        if (n < 1) {
            failedReceive(n);
            return true;
        }
        if (acceptDatagram(buffer.data(), static_cast<size_t>(n), nowMicros() - startMicros)) {
            return true;
        }
    }
}

void RtpStreamSource::failedReceive(int result) {
    if (interrupted) return;
    Logger::log(level::error, "recv from %s:%u with error: %i", "0.0.0.0",
                static_cast<unsigned>(socket->port()), result);
    std::this_thread::sleep_for(kErrorPause);  // goes on after a signal
}

bool RtpStreamSource::acceptDatagram(const std::byte* data, size_t size, int64_t arrivalUs) {
    if (size < rtc::RtpHeader::kFixedSize) {
        Logger::log(level::warning, "RTP packet too short: %d bytes", static_cast<int>(size));
        return false;
    }
    packet.assign(data, data + size);  // keeps its capacity from datagram to datagram
    auto* header = reinterpret_cast<rtc::RtpHeader*>(packet.data());
    header->setSsrc(kSsrc);
    const uint64_t time = clock.sampleTime(header->timestamp(), arrivalUs);
    packetDuration = time - packetTime;  // unsigned
    packetTime = time;
    return true;
}

uint64_t RtpStreamSource::sampleTimeUs() { return packetTime; }

uint64_t RtpStreamSource::sampleDurationUs() { return packetDuration; }

std::vector<std::byte> RtpStreamSource::currentSample() { return packet; }

int RtpStreamSource::port() const { return socket->port(); }
