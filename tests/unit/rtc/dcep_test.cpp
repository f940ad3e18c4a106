// DCEP messages (RFC 8832 section 5): the exact bytes of an OPEN, round trips of every channel
// type, and the malformed messages that decode must refuse.
#include "rtc/src/dcep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace rtc::impl::dcep;

rtc::binary bytes(std::initializer_list<int> values) {
    rtc::binary out;
    for (int v : values) out.push_back(std::byte(v));
    return out;
}

rtc::binary withText(rtc::binary head, const std::string& text) {
    for (char c : text) head.push_back(std::byte(static_cast<unsigned char>(c)));
    return head;
}

TEST(Dcep, OpenOfAnUnorderedChannelWithoutRetransmissions) {
    Open open;
    open.channelType = ChannelType::PartialReliableRexmit;
    open.unordered = true;
    open.reliabilityParameter = 0;
    open.label = "joystick";
    // type OPEN, channel type 0x81, priority 256, parameter 0, label length 8, protocol 0
    rtc::binary expected =
        withText(bytes({0x03, 0x81, 0x01, 0x00, 0, 0, 0, 0, 0x00, 0x08, 0x00, 0x00}), "joystick");
    EXPECT_EQ(encodeOpen(open), expected);
    EXPECT_EQ(encodeAck(), bytes({0x02}));
}

TEST(Dcep, RoundTrips) {
    struct Case {
        ChannelType type;
        bool unordered;
        uint32_t parameter;
        std::string label;
        std::string protocol;
    };
    const std::vector<Case> cases = {
        {ChannelType::Reliable, false, 0, "telemetry", ""},
        {ChannelType::PartialReliableRexmit, true, 0, "bitrate", ""},
        {ChannelType::PartialReliableRexmit, false, 7, "", "mavlink"},
        {ChannelType::PartialReliableTimed, true, 1500, "\xC3\xA9t\xC3\xA9", "json"},
        {ChannelType::PartialReliableTimed, false, 0xFFFFFFFF, std::string(300, 'x'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Open open;
        open.channelType = c.type;
        open.unordered = c.unordered;
        open.priority = 512;
        open.reliabilityParameter = c.parameter;
        open.label = c.label;
        open.protocol = c.protocol;
        rtc::binary encoded = encodeOpen(open);
        auto decoded = decode(encoded.data(), encoded.size());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->type, MessageType::Open);
        EXPECT_EQ(decoded->open.channelType, c.type);
        EXPECT_EQ(decoded->open.unordered, c.unordered);
        EXPECT_EQ(decoded->open.priority, 512);
        EXPECT_EQ(decoded->open.reliabilityParameter, c.parameter);
        EXPECT_EQ(decoded->open.label, c.label);
        EXPECT_EQ(decoded->open.protocol, c.protocol);
    }
}

TEST(Dcep, ReliableChannelsSendNoParameter) {
    Open open;
    open.reliabilityParameter = 99;  // meaningless for a reliable channel (RFC 8832 5.1)
    rtc::binary encoded = encodeOpen(open);
    EXPECT_EQ(rtc::binary(encoded.begin() + 4, encoded.begin() + 8), bytes({0, 0, 0, 0}));
}

TEST(Dcep, AckAndTrailingBytes) {
    auto ack = decode(bytes({0x02}).data(), 1);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->type, MessageType::Ack);
    // Bytes after the label and protocol are not part of them.
    rtc::binary open = withText(bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1}), "abcXYZ");
    auto decoded = decode(open.data(), open.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->open.label, "ab");
    EXPECT_EQ(decoded->open.protocol, "c");
}

TEST(Dcep, MalformedMessagesAreRefused) {
    const std::vector<std::pair<const char*, rtc::binary>> cases = {
        {"empty", {}},
        {"unknown type", bytes({0x05})},
        {"open header cut", bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"label past the end", withText(bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0}), "abcd")},
        {"protocol past the end",
         withText(bytes({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF}), "ab")},
        {"unknown channel type", bytes({0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"unknown unordered type", bytes({0x03, 0x83, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const auto& [name, message] : cases) {
        EXPECT_FALSE(decode(message.data(), message.size())) << name;
    }
    EXPECT_FALSE(decode(nullptr, 4));
}

TEST(Dcep, OverlongLabelIsRefused) {
    Open open;
    open.label.assign(0x10000, 'a');
    EXPECT_THROW(encodeOpen(open), std::invalid_argument);
}

}  // namespace
