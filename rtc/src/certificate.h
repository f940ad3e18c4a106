#pragma once

#include <openssl/ssl.h>

#include <optional>
#include <string>

// The server certificate of a TLS context.
namespace rtc::impl {

// Generates an ECDSA P-256 key and a self-signed X.509 v3 certificate for commonName (valid from
// an hour ago for a year, SHA-256 signature) and installs both in ctx.
// Throws std::runtime_error with OpenSSL's reason when that fails.
void useSelfSignedCertificate(SSL_CTX* ctx, const std::string& commonName);

// Installs a PEM certificate chain and a PEM private key (encrypted with password when given)
// in ctx, and checks that they match. Throws std::runtime_error naming the file that failed.
void usePemCertificate(SSL_CTX* ctx, const std::string& certificateFile, const std::string& keyFile,
                       const std::optional<std::string>& password);

// The text of OpenSSL's error queue (emptied), e.g. "error:...:no such file"; "" when empty.
std::string opensslErrors();

}  // namespace rtc::impl
