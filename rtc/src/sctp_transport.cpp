#include "sctp_transport.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "dcep.h"
#include "logging.h"
#include "peer_constants.h"

namespace rtc::impl {
namespace {

// PPIDs (RFC 8831 section 8)
constexpr uint32_t kPpidString = 51;
constexpr uint32_t kPpidStringPartial = 52;  // deprecated
constexpr uint32_t kPpidBinary = 53;
constexpr uint32_t kPpidBinaryPartial = 54;  // deprecated
constexpr uint32_t kPpidStringEmpty = 56;
constexpr uint32_t kPpidBinaryEmpty = 57;

constexpr auto kTimerTick = std::chrono::milliseconds(10);  // usrsctp's timer resolution
constexpr auto kDrainTime = std::chrono::seconds(1);        // timers after a close

// Transports by AF_CONN address: usrsctp's callbacks find theirs here, and find nothing once
// it is gone.
struct Registry {
    std::mutex mutex;
    std::unordered_map<uintptr_t, std::weak_ptr<SctpTransport>> transports;
    uintptr_t nextId = 1;
};

Registry& registry() {
    static Registry* r = new Registry();  // outlives every transport, also at exit
    return *r;
}

// usrsctp's clock without its timer thread: every caller advances it by the time that passed.
void advanceTimers() {
    static std::mutex mutex;
    static auto last = std::chrono::steady_clock::now();
    uint32_t elapsed;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto now = std::chrono::steady_clock::now();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
        if (ms <= 0) return;
        last += std::chrono::milliseconds(ms);
        elapsed = static_cast<uint32_t>(ms);
    }
    usrsctp_handle_timers(elapsed);
}

template <typename T>
void setOption(struct socket* sock, int level, int name, const T& value, const char* what) {
    if (usrsctp_setsockopt(sock, level, name, &value, sizeof(value)) != 0) {
        throw std::runtime_error(std::string("SCTP: cannot set ") + what + ": " +
                                 std::strerror(errno));
    }
}

uint32_t ppidFor(SctpTransport::PayloadType type, bool empty) {
    switch (type) {
        case SctpTransport::PayloadType::Control: return dcep::kPpid;
        case SctpTransport::PayloadType::String: return empty ? kPpidStringEmpty : kPpidString;
        default: return empty ? kPpidBinaryEmpty : kPpidBinary;
    }
}

}  // namespace

struct SctpGlue {
    static void initialize(int (*output)(void*, void*, size_t, uint8_t, uint8_t)) {
        static std::once_flag once;
        std::call_once(once, [output] {
            // One usrsctp instance per process, without threads: no raw sockets, no timer
            // thread (the loop calls advanceTimers).
            usrsctp_init_nothreads(0, output, nullptr);
            usrsctp_sysctl_set_sctp_ecn_enable(0);
            usrsctp_sysctl_set_sctp_asconf_enable(0);
            usrsctp_sysctl_set_sctp_auth_enable(0);
            usrsctp_sysctl_set_sctp_pr_enable(1);        // RFC 8831 section 6.1
            usrsctp_sysctl_set_sctp_reconfig_enable(1);  // stream reset, RFC 6525
        });
    }

    static std::shared_ptr<SctpTransport> lookup(void* context) {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.transports.find(reinterpret_cast<uintptr_t>(context));
        return it == r.transports.end() ? nullptr : it->second.lock();
    }

    static int output(void* address, void* buffer, size_t length, uint8_t, uint8_t) {
        std::shared_ptr<SctpTransport> self = lookup(address);  // also while stop() closes
        if (!self) return -1;
        return self->lower_(static_cast<const std::byte*>(buffer), length) ? 0 : -1;
    }

    static int receive(struct socket*, union sctp_sockstore, void* data, size_t size,
                       struct sctp_rcvinfo info, int flags, void* context) {
        std::shared_ptr<SctpTransport> self = lookup(context);
        if (self && !self->stopped_) {
            if (!data) {
                self->closed();  // end of the association
            } else if (flags & MSG_NOTIFICATION) {
                self->receiveNotification(data, size);
            } else {
                self->receiveData(static_cast<const std::byte*>(data), size, info.rcv_sid,
                                  ntohl(info.rcv_ppid), (flags & MSG_EOR) != 0);
            }
        }
        std::free(data);  // usrsctp hands its buffer over
        return 1;
    }

