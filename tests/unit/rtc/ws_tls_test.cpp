// wss: certificate checks of the client, certificates of the server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "rtc/src/threadpool.h"
#include "rtc/websocket.h"
#include "rtc/websocketserver.h"
#include "ws_test_support.h"

namespace {

using namespace rtc_test;
using namespace std::chrono_literals;

// A test CA that the process trusts (SSL_CERT_FILE, read when a TLS context is made) and
// certificates for the cases below.
class WsTls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        pki_ = new TestPki(*dir_);
        pki_->makeCertificate("good", "DNS:localhost,IP:127.0.0.1");
        pki_->makeCertificate("nameonly", "DNS:localhost");
        pki_->makeCertificate("other", "DNS:other.example");
        pki_->makeCertificate("self", "DNS:localhost,IP:127.0.0.1", true);
        pki_->makeCertificate("locked", "DNS:localhost,IP:127.0.0.1", false, "secret");
    }

    static void TearDownTestSuite() {
        delete pki_;
        delete dir_;
    }

    void SetUp() override { setenv("SSL_CERT_FILE", pki_->caFile().c_str(), 1); }

    void TearDown() override {
        EXPECT_TRUE(eventually([] { return rtc::impl::IoPool::liveThreads() == 0; }));
    }

    static std::unique_ptr<PeerProcess> pythonServer(const std::string& cert, uint16_t& port) {
        auto peer = std::make_unique<PeerProcess>(
            "ws_server.py",
            std::vector<std::string>{"--cert", pki_->certFile(cert), "--key", pki_->keyFile(cert)});
        port = peer->waitListening();
        return peer;
    }

    static TempDir* dir_;
    static TestPki* pki_;
};

TempDir* WsTls::dir_ = nullptr;
TestPki* WsTls::pki_ = nullptr;

struct ClientCase {
    std::string name;
    std::string cert;  // the python server's certificate
    std::string host;  // in the URL
    bool disableVerification;
    std::string error;  // part of the expected error; empty: the connection opens
};

class WsTlsClient : public WsTls, public ::testing::WithParamInterface<ClientCase> {};

