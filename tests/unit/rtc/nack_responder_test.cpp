#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "rtc/rtcp.h"
#include "rtc/rtcpnackresponder.h"
#include "rtp_test_support.h"

namespace {

using rtc::Message;
using rtc::message_vector;

constexpr uint32_t kSsrc = 2;

class NackResponderFixture : public ::testing::Test {
  protected:
    // Sends `count` packets from seq `first` on, keeping their bytes by sequence number.
    void sendPackets(uint16_t first, int count, uint32_t ssrc = kSsrc) {
        message_vector messages;
        for (int i = 0; i < count; ++i) {
            const auto seq = static_cast<uint16_t>(first + i);
            messages.emplace_back(media_test::makeRtp(seq, ssrc, media_test::pattern(50, seq)));
            sent[seq] = messages.back().data;
        }
        responder->outgoingChain(messages, nullptr);
    }

    // Feeds a NACK and returns what the responder resent.
    std::vector<rtc::binary> nack(const std::vector<uint16_t>& lost, uint32_t ssrc = kSsrc) {
        rtc::binary rtcp;
        rtc::appendGenericNack(rtcp, 0x1234, ssrc, lost);
        return feed(rtcp);
    }

    std::vector<rtc::binary> feed(const rtc::binary& rtcp) {
        message_vector incoming{Message(rtcp, Message::Control)};
        std::vector<rtc::binary> resent;
        responder->incomingChain(incoming, [&](Message m) {
            EXPECT_EQ(m.type, Message::Binary);
            resent.push_back(std::move(m.data));
        });
        EXPECT_EQ(incoming.size(), 1u);
        EXPECT_EQ(incoming[0].data, rtcp);  // passes on unchanged
        return resent;
    }

    std::vector<rtc::binary> sentPackets(const std::vector<uint16_t>& seqs) {
        std::vector<rtc::binary> packets;
        for (uint16_t seq : seqs) packets.push_back(sent.at(seq));
        return packets;
    }