    static int writable(struct socket*, uint32_t, void* context) {
        std::shared_ptr<SctpTransport> self = lookup(context);
        if (self && !self->stopped_) self->flush();
        return 0;
    }
};

std::shared_ptr<SctpTransport> SctpTransport::create(std::shared_ptr<GlibLoop> loop,
                                                     Settings settings, Sender lower,
                                                     Callbacks callbacks) {
    auto transport = std::make_shared<SctpTransport>(std::move(loop), settings, std::move(lower),
                                                     std::move(callbacks));
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.transports[transport->id_] = transport;
    return transport;
}

SctpTransport::SctpTransport(std::shared_ptr<GlibLoop> loop, Settings settings, Sender lower,
                             Callbacks callbacks)
    : loop_(std::move(loop)), settings_(settings), lower_(std::move(lower)),
      callbacks_(std::move(callbacks)), id_([] {
          Registry& r = registry();
          std::lock_guard<std::mutex> lock(r.mutex);
          return r.nextId++;
      }()) {
    SctpGlue::initialize(SctpGlue::output);
}

SctpTransport::~SctpTransport() {
    // stop() ran on the loop unless the owner never started us; usrsctp is thread-safe in
    // itself, so a socket left open is closed here.
    if (socket_) usrsctp_close(socket_);
    if (timer_) GlibLoop::cancel(timer_);
    usrsctp_deregister_address(reinterpret_cast<void*>(id_));
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.transports.erase(id_);
}

void SctpTransport::start() {
    if (socket_ || stopped_) return;
    void* address = reinterpret_cast<void*>(id_);
    usrsctp_register_address(address);
    socket_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, SctpGlue::receive,
                             SctpGlue::writable, kSctpSocketBuffer / 2, address);
    if (!socket_) throw std::runtime_error(std::string("SCTP: no socket: ") + strerror(errno));
    configureSocket();
    // The same pointer names both ends: DTLS already tells the peers apart.
    sockaddr_conn local{};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(settings_.localPort);
    local.sconn_addr = address;
    if (usrsctp_bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        throw std::runtime_error(std::string("SCTP: cannot bind: ") + std::strerror(errno));
    }
    sockaddr_conn remote = local;
    remote.sconn_port = htons(settings_.remotePort);
    int rc = usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof(remote));
    if (rc != 0 && errno != EINPROGRESS) {
        throw std::runtime_error(std::string("SCTP: cannot connect: ") + std::strerror(errno));
    }
    std::weak_ptr<SctpTransport> weak = weak_from_this();
    timer_ = loop_->addTimer(kTimerTick, [weak] {
        advanceTimers();
        auto self = weak.lock();
        return self && !self->stopped_;
    });
    logf(LogLevel::Debug, "SCTP: connecting, ports %u -> %u", settings_.localPort,
         settings_.remotePort);
}

void SctpTransport::configureSocket() {
    if (usrsctp_set_non_blocking(socket_, 1) != 0) throw std::runtime_error("SCTP: blocking");
    linger abortOnClose{1, 0};  // close sends ABORT: the peer learns at once
    setOption(socket_, SOL_SOCKET, SO_LINGER, abortOnClose, "SO_LINGER");
    setOption(socket_, SOL_SOCKET, SO_SNDBUF, kSctpSocketBuffer, "SO_SNDBUF");
    setOption(socket_, SOL_SOCKET, SO_RCVBUF, kSctpSocketBuffer, "SO_RCVBUF");
    sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
    setOption(socket_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset, "stream reset");
    int on = 1;
    setOption(socket_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on, "SCTP_RECVRCVINFO");
    setOption(socket_, IPPROTO_SCTP, SCTP_NODELAY, on, "SCTP_NODELAY");
    for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT,
                          SCTP_REMOTE_ERROR, SCTP_SHUTDOWN_EVENT}) {
        sctp_event event{};
        event.se_assoc_id = SCTP_ALL_ASSOC;
        event.se_type = type;
        event.se_on = 1;
        setOption(socket_, IPPROTO_SCTP, SCTP_EVENT, event, "SCTP_EVENT");
    }
    sctp_initmsg init{};
    init.sinit_num_ostreams = kSctpStreams;
    init.sinit_max_instreams = kSctpStreams;
    setOption(socket_, IPPROTO_SCTP, SCTP_INITMSG, init, "SCTP_INITMSG");
    sctp_paddrparams params{};
    params.spp_assoc_id = SCTP_FUTURE_ASSOC;
    params.spp_flags = SPP_PMTUD_DISABLE;
    params.spp_pathmtu = kSctpMtu;  // a DTLS record of it fits the DTLS MTU
    setOption(socket_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params, "path MTU");
}

