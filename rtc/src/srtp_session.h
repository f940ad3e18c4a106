#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "rtc/common.h"

struct srtp_ctx_t_;  // libsrtp2's session

// SRTP and SRTCP (RFC 3711) for one DTLS-SRTP association (RFC 5764), on libsrtp2.
namespace rtc::impl {

enum class SrtpProfile {
    Aes128CmSha1_80,  // SRTP_AES128_CM_SHA1_80, RFC 5764 section 4.1.2
    AeadAes128Gcm,    // SRTP_AEAD_AES_128_GCM, RFC 7714 section 14.2
};

// The label for SSL_export_keying_material (RFC 5764 section 4.2), without context.
inline constexpr const char* kSrtpExporterLabel = "EXTRACTOR-dtls_srtp";

// The profile of an SRTP_PROTECTION_PROFILE id as OpenSSL reports it (0x0001, 0x0007);
// nullopt for others.
std::optional<SrtpProfile> srtpProfileFromId(unsigned long id);
// The profile's name for SSL_CTX_set_tlsext_use_srtp.
const char* srtpProfileName(SrtpProfile profile);
// Bytes to export: a master key and a master salt for each side (60 for AES-CM, 56 for GCM).
size_t srtpKeyingMaterialSize(SrtpProfile profile);

// Thread-safe: the outbound and the inbound direction each have their own lock. Every call works
// on a copy in the caller's buffer, never on the bytes it is given, so a packet that is kept
// (for a retransmission) stays clear. The outbound side accepts the same packet again (allow
// repeated transmission) up to kReplayWindow packets back, for NACK retransmissions.
class SrtpSession {
  public:
    static constexpr unsigned long kReplayWindow = 1024;  // packets; above the NACK store
    static constexpr size_t kMaxPacketSize = 65535;       // a UDP payload

    // From keying material laid out as RFC 5764 section 4.2 exports it: client master key,
    // server master key, client master salt, server master salt. The DTLS client protects with
    // the client's key and unprotects with the server's; the server the other way round.
    // nullptr, with a log line, when the size is not srtpKeyingMaterialSize or libsrtp fails.
    static std::unique_ptr<SrtpSession> create(SrtpProfile profile, const std::byte* material,
                                               size_t size, bool isClient);
    ~SrtpSession();
    SrtpSession(const SrtpSession&) = delete;
    SrtpSession& operator=(const SrtpSession&) = delete;

    // Each writes the result into `out` (resized; its capacity is reused from call to call).
    // False, with a log line (rate-limited), when the input is malformed, fails authentication
    // or replay checks, or libsrtp refuses it; `out` is then empty.
    bool protectRtp(const std::byte* data, size_t size, binary& out);
    bool protectRtcp(const std::byte* data, size_t size, binary& out);
    bool unprotectRtp(const std::byte* data, size_t size, binary& out);
    bool unprotectRtcp(const std::byte* data, size_t size, binary& out);

    SrtpProfile profile() const { return profile_; }

  private:
    SrtpSession(SrtpProfile profile, srtp_ctx_t_* outbound, srtp_ctx_t_* inbound);
    bool checked(int status, const char* what, binary& out);  // true for success
    void logFailure(const char* what, int status);

    const SrtpProfile profile_;
    std::mutex outboundMutex_;
    srtp_ctx_t_* outbound_;
    std::mutex inboundMutex_;
    srtp_ctx_t_* inbound_;
    std::atomic<uint64_t> failures_{0};
};

}  // namespace rtc::impl