TEST_P(WsTlsClient, VerifiesChainAndHost) {
    const ClientCase& c = GetParam();
    uint16_t port = 0;
    auto server = pythonServer(c.cert, port);
    ASSERT_NE(port, 0);
    rtc::WebSocketConfiguration config;
    config.disableTlsVerification = c.disableVerification;
    rtc::WebSocket ws(config);
    auto log = attachLog(ws);
    ws.open("wss://" + c.host + ":" + std::to_string(port) + "/tls");
    if (c.error.empty()) {
        ASSERT_TRUE(log->waitFor("open").has_value());
        ws.send(std::string("secret text"));
        EXPECT_TRUE(log->waitFor("text secret text").has_value());
        ws.close();
        EXPECT_TRUE(log->waitFor("closed").has_value());
    } else {
        auto error = log->waitFor("error");
        ASSERT_TRUE(error.has_value());
        EXPECT_NE(error->find(c.error), std::string::npos) << *error;
        EXPECT_TRUE(log->waitFor("closed").has_value());
        EXPECT_EQ(log->count("open"), 0u);
        EXPECT_EQ(server->out().count("CONNECT"), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WsTlsClient,
    ::testing::Values(
        ClientCase{"TrustedByName", "good", "localhost", false, ""},
        ClientCase{"TrustedByIp", "good", "127.0.0.1", false, ""},
        ClientCase{"SelfSignedRefused", "self", "localhost", false, "certificate verify failed"},
        ClientCase{"SelfSignedWithoutVerification", "self", "localhost", true, ""},
        ClientCase{"WrongHostRefused", "other", "localhost", false, "hostname mismatch"},
        ClientCase{"WrongIpRefused", "nameonly", "127.0.0.1", false, "IP address mismatch"},
        ClientCase{"WrongHostWithoutVerification", "other", "localhost", true, ""}),
    [](const ::testing::TestParamInfo<ClientCase>& param) { return param.param.name; });

// A server with enableTls and no files makes its own certificate: a python client reaches
// it with verification off, and refuses it with verification on.
TEST_F(WsTls, SelfSignedServer) {
    rtc::WebSocketServerConfiguration config;
    config.port = 0;
    config.bindAddress = "127.0.0.1";
    config.enableTls = true;
    rtc::WebSocketServer server(config);
    server.onClient([](std::shared_ptr<rtc::WebSocket> ws) {
        std::weak_ptr<rtc::WebSocket> weak = ws;
        ws->onMessage([weak](rtc::message_variant m) {
            if (auto self = weak.lock()) self->send(std::move(m));
        });
    });
    std::string url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/self";
    PeerProcess insecure("ws_client.py", {url, "--insecure"});
    ASSERT_TRUE(insecure.out().waitFor("OPEN ").has_value());
    insecure.sendLine("binary cafe");
    EXPECT_TRUE(insecure.out().waitFor("BINARY cafe").has_value());
    PeerProcess verifying("ws_client.py", {url, "--cafile", pki_->caFile()});
    auto error = verifying.out().waitFor("ERROR ");
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("CERTIFICATE_VERIFY_FAILED"), std::string::npos) << *error;
    insecure.sendLine("close");
    EXPECT_TRUE(insecure.out().waitFor("CLOSED 1000").has_value());
}

// A server with certificate and key files, the key plain or encrypted.
class WsTlsServerFiles : public WsTls, public ::testing::WithParamInterface<std::string> {};

TEST_P(WsTlsServerFiles, VerifiedByPythonClient) {
    const std::string cert = GetParam();
    rtc::WebSocketServerConfiguration config;
    config.port = 0;
    config.bindAddress = "127.0.0.1";
    config.enableTls = true;
    config.certificatePemFile = pki_->certFile(cert);
    config.keyPemFile = pki_->keyFile(cert);
    if (cert == "locked") config.keyPemPass = "secret";
    rtc::WebSocketServer server(config);
    auto path = std::make_shared<LineLog>();
    server.onClient([path](std::shared_ptr<rtc::WebSocket> ws) {
        path->add(ws->path().value_or(""));
        std::weak_ptr<rtc::WebSocket> weak = ws;
        ws->onMessage([weak](rtc::message_variant m) {
            if (auto self = weak.lock()) self->send(std::move(m));
        });
    });
    PeerProcess peer("ws_client.py",
                     {"wss://localhost:" + std::to_string(server.port()) + "/files?k=v", "--cafile",
                      pki_->caFile()});
    ASSERT_TRUE(peer.out().waitFor("OPEN ").has_value());
    EXPECT_TRUE(path->waitFor("/files?k=v").has_value());
    peer.sendLine("text over tls");
    EXPECT_TRUE(peer.out().waitFor("TEXT over tls").has_value());
    peer.sendLine("close");
    EXPECT_TRUE(peer.out().waitFor("CLOSED 1000").has_value());
}

INSTANTIATE_TEST_SUITE_P(Keys, WsTlsServerFiles, ::testing::Values("good", "locked"));

TEST_F(WsTls, UnusableServerFilesThrow) {
    rtc::WebSocketServerConfiguration config;
    config.port = 0;
    config.bindAddress = "127.0.0.1";
    config.enableTls = true;
    config.certificatePemFile = pki_->certFile("locked");
    config.keyPemFile = pki_->keyFile("locked");
    config.keyPemPass = "wrong";
    EXPECT_THROW(rtc::WebSocketServer server(config), std::runtime_error);
    config.keyPemPass.reset();
    config.certificatePemFile = dir_->file("missing.pem");
    EXPECT_THROW(rtc::WebSocketServer server(config), std::runtime_error);
    config.certificatePemFile = pki_->certFile("good");
    config.keyPemFile = pki_->keyFile("other");
    EXPECT_THROW(rtc::WebSocketServer server(config), std::runtime_error);
}

// Both ends ours, in one process: the client verifies the server's CA-signed certificate.
TEST_F(WsTls, OurClientToOurServer) {
    rtc::WebSocketServerConfiguration config;
    config.port = 0;
    config.bindAddress = "127.0.0.1";
    config.enableTls = true;
    config.certificatePemFile = pki_->certFile("good");
    config.keyPemFile = pki_->keyFile("good");
    auto server = std::make_unique<rtc::WebSocketServer>(config);
    auto serverLog = std::make_shared<LineLog>();
    std::mutex mutex;
    std::shared_ptr<rtc::WebSocket> accepted;
    server->onClient([&, serverLog](std::shared_ptr<rtc::WebSocket> ws) {
        std::weak_ptr<rtc::WebSocket> weak = ws;
        ws->onOpen([weak] {
            if (auto self = weak.lock()) self->send(std::string("welcome"));
        });
        ws->onMessage(
            [serverLog](rtc::message_variant m) { serverLog->add(std::get<std::string>(m)); });
        std::lock_guard<std::mutex> lock(mutex);
        accepted = ws;
    });
    auto ws = std::make_unique<rtc::WebSocket>();
    auto log = attachLog(*ws);
    ws->open("wss://localhost:" + std::to_string(server->port()) + "/ours");
    ASSERT_TRUE(log->waitFor("open").has_value());
    EXPECT_TRUE(log->waitFor("text welcome").has_value());
    ws->send(std::string("thanks"));
    EXPECT_TRUE(serverLog->waitFor("thanks").has_value());
    ws.reset();
    server.reset();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(eventually([&] { return accepted->isClosed(); }));
    accepted.reset();
}

}  // namespace
