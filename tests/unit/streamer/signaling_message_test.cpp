// The handling of signalling messages: dropped malformed messages, the ping reply, the
// replacement of a session by a second "request", and answers, against a real WebSocket
// pair on 127.0.0.1.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "streamer/process_objects.h"
#include "streamer/signaling_client.h"
#include "tests/unit/streamer/signaling_test_support.h"
#include "tests/unit/support/log_capture.h"

namespace {

using nlohmann::json;
using signaling_test::SignalingServer;
using yovapp::level;

// Feeds parsed JSON to handleSignalingMessage over a real WebSocket pair and checks three
// outcomes: the text the server received, the captured log and the sessions in clientRegistry. The
// registry outlives a test, so the fixture notes the ids it uses and erases them at the end.
// Silence is proved without a timeout: a ping follows the case on the same ordered connection, and
// its reply must be the next text to arrive.
constexpr char kBarrier[] = R"({"id":"barrier","type":"ping"})";

// The session registered under id, or nullptr.
std::shared_ptr<Client> registered(const std::string& id) {
    std::shared_ptr<Client> found;
    clientRegistry.forEach([&](const std::string& key, std::shared_ptr<Client> client) {
        // The copied pointer keeps the session alive after the walk, so a caller that stores the
        // result also prolongs the session's life.
        if (key == id) found = client;
    });
    return found;
}

// An answer that the session's peer connection takes: its application section, ICE
// credentials, a fingerprint and the DTLS client role.
std::string answerFor(const rtc::Description& offer) {
    // The mid comes from the offer, because the BUNDLE group and the a=mid line have to name the
    // section that was offered.
    const std::string mid = offer.application()->mid();
    std::string fingerprint = "AB";
    // One pair plus 31 more gives 32 bytes, the length of a SHA-256 digest; a shorter value would
    // not be a well-formed fingerprint.
    for (int i = 1; i < 32; ++i) fingerprint += ":AB";
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE " + mid +
           "\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
           "a=mid:" +
           mid +
           "\r\na=ice-ufrag:test\r\na=ice-pwd:testtesttesttesttesttest\r\n"
           "a=fingerprint:sha-256 " +
           fingerprint +
           "\r\na=setup:active\r\n"
           "a=sctp-port:5000\r\na=max-message-size:262144\r\n";
}

class SignalingMessageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        socket = signaling_test::openClient(server.url());
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use socket
        // without checking it.
        ASSERT_TRUE(socket) << "the test's socket pair did not open";
    }
    void TearDown() override {
        // An id can be listed twice, as after two calls of request with the same id, so erase may
        // be given one that has already gone.
        for (const auto& id : ids) clientRegistry.erase(id);
    }

    // With isLocal false a "request" logs the creation of a remote peer connection, with true that
    // of a local one.
    void handle(const std::string& text, bool isLocal = false) {
        handleSignalingMessage(json::parse(text), socket, isLocal);
    }
    // Sends a ping after the case and expects its reply to be the next text the server got:
    // nothing else was sent in between.
    void expectNothingSentBefore() {
        handle(kBarrier);
        // The reply can be compared with the literal itself because kBarrier is already compact
        // and has its keys in sorted order, "id" before "type".
        EXPECT_EQ(server.nextText(), std::optional<std::string>(kBarrier));
    }
    std::shared_ptr<Client> request(const std::string& id) {
        // Noted before the message is handled, so TearDown removes the session even if the test
        // stops at a failed assertion.
        ids.push_back(id);
        handle(R"({"id":")" + id + R"(","type":"request"})");
        return registered(id);
    }

    // Declared before socket and therefore destroyed after it: the client end goes first.
    SignalingServer server;
    std::shared_ptr<rtc::WebSocket> socket;
    std::vector<std::string> ids;
    LogCapture log;
};

