#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rtc/mediahandler.h"
#include "rtc/rtcpnackresponder.h"
#include "rtc/rtcpsrreporter.h"
#include "rtc/rtp.h"
#include "rtc/rtppacketizer.h"
#include "rtp_test_support.h"

namespace {

using rtc::Message;
using rtc::message_vector;

// Records each hook call in a shared journal and tags outgoing messages with its name.
class Recorder : public rtc::MediaHandler {
  public:
    Recorder(std::string name, std::vector<std::string>& journal)
        : name_(std::move(name)), journal_(journal) {}

    void outgoing(message_vector& messages, const rtc::message_callback&) override {
        journal_.push_back("out " + name_);
        for (Message& m : messages) m.data.push_back(std::byte{static_cast<uint8_t>(name_[0])});
    }
    void incoming(message_vector&, const rtc::message_callback&) override {
        journal_.push_back("in " + name_);
    }

  private:
    std::string name_;
    std::vector<std::string>& journal_;
};

// Emits one packet through `send` from the hook it is told to.
class Emitter : public rtc::MediaHandler {
  public:
    explicit Emitter(bool fromIncoming) : fromIncoming_(fromIncoming) {}
    void outgoing(message_vector&, const rtc::message_callback& send) override {
        if (!fromIncoming_) send(Message(rtc::binary{std::byte{'E'}}));
    }
    void incoming(message_vector&, const rtc::message_callback& send) override {
        if (fromIncoming_) send(Message(rtc::binary{std::byte{'E'}}));
    }

  private:
    bool fromIncoming_;
};

std::string text(const rtc::binary& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(MediaHandler, PlainHandlerPassesEverythingThrough) {
    auto root = std::make_shared<rtc::MediaHandler>();
    const rtc::binary rtp = media_test::makeRtp(7, 42, media_test::pattern(20, 1));
    message_vector out{Message(rtp)};
    int sunk = 0;
    root->outgoingChain(out, [&](Message) { ++sunk; });
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, rtp);
    message_vector in{Message(rtp, Message::Control)};
    root->incomingChain(in, [&](Message) { ++sunk; });
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].data, rtp);
    EXPECT_EQ(sunk, 0);
}

TEST(MediaHandler, OutgoingRootToEndIncomingEndToRoot) {
    std::vector<std::string> journal;
    auto root = std::make_shared<Recorder>("a", journal);
    root->addToChain(std::make_shared<Recorder>("b", journal));
    root->addToChain(std::make_shared<Recorder>("c", journal));  // appended after b
    message_vector messages{Message(rtc::binary{})};
    root->outgoingChain(messages, nullptr);
    EXPECT_EQ(text(messages[0].data), "abc");
    root->incomingChain(messages, nullptr);
    EXPECT_EQ(journal,
              (std::vector<std::string>{"out a", "out b", "out c", "in c", "in b", "in a"}));
}

TEST(MediaHandler, EmittedPacketsPassTheHandlersAfterTheEmitter) {
    for (bool fromIncoming : {false, true}) {
        std::vector<std::string> journal;
        auto root = std::make_shared<Recorder>("a", journal);
        root->addToChain(std::make_shared<Emitter>(fromIncoming));
        root->addToChain(std::make_shared<Recorder>("c", journal));
        std::vector<std::string> sunk;
        auto sink = [&](Message m) { sunk.push_back(text(m.data)); };
        message_vector messages;
        if (fromIncoming) {
            root->incomingChain(messages, sink);
        } else {
            root->outgoingChain(messages, sink);
        }
        // The packet made by the middle handler went through "c" only, then to the sink.
        EXPECT_EQ(sunk, std::vector<std::string>{"Ec"}) << fromIncoming;
    }
}

TEST(MediaHandler, RefusesNullAndLoops) {
    std::vector<std::string> journal;
    auto a = std::make_shared<Recorder>("a", journal);
    auto b = std::make_shared<Recorder>("b", journal);
    a->addToChain(b);
    a->addToChain(nullptr);
    a->addToChain(a);  // itself
    b->addToChain(a);  // a's chain already holds b
    EXPECT_EQ(a->next(), b);
    EXPECT_EQ(b->next(), nullptr);
    message_vector messages{Message(rtc::binary{})};
    a->outgoingChain(messages, nullptr);
    EXPECT_EQ(text(messages[0].data), "ab");
}

// The audio track's chain: packetizer, sender-report reporter, NACK responder.
TEST(MediaHandler, AudioTrackChain) {
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(2, "audio-stream", 111, 48000);
    auto root = std::make_shared<rtc::AudioRtpPacketizer<48000>>(config);
    auto reporter = std::make_shared<rtc::RtcpSrReporter>(config);
    auto responder = std::make_shared<rtc::RtcpNackResponder>(512);
    root->addToChain(reporter);
    root->addToChain(responder);
    ASSERT_EQ(root->next(), reporter);
    ASSERT_EQ(reporter->next(), responder);

    reporter->setNeedsToReport();
    const uint16_t seq = config->sequenceNumber;
    message_vector messages{Message(media_test::pattern(80, 9))};
    root->outgoingChain(messages, nullptr);
    // The reporter saw the packetized frame (80 payload octets) and added its report after it.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].type, Message::Binary);
    EXPECT_EQ(messages[0].data.size(), 92u);
    EXPECT_EQ(messages[1].type, Message::Control);
    EXPECT_EQ(reporter->octetCount(), 80u);
    // The responder stored the RTP packet, not the report.
    EXPECT_EQ(responder->storedPacketCount(), 1u);

    rtc::binary nack;
    rtc::appendGenericNack(nack, 1, 2, {seq});
    message_vector incoming{Message(nack, Message::Control)};
    std::vector<rtc::binary> sent;
    root->incomingChain(incoming, [&](Message m) { sent.push_back(m.data); });
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], messages[0].data);
    EXPECT_EQ(incoming.size(), 1u);  // the NACK itself reaches the track
}

}  // namespace
