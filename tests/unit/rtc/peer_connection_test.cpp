// rtc::PeerConnection. Anywhere: the offer it makes and the misuse it refuses. In a network
// namespace of their own (scripts/run_in_netns, as root; the PeerConnectionPeer tests skip without
// it), against aiortc as the answerer: the streamer's three data channels, messages of every
// kind both ways, the peer's max-message-size, a wrong fingerprint, the peer vanishing or
// closing, close(), destruction from inside a callback, and a run of sessions that must leave
// no thread, descriptor or memory behind.
#include "rtc/peerconnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pc_test_support.h"
#include "sdptransform/sdptransform.h"

namespace {

using namespace std::chrono_literals;
using namespace pc_test;
using rtc::Description;
using rtc::PeerConnection;
using rtc_test::eventually;

template <typename T>
std::string text(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// An answer to nobody: valid, with no candidate.
std::string syntheticAnswer() {
    return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE data\r\n"
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
           "a=mid:data\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuv\r\n"
           "a=fingerprint:sha-256 "
           "8C:71:B6:8B:ED:11:21:4F:66:63:3F:1D:A0:F2:83:99:3A:51:FE:F0:5D:3F:1B:E6:3E:49:28:"
           "2A:03:92:4F:8A\r\na=setup:active\r\na=sctp-port:5000\r\n";
}

TEST(PeerConnection, StateTexts) {
    using S = PeerConnection::State;
    using G = PeerConnection::GatheringState;
    const std::vector<std::pair<S, std::string>> states = {
        {S::New, "new"},       {S::Connecting, "connecting"}, {S::Connected, "connected"},
        {S::Disconnected, "disconnected"}, {S::Failed, "failed"}, {S::Closed, "closed"}};
    for (const auto& [state, name] : states) EXPECT_EQ(text(state), name);
    EXPECT_EQ(text(G::New), "new");
    EXPECT_EQ(text(G::InProgress), "in-progress");
    EXPECT_EQ(text(G::Complete), "complete");
}

TEST(PeerConnection, OfferIsCompleteWhenGatheringCompletes) {
    PeerConnection pc;
    auto log = attachLog(pc);
    auto channels = openStreamerChannels(pc);
    EXPECT_EQ(pc.gatheringState(), PeerConnection::GatheringState::New);
    EXPECT_FALSE(pc.localDescription());
    auto offer = makeOffer(pc);
    ASSERT_TRUE(offer);
    EXPECT_TRUE(log->waitFor("gathering in-progress"));
    EXPECT_TRUE(log->waitFor("gathering complete"));
    EXPECT_EQ(log->count("gathering"), 2u);
    EXPECT_EQ(pc.state(), PeerConnection::State::New);

    EXPECT_EQ(offer->type(), Description::Type::Offer);
    EXPECT_EQ(offer->typeString(), "offer");
    std::string sdp = *offer;
    for (const char* line : {"a=group:BUNDLE data\r\n", "a=msid-semantic: WMS\r\n",
                             " UDP/DTLS/SCTP webrtc-datachannel\r\n", "a=mid:data\r\n",
                             "a=setup:actpass\r\n", "a=sctp-port:5000\r\n",
                             "a=max-message-size:262144\r\n", "a=end-of-candidates\r\n",
                             "a=fingerprint:sha-256 "}) {
        EXPECT_NE(sdp.find(line), std::string::npos) << line;
    }
    EXPECT_GE(offer->iceUfrag().value_or("").size(), 4u);  // RFC 8839 section 5.4
    EXPECT_GE(offer->icePwd().value_or("").size(), 22u);
    ASSERT_TRUE(offer->fingerprint());
    EXPECT_EQ(offer->fingerprint()->value.size(), 32u * 3 - 1);
    ASSERT_FALSE(offer->candidates().empty());
    EXPECT_NE(offer->candidates()[0].find(" typ host"), std::string::npos);
    nlohmann::json parsed = sdptransform::parse(sdp);
    EXPECT_EQ(parsed["media"].size(), 1u);
    EXPECT_EQ(parsed["media"][0]["candidates"].size(), offer->candidates().size());

    // One certificate per process; fresh ICE credentials per connection.
    PeerConnection other;
    other.createDataChannel("x");
    auto second = makeOffer(other);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->fingerprint()->value, offer->fingerprint()->value);
    EXPECT_NE(second->iceUfrag(), offer->iceUfrag());
}

// The port of a "candidate:..." value (RFC 8839 section 5.1).
int candidatePort(const std::string& candidate) {
    std::istringstream in(candidate);
    std::string word;
    for (int i = 0; i < 6 && in >> word; ++i) {
    }
    return std::stoi(word);
}

TEST(PeerConnection, ConfigurationShapesTheCandidates) {
    rtc::Configuration ranged;
    ranged.portRangeBegin = 47000;
    ranged.portRangeEnd = 47009;
    PeerConnection pc(ranged);
    pc.createDataChannel("x");
    auto offer = makeOffer(pc);
    ASSERT_TRUE(offer);
    ASSERT_FALSE(offer->candidates().empty());
    for (const std::string& candidate : offer->candidates()) {
        int port = candidatePort(candidate);
        EXPECT_TRUE(port >= 47000 && port <= 47009) << candidate;
    }

    rtc::Configuration relayOnly;  // and no TURN server: nothing to offer, but an end
    relayOnly.iceTransportPolicy = rtc::TransportPolicy::Relay;
    PeerConnection relay(relayOnly);
    relay.createDataChannel("x");
    auto relayOffer = makeOffer(relay);
    ASSERT_TRUE(relayOffer);
    EXPECT_TRUE(relayOffer->candidates().empty());
    EXPECT_TRUE(relayOffer->endOfCandidates());
}

TEST(PeerConnection, RefusesMisuse) {
    EXPECT_THROW(Description("this is no SDP", "answer"), std::invalid_argument);
    Description answer(syntheticAnswer(), "answer");
    {
        PeerConnection pc;
        EXPECT_THROW(pc.setRemoteDescription(answer), std::logic_error);  // no offer yet
        EXPECT_THROW(pc.setLocalDescription(Description::Type::Answer), std::logic_error);
        rtc::DataChannelInit both;
        both.reliability.maxRetransmits = 0;
        both.reliability.maxPacketLifeTime = 100ms;
        EXPECT_THROW(pc.createDataChannel("x", both), std::invalid_argument);
        auto channel = pc.createDataChannel("x");
        EXPECT_THROW(channel->send(std::string("too early")), std::runtime_error);
        ASSERT_TRUE(makeOffer(pc));
        EXPECT_THROW(pc.setRemoteDescription(Description(syntheticAnswer(), "offer")),
                     std::logic_error);
        std::string noPrint = replaceLines(syntheticAnswer(), "a=fingerprint:", "");
        EXPECT_THROW(pc.setRemoteDescription(Description(noPrint, "answer")),
                     std::invalid_argument);
        std::string noIce = replaceLines(syntheticAnswer(), "a=ice-pwd:", "");
        EXPECT_THROW(pc.setRemoteDescription(Description(noIce, "answer")),
                     std::invalid_argument);
        pc.setRemoteDescription(answer);
        EXPECT_EQ(pc.state(), PeerConnection::State::Connecting);
        EXPECT_THROW(pc.setRemoteDescription(answer), std::logic_error);  // a second answer
        EXPECT_EQ(pc.remoteDescription()->iceUfrag(), "abcd");
        // We are the DTLS server (the answer is active): odd stream ids (RFC 8832 section 6).
        EXPECT_EQ(channel->stream(), 1);
    }
    PeerConnection closed;
    closed.close();
    EXPECT_THROW(closed.setLocalDescription(), std::logic_error);
    EXPECT_THROW(closed.createDataChannel("x"), std::logic_error);
}

TEST(PeerConnection, CloseIsReportedOnceAndClosesChannels) {
    PeerConnection pc;
    auto log = attachLog(pc);
    auto channels = openStreamerChannels(pc);
    auto channelLog = attachLog(*channels[0]);
    ASSERT_TRUE(makeOffer(pc));
    pc.close();
    pc.close();
    EXPECT_TRUE(log->waitFor("state closed"));
    EXPECT_TRUE(channelLog->waitFor("closed"));
    EXPECT_EQ(pc.state(), PeerConnection::State::Closed);
    EXPECT_TRUE(channels[0]->isClosed());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log->count("state"), 1u);
}