TEST_F(SignalingMessageTest, MessagesThatAreNotObjectsOrLackIdOrTypeAreDropped) {
    // Each text is valid JSON, so json::parse succeeds and the handler's own check is what drops
    // the message.
    const char* cases[] = {
        R"([1, 2])", R"("request")", R"({"id": "a"})", R"({"type": "ping"})", "5", "null", "{}"};
    for (const char* text : cases) {
        log.clear();
        handle(text);
        // Comparing the whole list also proves that each text gives exactly one warning, which is
        // why the log is cleared in every round.
        EXPECT_EQ(log.at(level::warning),
                  std::vector<std::string>{"message missing 'id' or 'type'"})
            << text;
        EXPECT_TRUE(log.at(level::error).empty()) << text;
    }
    EXPECT_TRUE(clientRegistry.empty());
    expectNothingSentBefore();
}

TEST_F(SignalingMessageTest, TypesAreComparedCaseSensitively) {
    handle(R"({"id": "a", "type": "PING"})");
    handle(R"({"id": "a", "type": "Request"})");
    EXPECT_EQ(log.at(level::warning), (std::vector<std::string>{"Unknown message type: PING",
                                                                "Unknown message type: Request"}));
    EXPECT_TRUE(clientRegistry.empty());
    expectNothingSentBefore();
}

TEST_F(SignalingMessageTest, PingIsAnsweredWithTheCompactSortedReserialisation) {
    handle(R"({ "type" : "ping", "id" : "v1", "extra": [1, {"z": null, "b": 2.5}], "é": "ü" })");
    // Object keys are sorted at every level, while the array keeps its order. "é" comes last
    // because its UTF-8 bytes compare greater than ASCII letters.
    const std::string expected =
        R"({"extra":[1,{"b":2.5,"z":null}],"id":"v1","type":"ping","é":"ü"})";
    EXPECT_EQ(server.nextText(), std::optional<std::string>(expected));
    EXPECT_EQ(log.count("pong: " + expected + "\n"), 1u);
    const auto debug = log.at(level::debug);
    ASSERT_FALSE(debug.empty());
    // The incoming message is the first debug line, indented by four spaces, unlike the compact
    // reply.
    EXPECT_EQ(debug.front(), "message: " + json::parse(expected).dump(4));
}

TEST_F(SignalingMessageTest, PingWhoseSocketIsGoneGetsNoReply) {
    std::weak_ptr<rtc::WebSocket> gone;
    {
        auto dropped = signaling_test::openClient(server.url());
        ASSERT_TRUE(dropped);
        // Only a weak pointer leaves the block, so the connection's last owner here is dropped at
        // the brace; the assertion below confirms it before the handler is called.
        gone = dropped;
    }
    ASSERT_TRUE(gone.expired());
    handleSignalingMessage(json::parse(R"({"id":"v1","type":"ping"})"), gone, false);
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    for (const auto& [lvl, text] : log.lines()) EXPECT_NE(text.rfind("pong: ", 0), 0u) << text;
    EXPECT_TRUE(log.at(level::error).empty());
    expectNothingSentBefore();
}

TEST_F(SignalingMessageTest, LongMessageIsHandledWithOnlyItsDebugLineReplaced) {
    json message = {{"id", "long"}, {"type", "ping"}, {"pad", std::string(5000, 'x')}};
    handleSignalingMessage(message, socket, false);
    // The 5000-character padding affects the log alone: the reply still carries the message in
    // full.
    EXPECT_EQ(server.nextText(), std::optional<std::string>(message.dump()));
    const auto debug = log.at(level::debug);
    ASSERT_FALSE(debug.empty());
    EXPECT_EQ(debug.front(), "Log message formatting error - message too long or invalid");
}

TEST_F(SignalingMessageTest, NonStringValuesAreDroppedWithAnErrorAndTheWorkerGoesOn) {
    // The jobs below bypass request(), so the ids are listed here for TearDown.
    ids = {"5", "next"};
    const char* bad[] = {R"({"id": 5, "type": "request"})", R"({"id": "a", "type": ["ping"]})",
                         R"({"id": "a", "type": "answer", "sdp": 7})"};
    for (const char* text : bad) {
        // The parsed value is captured by copy because the job runs later on the queue, when the
        // loop has moved on.
        mainQueue.post(
            [this, value = json::parse(text)] { handleSignalingMessage(value, socket, false); });
    }
    mainQueue.post([this] {
        handleSignalingMessage(json::parse(R"({"id":"next","type":"request"})"), socket, true);
    });
    // The jobs use this fixture through this, and the checks need their results, so the queue must
    // be drained first.
    signaling_test::drainMainQueue();
    const auto errors = log.at(level::error);
    size_t typeErrors = 0;
    for (const auto& e : errors) typeErrors += e.find("type_error") != std::string::npos;
    EXPECT_EQ(typeErrors, 3u) << ::testing::PrintToString(errors);
    EXPECT_EQ(clientRegistry.count(), 1u);
    // The valid request was posted behind the three bad ones, so its session shows that the queue
    // survived them.
    EXPECT_TRUE(registered("next"));
    EXPECT_EQ(log.count("Create local Peer Connection"), 1u);
}

