#include "dtls_certificate.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <mutex>
#include <stdexcept>

#include "certificate.h"
#include "logging.h"

namespace rtc::impl {
namespace {

// DTLS-SRTP profiles (RFC 5764 section 4.1.2, RFC 7714 section 14.2) offered in use_srtp.
constexpr const char* kSrtpProfiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
constexpr const char* kCiphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                 "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
                                 "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:"
                                 "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA";

const EVP_MD* digestByName(const std::string& algorithm) {
    if (algorithm == "sha-1") return EVP_sha1();
    if (algorithm == "sha-224") return EVP_sha224();
    if (algorithm == "sha-256") return EVP_sha256();
    if (algorithm == "sha-384") return EVP_sha384();
    if (algorithm == "sha-512") return EVP_sha512();
    return nullptr;
}

}  // namespace

std::optional<std::string> certificateFingerprint(X509* certificate,
                                                  const std::string& algorithm) {
    const EVP_MD* digest = digestByName(algorithm);
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!digest || !certificate || X509_digest(certificate, digest, bytes, &size) != 1) {
        return std::nullopt;
    }
    static const char* const kHex = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        if (i > 0) text += ':';
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
    }
    return text;
}

const DtlsIdentity& DtlsIdentity::get() {
    static std::mutex mutex;
    static const DtlsIdentity* identity = nullptr;  // kept for the whole process
    std::lock_guard<std::mutex> lock(mutex);
    if (!identity) identity = new DtlsIdentity();
    return *identity;
}

DtlsIdentity::DtlsIdentity() : context_(SSL_CTX_new(DTLS_method())) {
    if (!context_) throw std::runtime_error("Cannot create the DTLS context: " + opensslErrors());
    try {
        useSelfSignedCertificate(context_, "rtc");
        if (SSL_CTX_set_min_proto_version(context_, DTLS1_2_VERSION) != 1 ||
            SSL_CTX_set_max_proto_version(context_, DTLS1_2_VERSION) != 1 ||
            SSL_CTX_set_cipher_list(context_, kCiphers) != 1 ||
            SSL_CTX_set_tlsext_use_srtp(context_, kSrtpProfiles) != 0) {  // 0 is success
            throw std::runtime_error("Cannot set up the DTLS context: " + opensslErrors());
        }
        SSL_CTX_set_options(context_, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
        std::optional<std::string> value =
            certificateFingerprint(SSL_CTX_get0_certificate(context_), "sha-256");
        if (!value) throw std::runtime_error("Cannot compute the certificate fingerprint");
        fingerprint_ = {"sha-256", *value};
    } catch (...) {
        SSL_CTX_free(context_);
        throw;
    }
    logf(LogLevel::Info, "DTLS certificate sha-256 %s", fingerprint_.value.c_str());
}

}  // namespace rtc::impl
