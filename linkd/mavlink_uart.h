// The serial link to the flight controller's MAVLink port: a receive thread that hands every
// chunk read to the byte callback, and SendToFC, which writes one message as received.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/mavlink.h"
#include "common/uart.h"

class MavlinkUart : public UART {
public:
    using DataCallback = std::function<void(unsigned char* data, int length)>;

    MavlinkUart(const std::string& device, int baud);
    ~MavlinkUart() override;  // joins the receive thread: the run flag must be clear

    void setOnDataCallback(DataCallback callback);  // before try_start
    void try_start();                               // starts the receive thread once
    // Writes the message as it was received; dropped while the port is closed.
    void SendToFC(const mavlink_message_t& message);

private:
    void RecvFromFC();

    std::mutex sendMutex;
    std::thread receiveThread;
    std::atomic<bool> started{false};
    DataCallback onData;
    std::uint8_t sendFrame[280];  // the largest MAVLink frame; used under sendMutex
};
