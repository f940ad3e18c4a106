#pragma once

#include <openssl/ssl.h>

#include <optional>
#include <string>

#include "rtc/description.h"

// The process's DTLS identity (RFC 8827 section 6.5): one ECDSA P-256 self-signed certificate,
// made on first use, in the DTLS context shared by every DTLS transport.
namespace rtc::impl {

class DtlsIdentity {
public:
    // Throws std::runtime_error when OpenSSL fails (then the next call tries again).
    static const DtlsIdentity& get();

    SSL_CTX* context() const { return context_; }
    const Description::Fingerprint& fingerprint() const { return fingerprint_; }  // sha-256

private:
    DtlsIdentity();
    SSL_CTX* context_;
    Description::Fingerprint fingerprint_;
};

// The certificate's fingerprint (RFC 8122 section 5) as uppercase hex bytes joined by colons,
// with the hash function named in lowercase ("sha-256"); nothing for an unknown function.
std::optional<std::string> certificateFingerprint(X509* certificate, const std::string& algorithm);

}  // namespace rtc::impl
