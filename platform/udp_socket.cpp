// POSIX UDP sockets. A transfer holds fdMutex_ shared for the whole system call; close shuts
// the socket down first (which wakes a blocked receiver) and releases the descriptor only
// once it holds fdMutex_ exclusively, so a descriptor number is never reused under a caller.
#include "common/udp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "common/defaults.h"
#include "common/logger.h"

namespace {

constexpr int kMaxPort = 65535;

std::string endpointName(const char* kind, const std::string& host, int port) {
    return std::string(kind) + " " + (host.empty() ? "0.0.0.0" : host) + ":" + std::to_string(port);
}

// Makes one system call, retried on EINTR. A connected socket reports an ICMP port
// unreachable for an earlier datagram as ECONNREFUSED on its next call, which consumes the
// error; that call is made once more so that it does what it was asked.
template <typename Call>
int transfer(Call&& call) {
    ssize_t n = 0;
    for (int refused = 0; refused < 2; ++refused) {
        do {
            n = call();
        } while (n < 0 && errno == EINTR);
        if (n >= 0 || errno != ECONNREFUSED) break;
    }
    return n < 0 ? -1 : static_cast<int>(n);
}

// Fills `address` with `host` (a name or a dotted quad; "" is any address) and `port`. The
// reason when that fails, nullptr on success.
const char* resolveIpv4(const std::string& host, int port, int minPort, sockaddr_in& address) {
    if (port < minPort || port > kMaxPort) return "port out of range";
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (host.empty()) {
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) return rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return nullptr;
}

const sockaddr* asSockaddr(const sockaddr_in& address) {
    return reinterpret_cast<const sockaddr*>(&address);
}

}  // namespace

// --- Socket ---------------------------------------------------------------------------------

Socket::Socket(std::string name) : name_(std::move(name)) {}

Socket::~Socket() { Socket::close(); }

bool Socket::isOpen() const { return fd_.load() >= 0; }

int Socket::openWith(int domain, int protocol, const std::function<int(int fd)>& setup) {
    std::lock_guard<std::mutex> state(stateMutex_);
    if (fd_.load() >= 0) {
        logError("open", "already open");
        return -1;
    }
    if (domain != AF_INET) {
        logError("open", "only domain 2 (AF_INET) is supported");
        return -1;
    }
    const int fd = ::socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        logError("socket");
        return -1;
    }
    if (setup(fd) != 0) {
        ::close(fd);
        return -1;
    }
    fd_.store(fd);
    return 0;
}

void Socket::close() {
    std::lock_guard<std::mutex> state(stateMutex_);
    const int fd = fd_.exchange(-1);  // calls from now on find the socket closed
    if (fd < 0) return;
    // Wakes a receiver blocked on fd. On an unbound or unconnected socket Linux answers
    // ENOTCONN but still marks the socket shut and wakes its waiters, so the result is moot.
    ::shutdown(fd, SHUT_RDWR);
    std::unique_lock<std::shared_mutex> drain(fdMutex_);  // no call is inside fd any more
    ::close(fd);
}

int Socket::setTimeout(int option, const char* what, int milliseconds) {
    if (milliseconds < 0) {
        logError(what, "negative timeout");
        return -1;
    }
    timeval tv{};
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    bool open = false;
    const int rc = withFd([&](int fd) {
        open = true;
        return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
    });
    if (rc == 0) return 0;
    if (open) {
        logError(what);
    } else {
        logError(what, "socket is not open");
    }
    return -1;
}

int Socket::setRecvTimeout(int milliseconds) {
    return setTimeout(SO_RCVTIMEO, "setsockopt SO_RCVTIMEO", milliseconds);
}

int Socket::setSendTimeout(int milliseconds) {
    return setTimeout(SO_SNDTIMEO, "setsockopt SO_SNDTIMEO", milliseconds);
}

int Socket::recv(void* buffer, unsigned size) {
    return withFd([&](int fd) { return transfer([&] { return ::recv(fd, buffer, size, 0); }); });
}

int Socket::recvFrom(void* buffer, unsigned size, sockaddr_in& sender) {
    sockaddr_in from{};
    const int n = withFd([&](int fd) {
        return transfer([&] {
            socklen_t length = sizeof from;
            return ::recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &length);
        });
    });
    if (n > 0) sender = from;
    return n;
}

