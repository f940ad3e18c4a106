#include "tls_transport.h"

#include <openssl/x509v3.h>

#include <stdexcept>

#include "certificate.h"
#include "host_port.h"
#include "logging.h"

namespace rtc::impl {
namespace ssl = boost::asio::ssl;

namespace {

std::shared_ptr<ssl::context> makeContext(ssl::context::method method) {
    auto context = std::make_shared<ssl::context>(method);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1);
    return context;
}

}  // namespace

std::shared_ptr<ssl::context> makeClientTlsContext(bool verify) {
    auto context = makeContext(ssl::context::tls_client);
    if (!verify) {
        context->set_verify_mode(ssl::verify_none);
        return context;
    }
    if (SSL_CTX_set_default_verify_paths(context->native_handle()) != 1) {
        logf(LogLevel::Warning, "Cannot load the system's trust store: %s",
             opensslErrors().c_str());
    }
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

std::shared_ptr<ssl::context> makeServerTlsContext(const WebSocketServerConfiguration& config) {
    auto context = makeContext(ssl::context::tls_server);
    if (config.certificatePemFile && config.keyPemFile) {
        usePemCertificate(context->native_handle(), *config.certificatePemFile, *config.keyPemFile,
                          config.keyPemPass);
    } else {
        if (config.certificatePemFile || config.keyPemFile) {
            log(LogLevel::Warning,
                "WebSocketServer: certificate and key files go together; "
                "using a self-signed certificate");
        }
        useSelfSignedCertificate(context->native_handle(), "localhost");
    }
    return context;
}

void prepareClientTls(SSL* ssl, const std::string& host, bool verify) {
    bool ip = isIpLiteral(host);
    if (!ip && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
        throw std::runtime_error("Cannot set the TLS server name: " + opensslErrors());
    }
    if (!verify) return;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (ok != 1) throw std::runtime_error("Cannot set the expected TLS host: " + host);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
}

std::string describeTlsError(SSL* ssl, const boost::system::error_code& ec) {
    std::string text = ec.message();
    long result = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
    if (result != X509_V_OK) {
        text += std::string(" (") + X509_verify_cert_error_string(result) + ")";
    }
    return text;
}

}  // namespace rtc::impl
