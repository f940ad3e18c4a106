#include "dtls_transport.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "certificate.h"
#include "dtls_certificate.h"
#include "logging.h"
#include "peer_constants.h"
#include "rtc/common.h"

namespace rtc::impl {
namespace {

// RFC 5764 section 4.2: the exporter label of DTLS-SRTP.
// Datagrams kept while ICE has no pair: one server flight, with room to spare.
constexpr size_t kDtlsMaxUnsent = 32;
constexpr const char* kSrtpExporterLabel = "EXTRACTOR-dtls_srtp";

int transportIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

long bioControl(BIO*, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_DGRAM_QUERY_MTU: return static_cast<long>(kDtlsMtu);
        default: return 0;
    }
}

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    BIO_set_data(bio, nullptr);
    return 1;
}

int bioDestroy(BIO* bio) { return bio ? 1 : 0; }

}  // namespace

// What one call produced, delivered once the lock is released.
struct DtlsTransport::Events {
    bool connected = false;
    std::optional<std::string> failed;
    bool closed = false;
    std::vector<binary> records;
};

std::shared_ptr<DtlsTransport> DtlsTransport::create(std::shared_ptr<GlibLoop> loop, Role role,
                                                     Description::Fingerprint remoteFingerprint,
                                                     Sender lower, Callbacks callbacks) {
    return std::make_shared<DtlsTransport>(std::move(loop), role, std::move(remoteFingerprint),
                                           std::move(lower), std::move(callbacks));
}

// Outgoing datagrams go through a BIO of our own, so that each datagram that OpenSSL writes
// (one flight fragment, one record) is sent as one datagram.
int DtlsTransport::bioWrite(BIO* bio, const char* data, int size) {
    auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
    if (!self || size <= 0) return size;
    const auto* bytes = reinterpret_cast<const std::byte*>(data);
    bool sent = self->lower_(bytes, static_cast<size_t>(size));
    if (!sent && !self->started_ && self->unsent_.size() < kDtlsMaxUnsent) {
        self->unsent_.emplace_back(bytes, bytes + size);  // under mutex_, inside an SSL call
    }
    return size;  // a lost datagram is the network's business, as for any UDP send
}

DtlsTransport::DtlsTransport(std::shared_ptr<GlibLoop> loop, Role role,
                             Description::Fingerprint remoteFingerprint, Sender lower,
                             Callbacks callbacks)
    : loop_(std::move(loop)), role_(role), remoteFingerprint_(std::move(remoteFingerprint)),
      lower_(std::move(lower)), callbacks_(std::move(callbacks)) {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "dtls-out");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_ctrl(m, bioControl);
        BIO_meth_set_create(m, bioCreate);
        BIO_meth_set_destroy(m, bioDestroy);
        return m;
    }();
    ssl_ = SSL_new(DtlsIdentity::get().context());
    BIO* output = BIO_new(method);
    input_ = BIO_new(BIO_s_mem());
    if (!ssl_ || !output || !input_) {
        BIO_free(output);
        BIO_free(input_);
        SSL_free(ssl_);
        throw std::runtime_error("Cannot create the DTLS session: " + opensslErrors());
    }
    BIO_set_mem_eof_return(input_, -1);  // an empty input means "wait", not end of file
    BIO_set_data(output, this);
    SSL_set_bio(ssl_, input_, output);
    SSL_set_ex_data(ssl_, transportIndex(), this);
    // The peer's certificate is required and checked against its fingerprint only
    // (RFC 8842 section 5): it is self-signed, so there is no chain to verify.
    SSL_set_verify(ssl_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    static std::once_flag verifySet;
    std::call_once(verifySet, [] {
        SSL_CTX_set_cert_verify_callback(DtlsIdentity::get().context(), verifyCertificate,
                                         nullptr);
    });
    SSL_set_mtu(ssl_, static_cast<long>(kDtlsMtu));
    if (role_ == Role::Client) {
        SSL_set_connect_state(ssl_);
    } else {
        SSL_set_accept_state(ssl_);
    }
}

DtlsTransport::~DtlsTransport() { stop(); }

int DtlsTransport::verifyCertificate(X509_STORE_CTX* store, void*) {
    auto* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self =
        ssl ? static_cast<DtlsTransport*>(SSL_get_ex_data(ssl, transportIndex())) : nullptr;
    if (!self) return 0;
    const Description::Fingerprint& expected = self->remoteFingerprint_;
    std::optional<std::string> actual =
        certificateFingerprint(X509_STORE_CTX_get0_cert(store), expected.algorithm);
    if (actual && *actual == expected.value) return 1;
    self->fingerprintMismatch_ = true;  // under mutex_: we are inside an SSL call
    logf(LogLevel::Error, "DTLS: the peer's certificate does not match its fingerprint");
    return 0;
}