TEST(PeerConnection, DestructionCallsNoCallback) {
    auto log = std::make_shared<LineLog>();
    {
        PeerConnection pc;
        log = attachLog(pc);
        ASSERT_TRUE(makeOffer(pc));
        log->waitFor("gathering complete");
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log->count("state"), 0u);
}

// The thread count once idle callback threads have ended (they do after 5 s).
size_t settledThreadCount() {
    size_t count = threadCount();
    for (auto stable = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - stable < 6s;) {
        std::this_thread::sleep_for(200ms);
        size_t now = threadCount();
        if (now != count) stable = std::chrono::steady_clock::now();
        count = now;
    }
    return count;
}

// --- against aiortc ---

class PeerConnectionPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inNetworkNamespace()) {
            GTEST_SKIP() << "needs its network namespace: ctest -R rtc_peer_connection_netns "
                            "(as root)";
        }
        peer_ = std::make_unique<Answerer>();
    }

    // Offers, applies the peer's answer (edited by edit), and waits for Connected.
    void connect(const std::function<std::string(std::string)>& edit = nullptr) {
        log_ = attachLog(*pc_);
        channels_ = openStreamerChannels(*pc_);
        for (const auto& channel : channels_) channelLogs_.push_back(attachLog(*channel));
        auto offer = makeOffer(*pc_);
        ASSERT_TRUE(offer);
        std::string answer = peer_->answer(*offer);
        ASSERT_FALSE(answer.empty()) << "no answer from aiortc";
        pc_->setRemoteDescription(Description(edit ? edit(answer) : answer, "answer"));
        if (!edit) {
            ASSERT_TRUE(log_->waitFor("state connected", 20s)) << "not connected";
        }
    }

    bool allOpen() {
        for (const auto& log : channelLogs_) {
            if (!log->waitFor("open", 10s)) return false;
        }
        return true;
    }

    std::unique_ptr<Answerer> peer_;
    std::shared_ptr<PeerConnection> pc_ = std::make_shared<PeerConnection>();
    std::shared_ptr<LineLog> log_;
    std::vector<std::shared_ptr<rtc::DataChannel>> channels_;
    std::vector<std::shared_ptr<LineLog>> channelLogs_;
};

