#include "srtp_session.h"

#include <srtp2/srtp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "logging.h"
#include "rtc/rtp.h"

namespace rtc::impl {
namespace {

constexpr uint64_t kFailuresLoggedInFull = 10;  // then one line per kFailureLogInterval
constexpr uint64_t kFailureLogInterval = 1000;
constexpr size_t kRtcpMinSize = 8;     // header and sender SSRC, RFC 3550 section 6.4
constexpr size_t kSrtcpIndexSize = 4;  // E flag and SRTCP index, RFC 3711 section 3.4

struct ProfileSizes {
    size_t key;
    size_t salt;
};

ProfileSizes sizesOf(SrtpProfile profile) {
    if (profile == SrtpProfile::AeadAes128Gcm) return {SRTP_AES_128_KEY_LEN, SRTP_AEAD_SALT_LEN};
    return {SRTP_AES_128_KEY_LEN, SRTP_SALT_LEN};
}

bool initLibrary() {
    static const srtp_err_status_t status = srtp_init();  // once per process, never shut down
    if (status != srtp_err_status_ok) {
        logf(LogLevel::Error, "SRTP: library initialisation failed (libsrtp status %d)",
             static_cast<int>(status));
    }
    return status == srtp_err_status_ok;
}

void wipe(std::vector<unsigned char>& bytes) {
    volatile unsigned char* p = bytes.data();
    for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

// One direction: master key then master salt, as libsrtp takes them.
srtp_t makeContext(SrtpProfile profile, std::vector<unsigned char>& keyAndSalt, bool outbound) {
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof(policy));
    if (profile == SrtpProfile::AeadAes128Gcm) {
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    } else {
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    }
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = keyAndSalt.data();
    policy.window_size = SrtpSession::kReplayWindow;
    policy.allow_repeat_tx = outbound ? 1 : 0;
    policy.next = nullptr;
    srtp_t context = nullptr;
    const srtp_err_status_t status = srtp_create(&context, &policy);
    if (status != srtp_err_status_ok) {
        logf(LogLevel::Error, "SRTP: creating the %s context failed (libsrtp status %d)",
             outbound ? "outbound" : "inbound", static_cast<int>(status));
        return nullptr;
    }
    return context;
}

std::vector<unsigned char> keyAndSalt(const std::byte* material, ProfileSizes sizes, bool client) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(material);
    const unsigned char* key = bytes + (client ? 0 : sizes.key);
    const unsigned char* salt = bytes + 2 * sizes.key + (client ? 0 : sizes.salt);
    std::vector<unsigned char> out(sizes.key + sizes.salt);
    std::copy_n(key, sizes.key, out.data());
    std::copy_n(salt, sizes.salt, out.data() + sizes.key);
    return out;
}

using SrtpCall = srtp_err_status_t (*)(srtp_t, void*, int*);

// Copies the packet into out, with `room` bytes to spare behind it, and runs call on the copy
// under the direction's lock; out is cut to the length that call gives.
int transform(SrtpCall call, srtp_t context, std::mutex& mutex, const std::byte* data, size_t size,
              size_t room, binary& out) {
    out.resize(size + room);
    std::copy_n(data, size, out.data());
    int length = static_cast<int>(size);
    srtp_err_status_t status;
    {
        std::lock_guard<std::mutex> lock(mutex);
        status = call(context, out.data(), &length);
    }
    if (status == srtp_err_status_ok) out.resize(static_cast<size_t>(length));
    return status;
}

bool sizeOk(size_t size, size_t minimum) {
    return size >= minimum && size <= SrtpSession::kMaxPacketSize;
}

}  // namespace

std::optional<SrtpProfile> srtpProfileFromId(unsigned long id) {
    switch (id) {
        case 0x0001:
            return SrtpProfile::Aes128CmSha1_80;
        case 0x0007:
            return SrtpProfile::AeadAes128Gcm;
        default:
            return std::nullopt;
    }
}

const char* srtpProfileName(SrtpProfile profile) {
    return profile == SrtpProfile::AeadAes128Gcm ? "SRTP_AEAD_AES_128_GCM"
                                                 : "SRTP_AES128_CM_SHA1_80";
}

