#include "linkd/mavlink_uart.h"

#include <chrono>
#include <exception>

#include "common/globals.h"
#include "common/logger.h"
#include "linkd/mavlink_frame.h"
#include "linkd/timed_counters.h"

using yovapp::level;
using yovapp::Logger;

namespace {
constexpr int kReadSize = 560;
}

MavlinkUart::MavlinkUart(const std::string& device, int baud) : UART(device, baud) {}

MavlinkUart::~MavlinkUart() {
    if (receiveThread.joinable()) receiveThread.join();
}

void MavlinkUart::setOnDataCallback(DataCallback callback) { onData = std::move(callback); }

void MavlinkUart::try_start() {
    if (started.load()) return;
    receiveThread = std::thread(&MavlinkUart::RecvFromFC, this);
    started.store(true);
}

void MavlinkUart::RecvFromFC() {
    Logger::log(level::debug, "RecvFromFC started");
    try {
        std::uint8_t buffer[kReadSize] = {};
        while (yovapp::Globals::m_threads_started.load()) {
            const int n = read(buffer, kReadSize);
            if (n < 1) {
                Logger::log(level::error, "MavlinkUart Read error");
                std::this_thread::sleep_for(std::chrono::seconds(1));
                continue;
            }
            if (onData) onData(buffer, n);
        }
        started.store(false);
        if (!isOpen()) Logger::log(level::error, "Closed UART");
    } catch (const std::exception& e) {
        Logger::log(level::error, "FC connection error: %s", e.what());
    }
    Logger::log(level::debug, "RecvFromFC stopped");
}

void MavlinkUart::SendToFC(const mavlink_message_t& message) {
    std::lock_guard<std::mutex> lock(sendMutex);
    if (!isOpen()) return;
    static TimedCounter& counter = timedCounter("SendToFC");
    countEvent(counter);
    const std::uint16_t length = mavlink_frame_as_received(sendFrame, &message);
    (void)write(sendFrame, length);
}