    std::shared_ptr<rtc::RtcpNackResponder> responder =
        std::make_shared<rtc::RtcpNackResponder>(512);
    std::map<uint16_t, rtc::binary> sent;
};

TEST_F(NackResponderFixture, ResendsStoredAndIgnoresEvicted) {
    // 600 packets from 65000: the last 512 (65088 .. 65535, 0 .. 63) are kept.
    sendPackets(65000, 600);
    EXPECT_EQ(responder->storedPacketCount(), 512u);
    const std::vector<uint16_t> asked = {65000, 65087, 65088, 65090, 65535, 0, 1, 63, 64, 500};
    EXPECT_EQ(nack(asked), sentPackets({65088, 65090, 65535, 0, 1, 63}));
}

TEST_F(NackResponderFixture, BlpBitsNameTheFollowingPackets) {
    sendPackets(100, 20);
    rtc::binary rtcp = media_test::fromHex("81cd0003 00001234 00000002 00658001");  // PID 101
    EXPECT_EQ(feed(rtcp), sentPackets({101, 102, 117}));
}

TEST_F(NackResponderFixture, OtherSsrcDuplicatesAndOtherFeedback) {
    sendPackets(10, 5);
    EXPECT_TRUE(nack({10, 11}, kSsrc + 1).empty());
    EXPECT_EQ(nack({12, 12, 11, 12}), sentPackets({12, 11}));  // once each, in NACK order
    rtc::binary pli;
    rtc::appendPli(pli, 1, kSsrc);
    EXPECT_TRUE(feed(pli).empty());
    EXPECT_TRUE(feed(media_test::fromHex("81cd0005 00001234")).empty());  // length beyond end
}

TEST_F(NackResponderFixture, NackInsideACompoundPacket) {
    sendPackets(10, 5);
    rtc::binary compound;
    rtc::RtcpReceiverReport rr;
    rr.ssrc = 0x1234;
    rtc::appendReceiverReport(compound, rr);
    rtc::appendGenericNack(compound, 0x1234, kSsrc, {13});
    rtc::appendPli(compound, 0x1234, kSsrc);
    EXPECT_EQ(feed(compound), sentPackets({13}));
}

TEST_F(NackResponderFixture, ResentPacketsAreCopies) {
    sendPackets(10, 3);
    auto first = nack({11});
    ASSERT_EQ(first.size(), 1u);
    first[0].assign(first[0].size(), std::byte{0xEE});  // as SRTP would, in place
    EXPECT_EQ(nack({11}), sentPackets({11}));
}

TEST_F(NackResponderFixture, ResendsTheNewestOfTwoWithTheSameNumber) {
    sendPackets(10, 3);
    message_vector again{Message(media_test::makeRtp(11, kSsrc, media_test::pattern(7, 99)))};
    const rtc::binary newer = again[0].data;
    responder->outgoingChain(again, nullptr);
    EXPECT_EQ(nack({11}), std::vector<rtc::binary>{newer});
    EXPECT_EQ(nack({10, 12}), sentPackets({10, 12}));
}

TEST_F(NackResponderFixture, ControlAndMalformedOutgoingAreNotStored) {
    message_vector messages{
        Message(media_test::fromHex("81ce0002 00000001 00000002"), Message::Control),
        Message(media_test::fromHex("806000"))};
    responder->outgoingChain(messages, nullptr);
    EXPECT_EQ(responder->storedPacketCount(), 0u);
    EXPECT_EQ(messages.size(), 2u);
}

// One NACK can make the responder look up at most 1024 numbers, however many it names.
TEST(NackResponder, BoundsTheWorkOfOneNack) {
    auto responder = std::make_shared<rtc::RtcpNackResponder>(2000);
    message_vector messages;
    std::vector<uint16_t> all;
    for (uint16_t seq = 0; seq < 2000; ++seq) {
        messages.emplace_back(media_test::makeRtp(seq, kSsrc, {}));
        all.push_back(seq);
    }
    responder->outgoingChain(messages, nullptr);
    rtc::binary rtcp;
    rtc::appendGenericNack(rtcp, 1, kSsrc, all);
    message_vector incoming{Message(rtcp, Message::Control)};
    size_t resent = 0;
    responder->incomingChain(incoming, [&](Message) { ++resent; });
    EXPECT_EQ(resent, 1024u);
}

TEST(NackResponder, CapacityIsCutToOnePerSequenceNumber) {
    auto responder = std::make_shared<rtc::RtcpNackResponder>(100000);
    message_vector messages;
    for (uint32_t i = 0; i < 70000; ++i) {
        messages.emplace_back(media_test::makeRtp(static_cast<uint16_t>(i), kSsrc, {}));
    }
    responder->outgoingChain(messages, nullptr);
    EXPECT_EQ(responder->storedPacketCount(), 65536u);
}

TEST(NackResponder, CapacityZeroKeepsNothing) {
    auto responder = std::make_shared<rtc::RtcpNackResponder>(0);
    message_vector messages{Message(media_test::makeRtp(1, kSsrc, {}))};
    responder->outgoingChain(messages, nullptr);
    EXPECT_EQ(responder->storedPacketCount(), 0u);
    rtc::binary rtcp;
    rtc::appendGenericNack(rtcp, 1, kSsrc, {1});
    message_vector incoming{Message(rtcp, Message::Control)};
    int resent = 0;
    responder->incomingChain(incoming, [&](Message) { ++resent; });
    EXPECT_EQ(resent, 0);
}

TEST(NackResponder, SmallRingEvictsOldestFirst) {
    auto responder = std::make_shared<rtc::RtcpNackResponder>(2);
    message_vector messages;
    for (uint16_t seq : {1, 2, 3}) messages.emplace_back(media_test::makeRtp(seq, kSsrc, {}));
    responder->outgoingChain(messages, nullptr);
    rtc::binary rtcp;
    rtc::appendGenericNack(rtcp, 1, kSsrc, {1, 2, 3});
    message_vector incoming{Message(rtcp, Message::Control)};
    std::vector<uint16_t> resent;
    responder->incomingChain(incoming, [&](Message m) {
        resent.push_back(static_cast<uint16_t>(std::to_integer<int>(m.data[2]) << 8 |
                                               std::to_integer<int>(m.data[3])));
    });
    EXPECT_EQ(resent, (std::vector<uint16_t>{2, 3}));
}

}  // namespace
