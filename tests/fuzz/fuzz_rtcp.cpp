// libFuzzer target for the RTCP and RTP parsers and the handlers and SRTP layer that take
// packets from the network: any bytes are parsed without reading out of bounds, the views stay
// inside the input, a NACK responder resends only what it stored, and SRTP refuses what it
// cannot authenticate. Anything else (crash, hang, sanitizer report) is a finding.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "rtc/rtcp.h"
#include "rtc/rtcpnackresponder.h"
#include "rtc/rtp.h"
#include "rtc/src/srtp_session.h"

namespace {

constexpr uint32_t kSsrc = 42;

std::shared_ptr<rtc::RtcpNackResponder> makeResponder(std::vector<rtc::binary>& stored) {
    auto responder = std::make_shared<rtc::RtcpNackResponder>(64);
    rtc::message_vector messages;
    for (uint16_t seq = 0; seq < 100; ++seq) {  // 36 .. 99 are kept
        rtc::binary packet(20, std::byte{static_cast<uint8_t>(seq)});
        packet[0] = std::byte{0x80};
        packet[1] = std::byte{96};
        packet[2] = std::byte{0};
        packet[3] = std::byte{static_cast<uint8_t>(seq)};
        packet[8] = packet[9] = packet[10] = std::byte{0};
        packet[11] = std::byte{kSsrc};
        if (seq >= 36) stored.push_back(packet);
        messages.emplace_back(std::move(packet));
    }
    responder->outgoingChain(messages, nullptr);
    return responder;
}

void checkRtcp(const std::byte* data, size_t size) {
    for (const rtc::RtcpPacketView& packet : rtc::parseRtcp(data, size)) {
        if (packet.size < 4 || packet.data < data || packet.data + packet.size > data + size) {
            __builtin_trap();
        }
        (void)rtc::decodeSenderReport(packet);
        (void)rtc::decodeReceiverReport(packet);
        (void)rtc::decodeSdesCnames(packet);
        (void)rtc::decodeGenericNack(packet);
        (void)rtc::decodePli(packet);
    }
}

void checkRtp(const std::byte* data, size_t size) {
    const auto rtp = rtc::parseRtp(data, size);
    if (!rtp) return;
    if (rtp->headerSize + rtp->payloadSize + rtp->paddingSize != size) __builtin_trap();
    if (rtp->header->getSize() != rtp->headerSize) __builtin_trap();
}

void checkNackResponder(const std::byte* data, size_t size) {
    static std::vector<rtc::binary> stored;
    static const auto responder = makeResponder(stored);
    rtc::message_vector incoming{
        rtc::Message(rtc::binary(data, data + size), rtc::Message::Control)};
    responder->incomingChain(incoming, [](rtc::Message message) {
        for (const rtc::binary& packet : stored) {
            if (packet == message.data) return;
        }
        __builtin_trap();  // resent something it never sent
    });
}

void checkSrtp(const std::byte* data, size_t size) {
    static const auto session = [] {
        const rtc::binary material(60, std::byte{0x5A});
        return rtc::impl::SrtpSession::create(rtc::impl::SrtpProfile::Aes128CmSha1_80,
                                              material.data(), material.size(), false);
    }();
    if (!session) __builtin_trap();
    rtc::binary out;
    if (rtc::isRtcp(data, size)) {
        if (session->unprotectRtcp(data, size, out)) __builtin_trap();  // unauthenticated
    } else if (session->unprotectRtp(data, size, out)) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const auto* data = reinterpret_cast<const std::byte*>(bytes);
    checkRtcp(data, size);
    checkRtp(data, size);
    checkNackResponder(data, size);
    checkSrtp(data, size);
    return 0;
}