void DtlsTransport::start() {
    Events events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ssl_ || state_ == State::Failed || state_ == State::Closed || timer_) return;
        deadline_ = std::chrono::steady_clock::now() + kDtlsHandshakeTimeout;
        std::weak_ptr<DtlsTransport> weak = weak_from_this();
        timer_ = loop_->addTimer(kDtlsTimerTick, [weak] {
            auto self = weak.lock();
            return self && self->onTimer();
        });
        started_ = true;
        for (const binary& datagram : unsent_) lower_(datagram.data(), datagram.size());
        unsent_.clear();
        if (state_ == State::New) {
            state_ = State::Handshaking;
            if (role_ == Role::Client) handshakeStep(events);
        }
    }
    dispatch(events);
}

void DtlsTransport::incoming(const std::byte* data, size_t size) {
    Events events;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ssl_ || state_ == State::Failed || state_ == State::Closed) return;
        BIO_write(input_, data, static_cast<int>(size));
        if (state_ == State::New) state_ = State::Handshaking;  // a server before start()
        if (state_ == State::Handshaking) handshakeStep(events);
        if (state_ == State::Connected) readRecords(events);
        (void)BIO_reset(input_);  // what OpenSSL left of this datagram is of no use
    }
    dispatch(events);
}

// Under mutex_.
void DtlsTransport::handshakeStep(Events& events) {
    ERR_clear_error();
    int result = SSL_do_handshake(ssl_);
    if (result == 1) {
        state_ = State::Connected;
        events.connected = true;
        const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
        logf(LogLevel::Info, "DTLS: connected as %s, %s",
             role_ == Role::Client ? "client" : "server",
             cipher ? SSL_CIPHER_get_name(cipher) : "?");
        return;
    }
    int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
    if (fingerprintMismatch_) {
        fail(events, "remote fingerprint mismatch");
    } else {
        std::string reason = opensslErrors();
        fail(events, "handshake failed" + (reason.empty() ? "" : ": " + reason));
    }
}

// Under mutex_: every record of the datagram.
void DtlsTransport::readRecords(Events& events) {
    unsigned char buffer[kDtlsMaxRecord];
    while (state_ == State::Connected) {
        ERR_clear_error();
        int size = SSL_read(ssl_, buffer, sizeof(buffer));
        if (size > 0) {
            auto* bytes = reinterpret_cast<const std::byte*>(buffer);
            events.records.emplace_back(bytes, bytes + size);
            continue;
        }
        int error = SSL_get_error(ssl_, size);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
        if (error == SSL_ERROR_ZERO_RETURN) {
            logf(LogLevel::Info, "DTLS: closed by the peer");
            state_ = State::Closed;
            events.closed = true;
            return;
        }
        std::string reason = opensslErrors();
        fail(events, "read failed" + (reason.empty() ? "" : ": " + reason));
    }
}

void DtlsTransport::fail(Events& events, std::string reason) {
    logf(LogLevel::Error, "DTLS: %s", reason.c_str());
    state_ = State::Failed;
    events.failed = std::move(reason);
}

// On the loop thread: retransmits lost flights (RFC 6347 section 4.2.4) and bounds the
// handshake. False ends the timer.
bool DtlsTransport::onTimer() {
    Events events;
    bool again = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ssl_ || state_ != State::Handshaking) {
            again = false;
        } else if (std::chrono::steady_clock::now() > deadline_) {
            fail(events, "handshake timed out");
            again = false;
        } else if (DTLSv1_handle_timeout(ssl_) < 0) {
            fail(events, "handshake gave up retransmitting");
            again = false;
        }
        if (!again && timer_) {
            g_source_unref(timer_);  // the returned false destroys the source
            timer_ = nullptr;
        }
    }
    dispatch(events);
    return again;
}

bool DtlsTransport::send(const std::byte* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ssl_ || state_ != State::Connected) return false;
    ERR_clear_error();
    return SSL_write(ssl_, data, static_cast<int>(size)) == static_cast<int>(size);
}

void DtlsTransport::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (timer_) {
        GlibLoop::cancel(timer_);
        timer_ = nullptr;
    }
    if (!ssl_) return;
    if (state_ == State::Connected) SSL_shutdown(ssl_);  // close_notify (RFC 5246 7.2.1)
    SSL_free(ssl_);
    ssl_ = nullptr;
    input_ = nullptr;
    if (state_ != State::Failed) state_ = State::Closed;
}

DtlsTransport::State DtlsTransport::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

std::optional<std::string> DtlsTransport::srtpProfile() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ssl_ || state_ != State::Connected) return std::nullopt;
    SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_);
    if (!profile) return std::nullopt;
    return std::string(profile->name);
}

bool DtlsTransport::exportSrtpKeyingMaterial(unsigned char* out, size_t size) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ssl_ || state_ != State::Connected) return false;
    return SSL_export_keying_material(ssl_, out, size, kSrtpExporterLabel,
                                      strlen(kSrtpExporterLabel), nullptr, 0, 0) == 1;
}

void DtlsTransport::dispatch(Events& events) {
    if (events.connected && callbacks_.onConnected) callbacks_.onConnected();
    if (callbacks_.onReceive) {
        for (const binary& record : events.records) {
            callbacks_.onReceive(record.data(), record.size());
        }
    }
    if (events.closed && callbacks_.onClosed) callbacks_.onClosed();
    if (events.failed && callbacks_.onFailed) callbacks_.onFailed(*events.failed);
}

}  // namespace rtc::impl