TEST_F(SignalingMessageTest, AnswersWithoutSdpOrForAnUnknownIdChangeNothing) {
    const auto client = request("known");
    ASSERT_TRUE(client);
    log.clear();
    handle(R"({"id": "known", "type": "answer"})");
    // The SDP is a valid answer to the known session's offer, so the unknown id is the one reason
    // left to refuse it.
    const json unknown = {{"id", "unknown"},
                          {"type", "answer"},
                          {"sdp", answerFor(*client->peerConnection->localDescription())}};
    handleSignalingMessage(unknown, socket, false);
    EXPECT_EQ(log.at(level::warning), (std::vector<std::string>{"message missing 'sdp' for answer",
                                                                "client id 'unknown' not found"}));
    EXPECT_FALSE(client->peerConnection->remoteDescription());
    EXPECT_EQ(registered("known"), client);
}

TEST_F(SignalingMessageTest, SecondRequestReplacesTheSessionAndReleasesTheFirst) {
    // The shared pointer that request returns dies at the end of this statement. From then on the
    // test holds only weak pointers, and expiry depends on the code under test alone.
    std::weak_ptr<Client> first = request("twice");
    std::weak_ptr<rtc::PeerConnection> firstPc = first.lock()->peerConnection;
    const auto second = request("twice");
    EXPECT_TRUE(first.expired());
    EXPECT_TRUE(firstPc.expired()) << "the first session's peer connection is released";
    EXPECT_EQ(clientRegistry.count(), 1u);
    ASSERT_TRUE(second);
    EXPECT_NE(second->peerConnection, nullptr);
    EXPECT_EQ(log.count("Create remote Peer Connection"), 2u);
}

TEST_F(SignalingMessageTest, AnswerIsAppliedToTheSessionsPeerConnection) {
    const auto client = request("viewer");
    ASSERT_TRUE(client);
    // A separate strong reference keeps the peer connection available for the checks, whatever
    // happens to the session.
    const std::shared_ptr<rtc::PeerConnection> pc = client->peerConnection;
    const std::string answer = answerFor(*pc->localDescription());
    log.clear();
    const json message = {{"id", "viewer"}, {"type", "answer"}, {"sdp", answer}};
    handleSignalingMessage(message, socket, false);
    ASSERT_TRUE(pc->remoteDescription());
    EXPECT_EQ(pc->remoteDescription()->type(), rtc::Description::Type::Answer);
    EXPECT_TRUE(log.at(level::warning).empty());
    EXPECT_TRUE(log.at(level::error).empty());

    // A second answer is refused by the peer connection: an error line, nothing escapes, and
    // the registry's mutex was released on the way out.
    handleSignalingMessage(message, socket, false);
    EXPECT_EQ(log.at(level::error).size(), 1u);
    // An upper bound, because the test leaves open whether the session stays registered after the
    // refused answer.
    EXPECT_LE(clientRegistry.count(), 1u);
}

TEST(ClientRegistryRemoteDescription, UnknownIdIsFalse) {
    ClientRegistry registry;
    // The client has no peer connection, so the lookup of "A" has to fail before a description
    // could be applied to it.
    registry.insert("a", std::make_shared<Client>(nullptr));
    const rtc::Description answer(rtc::Description::Type::Answer);
    EXPECT_FALSE(registry.applyRemoteDescription("A", answer)) << "ids are case-sensitive";
}

}  // namespace