TEST_F(PeerConnectionPeer, StreamerChannelsOpenWithTheirOptions) {
    connect();
    ASSERT_TRUE(allOpen());
    std::vector<std::string> states;
    for (const std::string& line : log_->all()) {
        if (line.rfind("state ", 0) == 0) states.push_back(line);
    }
    EXPECT_EQ(states, (std::vector<std::string>{"state connecting", "state connected"}));
    EXPECT_EQ(log_->count("state connecting"), 1u);
    EXPECT_EQ(log_->count("state connected"), 1u);
    std::vector<int> streams;
    for (const auto& channel : channels_) {
        SCOPED_TRACE(channel->label());
        EXPECT_TRUE(channel->isOpen());
        ASSERT_TRUE(channel->stream());
        streams.push_back(*channel->stream());
        auto line = peer_->out().waitFor("CHANNEL " + channel->label() + " ");
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, "CHANNEL " + channel->label() + " id=" +
                             std::to_string(*channel->stream()) +
                             " ordered=False maxRetransmits=0 protocol=");
    }
    // aiortc answers active, so we are the DTLS server and take odd ids (RFC 8832 section 6).
    EXPECT_EQ(streams, (std::vector<int>{1, 3, 5}));
}

TEST_F(PeerConnectionPeer, MessagesOfEveryKindBothWays) {
    connect();
    ASSERT_TRUE(allOpen());
    struct Case {
        rtc::message_variant message;
        std::string peerLine;  // as the peer reports it
        std::string echoLine;  // as our channel reports the echo
    };
    const std::vector<Case> cases = {
        {std::string("hello"), "TEXT telemetry \"hello\"", "text hello"},
        {std::string(""), "TEXT telemetry \"\"", "text "},
        {std::string("h\xC3\xA9llo \xE2\x9C\x93"), "TEXT telemetry \"h\\u00e9llo \\u2713\"",
         "text h\xC3\xA9llo \xE2\x9C\x93"},
        {rtc_test::bytes({0, 1, 2, 255}), "BINARY telemetry 4 000102ff", "binary 000102ff"},
        {rtc::binary{}, "BINARY telemetry 0 ", "binary "},
    };
    auto& telemetry = channels_[1];
    auto& echoes = channelLogs_[1];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peerLine);
        bool isBinary = std::holds_alternative<rtc::binary>(c.message);
        EXPECT_TRUE(telemetry->send(c.message));
        auto line = peer_->out().waitFor(isBinary ? "BINARY telemetry " : "TEXT telemetry ");
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, c.peerLine);
        auto echo = echoes->waitFor(isBinary ? "binary" : "text");
        ASSERT_TRUE(echo);
        EXPECT_EQ(*echo, c.echoLine);
    }
    // The raw-bytes form, and messages the peer starts on another channel.
    const std::byte raw[] = {std::byte(0x31), std::byte(0x32)};
    EXPECT_TRUE(channels_[0]->send(raw, sizeof(raw)));
    EXPECT_EQ(peer_->out().waitFor("BINARY joystick "), "BINARY joystick 2 3132");
    peer_->command(R"({"cmd": "send", "label": "bitrate", "text": "{\"available\": 1500}"})");
    EXPECT_EQ(channelLogs_[2]->waitFor("text "), "text {\"available\": 1500}");
    peer_->command(R"({"cmd": "send", "label": "bitrate", "hex": ""})");
    EXPECT_EQ(channelLogs_[2]->waitFor("binary"), "binary ");
}

