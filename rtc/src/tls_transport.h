#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

#include "rtc/websocketserver.h"

// TLS for WebSockets (TLS 1.2 and later): the contexts and the checks of a client connection.
namespace rtc::impl {

// A client context. With verify, the server's chain is checked against the system's trust store
// (SSL_CTX_set_default_verify_paths: SSL_CERT_FILE and SSL_CERT_DIR when set). A fresh context
// per connection attempt, so a changed trust store counts from the next attempt.
std::shared_ptr<boost::asio::ssl::context> makeClientTlsContext(bool verify);

// The server context of config: its certificate files, or a self-signed certificate when
// config names none. Throws std::runtime_error when the files cannot be used.
std::shared_ptr<boost::asio::ssl::context> makeServerTlsContext(
    const WebSocketServerConfiguration& config);

// Sets SNI (RFC 6066 section 3, names only) and, with verify, the name or IP address that the
// server's certificate must carry. Throws std::runtime_error when OpenSSL refuses.
void prepareClientTls(SSL* ssl, const std::string& host, bool verify);

// ec's text, with the certificate verification result when that is why the handshake failed.
std::string describeTlsError(SSL* ssl, const boost::system::error_code& ec);

}  // namespace rtc::impl