void SctpTransport::incoming(const std::byte* data, size_t size) {
    if (!socket_ || stopped_) return;
    usrsctp_conninput(reinterpret_cast<void*>(id_), data, size, 0);
}

bool SctpTransport::send(uint16_t stream, PayloadType type, binary data,
                         Reliability reliability) {
    if (stopped_ || !connected_) return false;
    size_t size = data.size();
    if (buffered_.load() + size > kMaxBufferedAmount) {
        logf(LogLevel::Warning, "SCTP: send buffer full, message of %zu bytes dropped", size);
        return false;
    }
    buffered_ += size;
    uint32_t ppid = ppidFor(type, data.empty());
    if (data.empty()) data.push_back(std::byte(0));
    Outgoing message{stream, ppid, std::move(data), reliability, size};
    std::weak_ptr<SctpTransport> weak = weak_from_this();
    loop_->post([weak, message = std::move(message)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        self->queue_.push_back(std::move(message));
        self->flush();
    });
    return true;
}

// Loop thread: hands queued messages to SCTP until its buffer is full.
void SctpTransport::flush() {
    while (!queue_.empty() && socket_ && !stopped_) {
        if (!trySend(queue_.front())) return;  // would block: the writable callback resumes
        buffered_ -= queue_.front().accounted;
        queue_.pop_front();
    }
}

// False when SCTP's buffer is full; a message that cannot be sent at all is dropped (true).
bool SctpTransport::trySend(const Outgoing& message) {
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID | SCTP_SEND_PRINFO_VALID;
    spa.sendv_sndinfo.snd_sid = message.stream;
    spa.sendv_sndinfo.snd_ppid = htonl(message.ppid);
    if (message.reliability.unordered) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
    if (message.reliability.maxRetransmits) {
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
        spa.sendv_prinfo.pr_value = *message.reliability.maxRetransmits;
    } else if (message.reliability.maxLifetimeMs) {
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
        spa.sendv_prinfo.pr_value = *message.reliability.maxLifetimeMs;
    } else {
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_NONE;
    }
    ssize_t sent = usrsctp_sendv(socket_, message.data.data(), message.data.size(), nullptr, 0,
                                 &spa, sizeof(spa), SCTP_SENDV_SPA, 0);
    if (sent >= 0) return true;
    if (errno == EWOULDBLOCK || errno == EAGAIN) return false;
    logf(LogLevel::Warning, "SCTP: message of %zu bytes on stream %u dropped: %s",
         message.data.size(), message.stream, std::strerror(errno));
    return true;
}

void SctpTransport::resetStream(uint16_t stream) {
    std::weak_ptr<SctpTransport> weak = weak_from_this();
    loop_->post([weak, stream] {
        if (auto self = weak.lock()) self->doResetStream(stream);
    });
}

void SctpTransport::doResetStream(uint16_t stream) {
    if (!socket_ || stopped_ || !connected_) return;
    flush();  // what was queued on the stream goes first
    std::vector<uint8_t> buffer(sizeof(sctp_reset_streams) + sizeof(uint16_t));
    auto* reset = reinterpret_cast<sctp_reset_streams*>(buffer.data());
    reset->srs_assoc_id = SCTP_ALL_ASSOC;
    reset->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    reset->srs_number_streams = 1;
    reset->srs_stream_list[0] = stream;
    if (usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buffer.data(),
                           static_cast<socklen_t>(buffer.size())) != 0) {
        logf(LogLevel::Warning, "SCTP: cannot reset stream %u: %s", stream, strerror(errno));
    }
}

