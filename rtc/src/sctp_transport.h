#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "glib_loop.h"
#include "rtc/common.h"

struct socket;

// SCTP over DTLS (RFC 8261) for the data channels (RFC 8831), with usrsctp on AF_CONN: our
// SCTP packets go to the DTLS transport and its records come back to us.
//
// Every call into usrsctp happens on the GLib loop thread (usrsctp runs without threads of its
// own; the loop drives its timers), so the transport needs no lock around usrsctp: send()
// and resetStream() queue their work there.
namespace rtc::impl {

class SctpTransport : public std::enable_shared_from_this<SctpTransport> {
public:
    // What a message's PPID says (RFC 8831 section 8).
    enum class PayloadType { Control, String, Binary };

    struct Reliability {
        bool unordered = false;
        std::optional<uint32_t> maxRetransmits;  // SCTP_PR_SCTP_RTX (RFC 7496 section 4)
        std::optional<uint32_t> maxLifetimeMs;   // SCTP_PR_SCTP_TTL
    };

    // Called on the loop thread; they must not call stop().
    struct Callbacks {
        std::function<void()> onConnected;
        std::function<void()> onClosed;  // the association ended (lost, aborted, shut down)
        std::function<void(uint16_t stream, PayloadType type, binary data)> onMessage;
        std::function<void(uint16_t stream)> onStreamReset;  // the peer closed its side
    };
    using Sender = std::function<bool(const std::byte* data, size_t size)>;

    struct Settings {
        uint16_t localPort;
        uint16_t remotePort;
        size_t maxMessageSize;  // largest message we take, bytes; larger ones are dropped
    };

    static std::shared_ptr<SctpTransport> create(std::shared_ptr<GlibLoop> loop,
                                                 Settings settings, Sender lower,
                                                 Callbacks callbacks);
    SctpTransport(std::shared_ptr<GlibLoop> loop, Settings settings, Sender lower,
                  Callbacks callbacks);
    ~SctpTransport();
    SctpTransport(const SctpTransport&) = delete;
    SctpTransport& operator=(const SctpTransport&) = delete;

    // Loop thread: opens the socket and starts the association. Throws std::runtime_error
    // when usrsctp refuses.
    void start();
    // Loop thread: one SCTP packet that DTLS delivered.
    void incoming(const std::byte* data, size_t size);
    // Any thread: queues one message on the stream (an empty one goes as PPID 56 or 57 with
    // one zero byte, RFC 8831 section 6.6). False when it is refused: not connected, stopped,
    // or more than kMaxBufferedAmount bytes are waiting.
    bool send(uint16_t stream, PayloadType type, binary data, Reliability reliability);
    // Any thread: closes our side of the stream (RFC 8831 section 6.7).
    void resetStream(uint16_t stream);
    // Bytes queued and not yet taken by SCTP.
    size_t bufferedAmount() const { return buffered_.load(); }
    // Loop thread: aborts the association and closes the socket; no callback runs afterwards.
    void stop();

private:
    struct Outgoing {
        uint16_t stream;
        uint32_t ppid;
        binary data;
        Reliability reliability;
        size_t accounted;  // bytes counted in buffered_
    };

    friend struct SctpGlue;  // usrsctp's callbacks

    void configureSocket();
    void receiveData(const std::byte* data, size_t size, uint16_t stream, uint32_t ppid,
                     bool complete);
    void receiveNotification(const void* notification, size_t size);
    void flush();
    bool trySend(const Outgoing& message);
    void doResetStream(uint16_t stream);
    void closed();

    const std::shared_ptr<GlibLoop> loop_;
    const Settings settings_;
    const Sender lower_;
    const Callbacks callbacks_;
    const uintptr_t id_;  // our AF_CONN address, and the key of the transport registry

    std::atomic<bool> connected_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<size_t> buffered_{0};

    // Loop thread only:
    struct socket* socket_ = nullptr;
    GSource* timer_ = nullptr;
    bool closedReported_ = false;
    std::deque<Outgoing> queue_;
    std::map<uint16_t, binary> partial_;  // messages being reassembled, by stream
    std::map<uint16_t, bool> discarding_;  // streams whose message is over our limit
};

}  // namespace rtc::impl
