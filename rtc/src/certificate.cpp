#include "certificate.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

#include "constants.h"

namespace rtc::impl {
namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

[[noreturn]] void fail(const std::string& what) {
    std::string errors = opensslErrors();
    throw std::runtime_error(errors.empty() ? what : what + ": " + errors);
}

void setRandomSerial(X509* cert) {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) fail("RAND_bytes");
    bytes[0] &= 0x7F;  // a positive INTEGER (RFC 5280 section 4.1.2.2)
    BIGNUM* serial = BN_bin2bn(bytes, sizeof(bytes), nullptr);
    bool ok = serial && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
    BN_free(serial);
    if (!ok) fail("certificate serial");
}

X509Ptr makeCertificate(EVP_PKEY* key, const std::string& commonName) {
    X509Ptr cert(X509_new());
    if (!cert) fail("X509_new");
    X509_set_version(cert.get(), 2);  // v3
    setRandomSerial(cert.get());
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kCertificateBackdate);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), kCertificateValidity);
    X509_NAME* name = X509_get_subject_name(cert.get());
    const auto* cn = reinterpret_cast<const unsigned char*>(commonName.c_str());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, cn, -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key) != 1 ||
        X509_sign(cert.get(), key, EVP_sha256()) == 0) {
        fail("Cannot build the self-signed certificate");
    }
    return cert;
}

// OpenSSL's pem_password_cb: copies the password held in userdata.
int passwordCallback(char* buffer, int size, int /*rwflag*/, void* userdata) {
    const auto* password = static_cast<const std::string*>(userdata);
    int length = static_cast<int>(password->size());
    if (length > size) return -1;
    password->copy(buffer, static_cast<size_t>(length));
    return length;
}

}  // namespace

std::string opensslErrors() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof(buffer));
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text;
}

void useSelfSignedCertificate(SSL_CTX* ctx, const std::string& commonName) {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) fail("Cannot generate an ECDSA P-256 key");
    X509Ptr cert = makeCertificate(key.get(), commonName);
    if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
        fail("Cannot install the self-signed certificate");
    }
}

void usePemCertificate(SSL_CTX* ctx, const std::string& certificateFile, const std::string& keyFile,
                       const std::optional<std::string>& password) {
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(ctx, certificateFile.c_str()) != 1) {
        fail("Cannot load certificate file " + certificateFile);
    }
    std::string secret = password.value_or("");
    SSL_CTX_set_default_passwd_cb(ctx, passwordCallback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, &secret);
    int loaded = SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_default_passwd_cb(ctx, nullptr);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    if (loaded != 1) fail("Cannot load key file " + keyFile);
    if (SSL_CTX_check_private_key(ctx) != 1) {
        fail("Key file " + keyFile + " does not match certificate " + certificateFile);
    }
}

}  // namespace rtc::impl