size_t srtpKeyingMaterialSize(SrtpProfile profile) {
    const ProfileSizes sizes = sizesOf(profile);
    return 2 * (sizes.key + sizes.salt);
}

std::unique_ptr<SrtpSession> SrtpSession::create(SrtpProfile profile, const std::byte* material,
                                                 size_t size, bool isClient) {
    if (material == nullptr) {
        log(LogLevel::Error, "SRTP: no keying material");
        return nullptr;
    }
    if (size != srtpKeyingMaterialSize(profile)) {
        logf(LogLevel::Error, "SRTP: keying material of %zu bytes for %s, expected %zu", size,
             srtpProfileName(profile), srtpKeyingMaterialSize(profile));
        return nullptr;
    }
    if (!initLibrary()) return nullptr;
    const ProfileSizes sizes = sizesOf(profile);
    std::vector<unsigned char> local = keyAndSalt(material, sizes, isClient);
    std::vector<unsigned char> remote = keyAndSalt(material, sizes, !isClient);
    srtp_t outbound = makeContext(profile, local, true);
    srtp_t inbound = outbound ? makeContext(profile, remote, false) : nullptr;
    wipe(local);
    wipe(remote);
    if (!inbound) {
        if (outbound) srtp_dealloc(outbound);
        return nullptr;
    }
    return std::unique_ptr<SrtpSession>(new SrtpSession(profile, outbound, inbound));
}

SrtpSession::SrtpSession(SrtpProfile profile, srtp_ctx_t_* outbound, srtp_ctx_t_* inbound)
    : profile_(profile), outbound_(outbound), inbound_(inbound) {}

SrtpSession::~SrtpSession() {
    srtp_dealloc(outbound_);
    srtp_dealloc(inbound_);
}

bool SrtpSession::protectRtp(const std::byte* data, size_t size, binary& out) {
    out.clear();
    if (data == nullptr || !sizeOk(size, RtpHeader::kFixedSize) || !parseRtp(data, size)) {
        logFailure("protect RTP: not an RTP packet", 0);
        return false;
    }
    // libsrtp writes the tag behind the packet.
    const auto status =
        transform(srtp_protect, outbound_, outboundMutex_, data, size, SRTP_MAX_TRAILER_LEN, out);
    return checked(status, "protect RTP", out);
}

bool SrtpSession::protectRtcp(const std::byte* data, size_t size, binary& out) {
    out.clear();
    if (data == nullptr || !sizeOk(size, kRtcpMinSize) || parseRtcp(data, size).empty()) {
        logFailure("protect RTCP: not an RTCP packet", 0);
        return false;
    }
    const auto status = transform(srtp_protect_rtcp, outbound_, outboundMutex_, data, size,
                                  SRTP_MAX_TRAILER_LEN + kSrtcpIndexSize, out);
    return checked(status, "protect RTCP", out);
}

bool SrtpSession::unprotectRtp(const std::byte* data, size_t size, binary& out) {
    out.clear();
    if (data == nullptr || !sizeOk(size, RtpHeader::kFixedSize)) {
        logFailure("unprotect RTP: packet size out of range", 0);
        return false;
    }
    const auto status = transform(srtp_unprotect, inbound_, inboundMutex_, data, size, 0, out);
    return checked(status, "unprotect RTP", out);
}

bool SrtpSession::unprotectRtcp(const std::byte* data, size_t size, binary& out) {
    out.clear();
    if (data == nullptr || !sizeOk(size, kRtcpMinSize + kSrtcpIndexSize)) {
        logFailure("unprotect RTCP: packet size out of range", 0);
        return false;
    }
    const auto status = transform(srtp_unprotect_rtcp, inbound_, inboundMutex_, data, size, 0, out);
    return checked(status, "unprotect RTCP", out);
}

bool SrtpSession::checked(int status, const char* what, binary& out) {
    if (status == srtp_err_status_ok) return true;
    out.clear();
    logFailure(what, status);
    return false;
}

void SrtpSession::logFailure(const char* what, int status) {
    const uint64_t count = ++failures_;
    if (count <= kFailuresLoggedInFull || count % kFailureLogInterval == 0) {
        logf(LogLevel::Warning, "SRTP: %s failed (libsrtp status %d; %llu failures so far)", what,
             status, static_cast<unsigned long long>(count));
    }
}

}  // namespace rtc::impl
