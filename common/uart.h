// A serial port: a terminal device in raw 8N1 mode at a given baud rate. Standard rates go
// through the usual speed codes, any other positive rate (CRSF's 416666) through termios2's
// BOTHER. Pseudo-terminals work like serial ports.
//
// The port manages its own descriptor: read() and write() open the device when it is closed,
// and an end of file, EIO, ENXIO, EBADF or a hang-up (the device went away: a USB adapter
// unplugged, the other end of a pseudo-terminal closed) closes it, so the next call opens the
// device again once it is back. Failures are logged once per change of state:
// "UART '%s': cannot open: %s" when opening starts failing, "UART '%s': open" when it
// succeeds, "UART '%s': closed: %s" when the device goes away.
//
// Threads: one thread may read while another writes; open, close and reconfigure may come
// from any thread. A descriptor stays open while a transfer still uses it, so its number is
// never reused under a blocked reader; close() wakes a blocked read or write at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class UART {
public:
    UART(std::string device, int baud);
    UART(const UART&) = delete;
    UART& operator=(const UART&) = delete;

    // Opens and configures the device unless it is open. True when the port is open after.
    virtual bool open();
    // Closes the port (a later read or write opens it again) and wakes a blocked transfer.
    virtual void close();
    // Sets a new baud rate, applied at once when open. False (rate kept) for a rate that is
    // not positive or that the device refuses.
    virtual bool reconfigure(int baud);
    virtual bool isOpen() const;
    // Reads up to `size` bytes, waiting at most about 1000 ms for the first. The byte count,
    // 0 when nothing arrived in time, -1 when the port is closed and cannot be opened, went
    // away (it is then closed) or the arguments are bad.
    virtual int read(uint8_t* buffer, int size);
    // Writes all `length` bytes (opening the port first if it is closed), waiting at most
    // about 1000 ms in all for the device to take them. The byte count written (less when
    // the time ran out or the device went away part way), 0 for `length` 0, -1 when nothing
    // was written: port closed and cannot be opened, device gone, no room in time, bad
    // arguments. Nothing is kept for later: bytes not written are dropped. Writes of
    // different threads are not interleaved.
    virtual int write(const uint8_t* data, int length);
    virtual ~UART();

    const std::string& device() const { return device_; }
    int baud() const;

private:
    struct Port;
    enum class State { closed, failing, open };

    std::shared_ptr<Port> current() const;
    std::shared_ptr<Port> currentOrOpen();
    bool openLocked();
    void dropPort(const std::shared_ptr<Port>& port, const char* reason);
    void reportOpenFailure(const char* reason);

    const std::string device_;
    std::atomic<int> baud_;  // changed under openMutex_
    State state_;            // last state logged, guarded by openMutex_
    std::mutex openMutex_;   // serialises open, close, reconfigure and drops
    std::mutex writeMutex_;
    mutable std::mutex portMutex_;  // guards port_ only, held for a pointer copy
    std::shared_ptr<Port> port_;
};
