// The optional serial link to a CRSF port: a read thread that hands the bytes read to the
// byte callback, and a send thread that writes the newest RC channel frame at most every
// 10 ms while RC keeps coming, and heartbeats once none has come for 500 ms.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/crsf.h"
#include "common/uart.h"

class CRSFUart : public UART {
public:
    using DataCallback = std::function<void(unsigned char* data, int length)>;

    CRSFUart(const std::string& device, int baud);
    ~CRSFUart() override;  // joins both threads: the run flag must be clear

    void setOnDataCallback(DataCallback callback);  // before try_start
    void try_start();                               // read thread, then send thread, once
    void pushChannels(const crsf_channels_t_frame_s& frame);

private:
    void readLoop();
    void sendLoop();

    std::mutex mutex;  // the queue and the last push; held for each send pass
    std::thread readThread;
    std::thread sendThread;
    std::atomic<bool> started{false};
    DataCallback onData;
    float writePeriodMs = 10.0f;   // shortest time between two channel-frame writes
    float staleLimitMs = 500.0f;   // from this age of the last push on: heartbeats
    std::chrono::steady_clock::time_point lastPush{};  // the clock's zero: stale at start
    std::uint32_t queueLimit = 1;  // frames kept after each pass
    std::deque<crsf_channels_t_frame_s> frames;
};