TEST_F(PeerConnectionPeer, PeersMaxMessageSizeIsHonoured) {
    connect();
    ASSERT_TRUE(allOpen());
    auto& joystick = channels_[0];
    ASSERT_EQ(joystick->maxMessageSize(), 65536u);  // what aiortc's answer says
    EXPECT_TRUE(joystick->send(rtc::binary(65536, std::byte(7))));
    auto line = peer_->out().waitFor("BINARY joystick ");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->substr(0, 23), "BINARY joystick 65536 s");
    EXPECT_THROW(joystick->send(rtc::binary(65537, std::byte(7))), std::runtime_error);
    EXPECT_THROW(joystick->send(std::string(65537, 'x')), std::runtime_error);
}

TEST_F(PeerConnectionPeer, SmallerLimitOfTheAnswerIsHonoured) {
    connect([](std::string answer) {
        return replaceLines(answer, "a=max-message-size:", "a=max-message-size:1000");
    });
    ASSERT_TRUE(log_->waitFor("state connected", 20s));
    ASSERT_TRUE(allOpen());
    EXPECT_EQ(channels_[1]->maxMessageSize(), 1000u);
    EXPECT_TRUE(channels_[1]->send(std::string(1000, 'a')));
    EXPECT_TRUE(peer_->out().waitFor("TEXT telemetry \"aaaa"));
    EXPECT_THROW(channels_[1]->send(std::string(1001, 'a')), std::runtime_error);
}

TEST_F(PeerConnectionPeer, WrongFingerprintFails) {
    connect([](std::string answer) {
        size_t at = answer.find("a=fingerprint:sha-256 ") + 22;
        answer[at] = answer[at] == 'A' ? 'B' : 'A';  // one nibble off
        return answer;
    });
    EXPECT_TRUE(log_->waitFor("state failed", 20s));
    EXPECT_EQ(log_->count("state connected"), 0u);
    EXPECT_EQ(pc_->state(), PeerConnection::State::Failed);
    for (const auto& channel : channels_) EXPECT_FALSE(channel->isOpen());
    EXPECT_EQ(channelLogs_[0]->count("open"), 0u);
}

