// UDP sockets on POSIX. Results follow the common library's convention: 0 for success from
// open and the setters, byte counts from the transfers (below 1: nothing sent or received).
// Safe for one thread receiving while others send or close the same socket.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

class Socket {
public:
    explicit Socket(std::string name);
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Creates the socket: `domain` 2 is AF_INET, `protocol` 0 or 17 (IPPROTO_UDP); always a
    // datagram socket. 0 on success, -1 (with a log line) on failure or when already open.
    virtual int open(int domain, int protocol) = 0;
    // Wakes a thread blocked in a receive and closes the socket; a closed socket may be
    // opened again.
    virtual void close();
    bool isOpen() const;

    // Timeouts in milliseconds (0: no limit) of the open socket; a reopened socket has none
    // until they are set again. 0 on success.
    int setRecvTimeout(int milliseconds);
    int setSendTimeout(int milliseconds);

    virtual int send(const void* data, unsigned length) = 0;
    virtual int recv(void* buffer, unsigned size);
    int recvFrom(void* buffer, unsigned size, sockaddr_in& sender);
    int sendTo(const void* data, unsigned length, const sockaddr_in& target);
    // Waits up to timeoutMicros (0: just looks) until a receive would not block: 1 when a
    // datagram or an error is pending or the socket was shut down by close(), 0 when the time
    // ran out or a signal came, -1 when the socket is closed or poll fails.
    int waitReadable(int64_t timeoutMicros);

    // The local port once open (the configured one for servers before that).
    virtual int port() const;
    // Asks for a kernel receive buffer of `bytes` (beyond the system's limit when the process
    // may); the size granted, or -1 when the socket is closed.
    int setReceiveBuffer(int bytes);
    const std::string& name() const { return name_; }

protected:
    // Runs `fn(fd)` with the descriptor held against a concurrent close; -1 when closed.
    template <typename Fn>
    int withFd(Fn&& fn) const {
        std::shared_lock<std::shared_mutex> lock(fdMutex_);
        const int fd = fd_.load();
        return fd < 0 ? -1 : fn(fd);
    }
    // Creates an AF_INET datagram socket, hands it to `setup` (bind or connect; 0 for success,
    // having logged its own failure otherwise) and keeps it when that succeeds. 0 on success,
    // -1 when already open or on a failure (logged; the new descriptor is closed).
    int openWith(int domain, int protocol, const std::function<int(int fd)>& setup);
    void logError(const char* what) const;  // "<name>: <what>: <strerror(errno)>"
    void logError(const char* what, const char* reason) const;  // "<name>: <what>: <reason>"

private:
    int setTimeout(int option, const char* what, int milliseconds);

    std::string name_;
    std::atomic<int> fd_{-1};
    mutable std::shared_mutex fdMutex_;  // shared: inside a call on fd_; exclusive: ::close
    std::mutex stateMutex_;              // serialises open and close
};

// A client of one peer: the socket is connected, so only that peer's datagrams arrive.
class ClientUdp : public Socket {
public:
    ClientUdp(std::string host, int port);
    int open(int domain, int protocol) override;  // resolves the host (IPv4) and connects
    int send(const void* data, unsigned length) override;
    int port() const override { return peerPort_; }

private:
    std::string host_;
    int peerPort_;
};

// A server on a local port, bound to the address that the parameter file gives for that
// port (yovapp::Defaults::bind_address_for_port). `send` answers the sender of the last
// datagram received; before the first one it sends nothing and returns -1.
class ServerUdp : public Socket {
public:
    explicit ServerUdp(int port);
    ServerUdp(std::string bindAddress, int port);
    int open(int domain, int protocol) override;
    int recv(void* buffer, unsigned size) override;
    int send(const void* data, unsigned length) override;
    int port() const override;

private:
    std::string bindAddress_;
    int port_;
    std::mutex peerMutex_;
    bool havePeer_ = false;
    sockaddr_in peer_{};
};