int Socket::waitReadable(int64_t timeoutMicros) {
    const int64_t micros = timeoutMicros < 0 ? 0 : timeoutMicros;
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(micros / 1000000);
    timeout.tv_nsec = static_cast<long>(micros % 1000000) * 1000;
    return withFd([&timeout](int fd) {
        pollfd entry{};
        entry.fd = fd;
        entry.events = POLLIN;
        // ppoll, not poll: a timeout of whole milliseconds would round the wait up to 1 ms.
        const int rc = ::ppoll(&entry, 1, &timeout, nullptr);
        if (rc < 0) return errno == EINTR ? 0 : -1;
        return rc == 0 ? 0 : 1;
    });
}

int Socket::sendTo(const void* data, unsigned length, const sockaddr_in& target) {
    return withFd([&](int fd) {
        return transfer([&] {
            return ::sendto(fd, data, length, MSG_NOSIGNAL, asSockaddr(target), sizeof target);
        });
    });
}

int Socket::port() const {
    return withFd([](int fd) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
        return static_cast<int>(ntohs(local.sin_port));
    });
}

int Socket::setReceiveBuffer(int bytes) {
    return withFd([bytes](int fd) {
        // SO_RCVBUFFORCE passes net.core.rmem_max with CAP_NET_ADMIN; SO_RCVBUF stops there.
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        }
        int granted = 0;
        socklen_t length = sizeof granted;
        if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0) return -1;
        return granted;
    });
}

void Socket::logError(const char* what) const {
    const int err = errno;
    logError(what, std::strerror(err));
}

void Socket::logError(const char* what, const char* reason) const {
    yovapp::Logger::log(yovapp::level::error, "%s: %s: %s", name_.c_str(), what, reason);
}

// --- ClientUdp ------------------------------------------------------------------------------

ClientUdp::ClientUdp(std::string host, int port)
    : Socket(endpointName("udp client", host, port)), host_(std::move(host)), peerPort_(port) {}

int ClientUdp::open(int domain, int protocol) {
    return openWith(domain, protocol, [this](int fd) {
        sockaddr_in peer{};
        if (const char* reason = resolveIpv4(host_, peerPort_, 1, peer)) {
            logError(("resolve '" + host_ + "'").c_str(), reason);
            return -1;
        }
        if (::connect(fd, asSockaddr(peer), sizeof peer) != 0) {
            logError("connect");
            return -1;
        }
        return 0;
    });
}

int ClientUdp::send(const void* data, unsigned length) {
    return withFd(
        [&](int fd) { return transfer([&] { return ::send(fd, data, length, MSG_NOSIGNAL); }); });
}

// --- ServerUdp ------------------------------------------------------------------------------

ServerUdp::ServerUdp(int port) : ServerUdp(yovapp::Defaults::bind_address_for_port(port), port) {}

ServerUdp::ServerUdp(std::string bindAddress, int port)
    : Socket(endpointName("udp server", bindAddress, port)),
      bindAddress_(std::move(bindAddress)),
      port_(port) {}

int ServerUdp::open(int domain, int protocol) {
    return openWith(domain, protocol, [this](int fd) {
        sockaddr_in local{};
        if (const char* reason = resolveIpv4(bindAddress_, port_, 0, local)) {
            logError(("resolve '" + bindAddress_ + "'").c_str(), reason);
            return -1;
        }
        // No SO_REUSEADDR: a second program on the same port must fail here rather than
        // silently take the port's datagrams over.
        if (::bind(fd, asSockaddr(local), sizeof local) != 0) {
            logError("bind");
            return -1;
        }
        std::lock_guard<std::mutex> lock(peerMutex_);
        havePeer_ = false;  // a new socket answers no one until it hears from someone
        return 0;
    });
}

int ServerUdp::recv(void* buffer, unsigned size) {
    sockaddr_in sender{};
    const int n = recvFrom(buffer, size, sender);
    if (n > 0) {
        std::lock_guard<std::mutex> lock(peerMutex_);
        peer_ = sender;
        havePeer_ = true;
    }
    return n;
}

int ServerUdp::send(const void* data, unsigned length) {
    sockaddr_in peer{};
    {
        std::lock_guard<std::mutex> lock(peerMutex_);
        if (!havePeer_) return -1;
        peer = peer_;
    }
    return sendTo(data, length, peer);
}

int ServerUdp::port() const {
    const int local = Socket::port();
    return local >= 0 ? local : port_;
}