TEST_F(PeerConnectionPeer, VanishedPeerEndsTheConnection) {
    connect();
    ASSERT_TRUE(allOpen());
    peer_->process().kill9();
    // Consent expires within 30 s of the last answer (RFC 7675 section 5.1).
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually(
        [&] {
            auto state = pc_->state();
            return state == PeerConnection::State::Disconnected ||
                   state == PeerConnection::State::Failed;
        },
        40s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
    EXPECT_TRUE(channelLogs_[0]->waitFor("closed"));
    EXPECT_THROW(channels_[0]->send(std::string("gone")), std::runtime_error);
}

TEST_F(PeerConnectionPeer, PeerClosingDisconnects) {
    connect();
    ASSERT_TRUE(allOpen());
    peer_->command(R"({"cmd": "close"})");
    EXPECT_TRUE(log_->waitFor("state disconnected", 15s));
    for (const auto& log : channelLogs_) EXPECT_TRUE(log->waitFor("closed"));
}

TEST_F(PeerConnectionPeer, CloseEndsItOnBothSides) {
    connect();
    ASSERT_TRUE(allOpen());
    pc_->close();
    EXPECT_TRUE(log_->waitFor("state closed"));
    for (const auto& log : channelLogs_) EXPECT_TRUE(log->waitFor("closed"));
    // The ABORT reaches aiortc, which closes its channels at once.
    EXPECT_TRUE(peer_->out().waitFor("CLOSED joystick", 10s));
    EXPECT_EQ(log_->count("state"), 3u);  // connecting, connected, closed
}

TEST_F(PeerConnectionPeer, DestroyedFromItsOwnCallback) {
    std::mutex mutex;
    std::shared_ptr<PeerConnection> holder = pc_;
    std::atomic<bool> returned{false};
    pc_->onStateChange([&](PeerConnection::State state) {
        if (state != PeerConnection::State::Connected) return;
        std::shared_ptr<PeerConnection> last;
        {
            std::lock_guard<std::mutex> lock(mutex);
            last = std::move(holder);
        }
        last.reset();  // the last reference: the connection goes while its callback runs
        returned = true;
    });
    std::weak_ptr<PeerConnection> weak = pc_;
    channels_ = openStreamerChannels(*pc_);
    auto offer = makeOffer(*pc_);
    ASSERT_TRUE(offer);
    std::string answer = peer_->answer(*offer);
    ASSERT_FALSE(answer.empty());
    pc_->setRemoteDescription(Description(answer, "answer"));
    pc_.reset();
    EXPECT_TRUE(eventually([&] { return returned.load(); }, 20s));
    EXPECT_TRUE(weak.expired());
    // A channel that reached the peer before the end is closed there by our ABORT.
    if (peer_->out().waitFor("CHANNEL ", 2s)) {
        EXPECT_TRUE(peer_->out().waitFor("CLOSED", 10s));
    }
}

TEST_F(PeerConnectionPeer, StunServerGivesAReflexiveCandidate) {
    rtc_test::PeerProcess stun("stun_server.py", {"10.200.0.2", "203.0.113.7", "40404"});
    uint16_t port = stun.waitListening();
    ASSERT_NE(port, 0);
    rtc::Configuration config;
    config.iceServers.emplace_back("stun:10.200.0.2:" + std::to_string(port));
    PeerConnection pc(config);
    pc.createDataChannel("x");
    auto offer = makeOffer(pc, 20s);
    ASSERT_TRUE(offer);
    EXPECT_TRUE(stun.out().waitFor("BINDING "));
    bool reflexive = false;
    for (const std::string& candidate : offer->candidates()) {
        reflexive |= candidate.find(" 203.0.113.7 40404 typ srflx ") != std::string::npos;
    }
    EXPECT_TRUE(reflexive) << std::string(*offer);
}

// Sessions ended in every phase: before the offer is complete, after it, while connecting,
// connected, and from inside the Connected callback. RTC_TEST_SESSIONS sets their number.
TEST_F(PeerConnectionPeer, SessionsLeaveNothingBehind) {
    const char* env = std::getenv("RTC_TEST_SESSIONS");
    const int sessions = env ? std::atoi(env) : 50;
    auto runSession = [&](int phase) {
        auto pc = std::make_shared<PeerConnection>();
        auto log = attachLog(*pc);
        auto channels = openStreamerChannels(*pc);
        auto bitrate = attachLog(*channels[2]);
        if (phase == 0) {
            pc->setLocalDescription();
            return;
        }
        auto offer = makeOffer(*pc);
        ASSERT_TRUE(offer);
        if (phase == 1) return;
        std::string answer = peer_->answer(*offer);
        ASSERT_FALSE(answer.empty());
        if (phase == 4) {
            auto holder = std::make_shared<std::shared_ptr<PeerConnection>>(pc);
            auto done = std::make_shared<std::atomic<bool>>(false);
            pc->onStateChange([holder, done](PeerConnection::State state) {
                if (state != PeerConnection::State::Connected) return;
                holder->reset();
                *done = true;
            });
            pc->setRemoteDescription(Description(answer, "answer"));
            pc.reset();
            ASSERT_TRUE(eventually([&] { return done->load(); }, 20s));
            return;
        }
        pc->setRemoteDescription(Description(answer, "answer"));
        if (phase == 3) {
            ASSERT_TRUE(bitrate->waitFor("open", 20s));
            ASSERT_TRUE(channels[2]->send(std::string("bye")));
        }
    };
    runSession(3);  // the process-wide parts (certificate, usrsctp) come into being once
    const size_t threads = settledThreadCount();
    const size_t descriptors = openDescriptors();
    const size_t heap = heapInUse();
    for (int i = 0; i < sessions; ++i) {
        SCOPED_TRACE(i);
        runSession(i % 5);
        if (HasFatalFailure()) return;
    }
    EXPECT_TRUE(eventually([&] { return threadCount() <= threads; }, 20s))
        << threadCount() << " threads, " << threads << " before";
    EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptors; }, 10s))
        << openDescriptors() << " descriptors, " << descriptors << " before";
    // Allowed: the peer's lines that the test keeps (about 1 KiB a session) and usrsctp's
    // time-wait tags of closed associations. A leaked ICE agent or DTLS session (each well over
    // 4 KiB) would show.
    const size_t allowed = 256 * 1024 + static_cast<size_t>(sessions) * 4 * 1024;
    EXPECT_LT(heapInUse(), heap + allowed) << heapInUse() << " bytes, " << heap << " before";
}

}  // namespace
