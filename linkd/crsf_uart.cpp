#include "linkd/crsf_uart.h"

#include <cmath>
#include <cstring>

#include "common/globals.h"
#include "common/logger.h"

using yovapp::level;
using yovapp::Logger;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kReadSize = 64;

float millisecondsSince(Clock::time_point then, Clock::time_point now) {
    return static_cast<float>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count());
}

}  // namespace

CRSFUart::CRSFUart(const std::string& device, int baud) : UART(device, baud) {}

CRSFUart::~CRSFUart() {
    if (readThread.joinable()) readThread.join();
    if (sendThread.joinable()) sendThread.join();
}

void CRSFUart::setOnDataCallback(DataCallback callback) { onData = std::move(callback); }

void CRSFUart::try_start() {
    if (started.load()) return;
    readThread = std::thread(&CRSFUart::readLoop, this);
    sendThread = std::thread(&CRSFUart::sendLoop, this);
    started.store(true);
}

void CRSFUart::pushChannels(const crsf_channels_t_frame_s& frame) {
    std::lock_guard<std::mutex> lock(mutex);
    frames.push_back(frame);
    lastPush = Clock::now();
}

void CRSFUart::readLoop() {
    std::uint8_t buffer[kReadSize] = {};
    while (yovapp::Globals::m_threads_started.load()) {
        const int n = read(buffer, kReadSize);
        if (n < 1) {
            Logger::log(level::error, "CRSFUart Read error");
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        if (onData) onData(buffer, n);
    }
}

void CRSFUart::sendLoop() {
    Clock::time_point lastWrite = Clock::now();
    const std::uint8_t address =
        CrsfSettings::modeToCrsfAddr(yovapp::Globals::m_parameters.crsfMode());
    const auto wakeUp = std::chrono::milliseconds(std::lroundf(writePeriodMs) / 4);
    while (yovapp::Globals::m_threads_started.load()) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            const Clock::time_point now = Clock::now();
            const float pushAge = millisecondsSince(lastPush, now);
            const float writeAge = millisecondsSince(lastWrite, now);
            if (!frames.empty() && writeAge >= writePeriodMs && pushAge < staleLimitMs) {
                if (isOpen()) {
                    write(reinterpret_cast<const std::uint8_t*>(&frames.front()),
                          sizeof(crsf_channels_t_frame_s));
                }
                lastWrite = now;
            }
            if (pushAge >= staleLimitMs) {
                crsf_heartbeat_t_frame_s heartbeat;
                std::memset(&heartbeat, 0, sizeof heartbeat);
                make_crsf_heartbeat(&heartbeat, address);
                if (isOpen()) {
                    write(reinterpret_cast<const std::uint8_t*>(&heartbeat), sizeof heartbeat);
                }
            }
            while (frames.size() > queueLimit) frames.pop_front();
        }
        if (wakeUp.count() > 0) std::this_thread::sleep_for(wakeUp);
    }
}