void SctpTransport::receiveData(const std::byte* data, size_t size, uint16_t stream,
                                uint32_t ppid, bool complete) {
    binary& message = partial_[stream];
    if (!discarding_[stream]) {
        if (settings_.maxMessageSize > 0 && message.size() + size > settings_.maxMessageSize) {
            logf(LogLevel::Warning, "SCTP: message on stream %u over %zu bytes dropped", stream,
                 settings_.maxMessageSize);
            discarding_[stream] = true;
            binary().swap(message);
        } else {
            message.insert(message.end(), data, data + size);
        }
    }
    if (!complete) return;
    binary whole;
    whole.swap(message);
    partial_.erase(stream);
    if (discarding_[stream]) {
        discarding_.erase(stream);
        return;
    }
    discarding_.erase(stream);
    PayloadType type;
    switch (ppid) {
        case dcep::kPpid: type = PayloadType::Control; break;
        case kPpidString:
        case kPpidStringPartial: type = PayloadType::String; break;
        case kPpidBinary:
        case kPpidBinaryPartial: type = PayloadType::Binary; break;
        case kPpidStringEmpty: type = PayloadType::String; whole.clear(); break;
        case kPpidBinaryEmpty: type = PayloadType::Binary; whole.clear(); break;
        default:
            logf(LogLevel::Warning, "SCTP: unknown PPID %u on stream %u dropped", ppid, stream);
            return;
    }
    if (callbacks_.onMessage) callbacks_.onMessage(stream, type, std::move(whole));
}

void SctpTransport::receiveNotification(const void* data, size_t size) {
    const auto* notification = static_cast<const sctp_notification*>(data);
    if (size < sizeof(notification->sn_header)) return;
    switch (notification->sn_header.sn_type) {
        case SCTP_ASSOC_CHANGE: {
            const sctp_assoc_change& change = notification->sn_assoc_change;
            if (change.sac_state == SCTP_COMM_UP) {
                logf(LogLevel::Info, "SCTP: associated, %u streams out, %u in",
                     change.sac_outbound_streams, change.sac_inbound_streams);
                if (!connected_.exchange(true) && callbacks_.onConnected) {
                    callbacks_.onConnected();
                }
            } else if (change.sac_state == SCTP_COMM_LOST ||
                       change.sac_state == SCTP_SHUTDOWN_COMP ||
                       change.sac_state == SCTP_CANT_STR_ASSOC) {
                logf(LogLevel::Info, "SCTP: association ended (state %u)", change.sac_state);
                closed();
            }
            break;
        }
        case SCTP_STREAM_RESET_EVENT: {
            const sctp_stream_reset_event& event = notification->sn_strreset_event;
            if (!(event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) break;
            size_t count = (event.strreset_length - sizeof(event)) / sizeof(uint16_t);
            for (size_t i = 0; i < count && callbacks_.onStreamReset; ++i) {
                callbacks_.onStreamReset(event.strreset_stream_list[i]);
            }
            break;
        }
        case SCTP_SENDER_DRY_EVENT: flush(); break;
        case SCTP_SHUTDOWN_EVENT:
            logf(LogLevel::Info, "SCTP: the peer shut the association down");
            closed();
            break;
        case SCTP_REMOTE_ERROR:
            logf(LogLevel::Warning, "SCTP: remote error %u",
                 notification->sn_remote_error.sre_error);
            break;
        default: break;
    }
}

void SctpTransport::closed() {
    connected_ = false;
    if (closedReported_) return;
    closedReported_ = true;
    if (callbacks_.onClosed) callbacks_.onClosed();
}

void SctpTransport::stop() {
    if (stopped_.exchange(true)) return;
    connected_ = false;
    if (timer_) {
        GlibLoop::cancel(timer_);
        timer_ = nullptr;
    }
    if (socket_) {
        usrsctp_close(socket_);  // ABORT, through DTLS if it still runs
        socket_ = nullptr;
        // usrsctp frees a closed socket and its association from its timers: keep them going
        // a while, holding the loop.
        auto until = std::chrono::steady_clock::now() + kDrainTime;
        g_source_unref(loop_->addTimer(kTimerTick, [loop = loop_, until] {
            advanceTimers();
            return std::chrono::steady_clock::now() < until;
        }));
    }
    usrsctp_deregister_address(reinterpret_cast<void*>(id_));
    queue_.clear();
    buffered_ = 0;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.transports.erase(id_);
}

}  // namespace rtc::impl
