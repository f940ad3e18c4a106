#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "glib_loop.h"
#include "rtc/common.h"
#include "rtc/description.h"

// DTLS 1.2 over the ICE transport (RFC 6347, RFC 8842), with the process's certificate. The
// peer's certificate must match the fingerprint of its description, else the handshake fails.
namespace rtc::impl {

class DtlsTransport : public std::enable_shared_from_this<DtlsTransport> {
public:
    enum class Role { Client, Server };
    enum class State { New, Handshaking, Connected, Failed, Closed };

    // Called without the transport's lock, on the thread that fed the datagram (the GLib loop)
    // or, for a failed handshake, on the loop's timer; they must not call stop().
    struct Callbacks {
        std::function<void()> onConnected;
        std::function<void(std::string reason)> onFailed;
        std::function<void()> onClosed;  // the peer's close_notify
        std::function<void(const std::byte* data, size_t size)> onReceive;
    };
    // Sends one datagram below (ICE); false when it was not sent.
    using Sender = std::function<bool(const std::byte* data, size_t size)>;

    static std::shared_ptr<DtlsTransport> create(std::shared_ptr<GlibLoop> loop, Role role,
                                                 Description::Fingerprint remoteFingerprint,
                                                 Sender lower, Callbacks callbacks);
    ~DtlsTransport();

    // Begins the handshake (a client sends its ClientHello) and its retransmission timer.
    void start();
    // One datagram from below whose first byte is 20 to 63 (RFC 7983 section 7).
    void incoming(const std::byte* data, size_t size);
    // One record of application data (an SCTP packet); false unless connected.
    bool send(const std::byte* data, size_t size);
    // Sends close_notify when connected and frees the session; no callback runs afterwards,
    // except one that is running.
    void stop();

    State state() const;
    Role role() const { return role_; }
    // The DTLS-SRTP profile that the handshake chose (RFC 5764 section 4.1.2), if any.
    std::optional<std::string> srtpProfile() const;
    // Keying material for SRTP (RFC 5764 section 4.2); false unless connected.
    bool exportSrtpKeyingMaterial(unsigned char* out, size_t size) const;

    DtlsTransport(std::shared_ptr<GlibLoop> loop, Role role,
                  Description::Fingerprint remoteFingerprint, Sender lower, Callbacks callbacks);

private:
    struct Events;
    static int verifyCertificate(X509_STORE_CTX* store, void* arg);
    static int bioWrite(BIO* bio, const char* data, int size);
    bool onTimer();
    void handshakeStep(Events& events);
    void readRecords(Events& events);
    void fail(Events& events, std::string reason);
    void dispatch(Events& events);

    const std::shared_ptr<GlibLoop> loop_;
    const Role role_;
    const Description::Fingerprint remoteFingerprint_;
    const Sender lower_;
    const Callbacks callbacks_;

    mutable std::mutex mutex_;  // guards the members below; never held around a callback
    SSL* ssl_ = nullptr;
    BIO* input_ = nullptr;  // owned by ssl_
    State state_ = State::New;
    bool fingerprintMismatch_ = false;
    GSource* timer_ = nullptr;
    std::chrono::steady_clock::time_point deadline_;
    // A server answers a ClientHello that arrives before ICE has selected its pair; what it
    // could not send then goes out when start() is called, not a retransmission timeout later.
    bool started_ = false;
    std::vector<binary> unsent_;
};

}  // namespace rtc::impl
