#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rtc/rtcp.h"
#include "rtc/src/srtp_session.h"
#include "rtp_test_support.h"
#include "srtp_reference.h"

namespace {

using rtc::impl::SrtpProfile;
using rtc::impl::SrtpSession;
using media_test::fromHex;
using media_test::toHex;
namespace ref = media_test::srtp_reference;

// The reference sender itself against the RFCs' own vectors.
TEST(SrtpReference, MatchesRfc3711AndRfc7714Vectors) {
    // RFC 3711 Appendix B.2: AES-CM keystream.
    EXPECT_EQ(toHex(ref::aesCmKeystream(fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                                        fromHex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000"), 48)),
              "e03ead0935c95e80e166b16dd92b4eb4d23513162b02d0f72a43a2fe4a5f97ab"
              "41e95b3bb0a2e8dd477901e4fca894c0");
    // RFC 3711 Appendix B.3: key derivation.
    const rtc::binary masterKey = fromHex("E1F97A0D3E018BE0D64FA32C06DE4139");
    const rtc::binary masterSalt = fromHex("0EC675AD498AFEEBB6960B3AABE6");
    EXPECT_EQ(toHex(ref::deriveKey(masterKey, masterSalt, 0, 16)),
              "c61e7a93744f39ee10734afe3ff7a087");
    EXPECT_EQ(toHex(ref::deriveKey(masterKey, masterSalt, 2, 14)), "30cbbc08863d8c85d49db34a9ae1");
    EXPECT_EQ(toHex(ref::deriveKey(masterKey, masterSalt, 1, 20)),
              "cebe321f6ff7716b6fd4ab49af256a156d38baa4");
    // RFC 7714 section 16.1.1: AEAD_AES_128_GCM from session key and salt.
    const std::string text = "Gallia est omnis divisa in partes tres";
    rtc::binary packet = fromHex("8040f17b8041f8d35501a0b2");
    for (char c : text) packet.push_back(static_cast<std::byte>(c));
    EXPECT_EQ(toHex(ref::protectGcm(packet, fromHex("000102030405060708090a0b0c0d0e0f"),
                                    fromHex("517569642070726f2071756f"))),
              "8040f17b8041f8d35501a0b2f24de3a3fb34de6cacba861c9d7e4bcabe633bd50d294e6f"
              "42a5f47a51c7d19b36de3adf8833899d7f27beb16a9152cf765ee4390cce");
}

struct Keys {
    rtc::binary clientKey, serverKey, clientSalt, serverSalt;
    rtc::binary material() const {
        rtc::binary all = clientKey;  // RFC 5764 section 4.2 order
        for (const auto* part : {&serverKey, &clientSalt, &serverSalt}) {
            all.insert(all.end(), part->begin(), part->end());
        }
        return all;
    }
};

Keys keysFor(SrtpProfile profile) {
    const size_t salt = profile == SrtpProfile::AeadAes128Gcm ? 12 : 14;
    return {media_test::pattern(16, 1), media_test::pattern(16, 2), media_test::pattern(salt, 3),
            media_test::pattern(salt, 4)};
}

std::unique_ptr<SrtpSession> make(SrtpProfile profile, bool isClient) {
    const rtc::binary material = keysFor(profile).material();
    return SrtpSession::create(profile, material.data(), material.size(), isClient);
}

// The reference's protection of the stream's first packet with one side's master key and salt.
rtc::binary referenceProtect(SrtpProfile profile, const rtc::binary& rtp, const rtc::binary& key,
                             const rtc::binary& salt) {
    if (profile == SrtpProfile::AeadAes128Gcm) {
        rtc::binary padded = salt;
        padded.resize(14);
        return ref::protectGcm(rtp, ref::deriveKey(key, padded, 0, 16),
                               ref::deriveKey(key, padded, 2, 12));
    }
    return ref::protectAesCm(rtp, ref::deriveKey(key, salt, 0, 16),
                             ref::deriveKey(key, salt, 2, 14), ref::deriveKey(key, salt, 1, 20));
}

class SrtpSessionTest : public ::testing::TestWithParam<SrtpProfile> {
  protected:
    SrtpProfile profile = GetParam();
    std::unique_ptr<SrtpSession> client = make(profile, true);
    std::unique_ptr<SrtpSession> server = make(profile, false);
    rtc::binary out;
    rtc::binary back;
};

TEST_P(SrtpSessionTest, KnownAnswerForEachRole) {
    ASSERT_TRUE(client && server);
    const Keys keys = keysFor(profile);
    const rtc::binary rtp = media_test::makeRtp(0x1234, 0xCAFEBABE, media_test::pattern(160, 7), 111);
    ASSERT_TRUE(client->protectRtp(rtp.data(), rtp.size(), out));
    EXPECT_EQ(toHex(out), toHex(referenceProtect(profile, rtp, keys.clientKey, keys.clientSalt)));
    ASSERT_TRUE(server->protectRtp(rtp.data(), rtp.size(), out));
    EXPECT_EQ(toHex(out), toHex(referenceProtect(profile, rtp, keys.serverKey, keys.serverSalt)));
}

TEST_P(SrtpSessionTest, RoundTripsRtpAndRtcpBothWays) {
    ASSERT_TRUE(client && server);
    for (int i = 0; i < 50; ++i) {
        const rtc::binary rtp = media_test::makeRtp(static_cast<uint16_t>(65520 + i), 42,
                                                  media_test::pattern(1200, i), 96, 3000 * i);
        const rtc::binary kept = rtp;
        ASSERT_TRUE(client->protectRtp(rtp.data(), rtp.size(), out)) << i;
        EXPECT_EQ(rtp, kept);  // the caller's bytes are never touched
        EXPECT_GT(out.size(), rtp.size());
        ASSERT_TRUE(server->unprotectRtp(out.data(), out.size(), back)) << i;
        EXPECT_EQ(back, rtp);
    }
    rtc::binary rtcp;
    rtc::appendSenderReport(rtcp, {42, 0xe7d4a3b180000000ULL, 1, 2, 3, {}});
    rtc::appendSdesCname(rtcp, 42, "video-stream");
    ASSERT_TRUE(client->protectRtcp(rtcp.data(), rtcp.size(), out));
    ASSERT_TRUE(server->unprotectRtcp(out.data(), out.size(), back));
    EXPECT_EQ(back, rtcp);
    rtc::binary nack;
    rtc::appendGenericNack(nack, 7, 42, {1, 2});
    ASSERT_TRUE(server->protectRtcp(nack.data(), nack.size(), out));
    ASSERT_TRUE(client->unprotectRtcp(out.data(), out.size(), back));
    EXPECT_EQ(back, nack);
}

// A NACK retransmission repeats a sequence number up to the responder's 512 packets back.
TEST_P(SrtpSessionTest, RepeatsAnEarlierPacketForRetransmission) {
    ASSERT_TRUE(client && server);
    std::vector<rtc::binary> packets, protectedPackets;
    for (uint16_t seq = 0; seq < 600; ++seq) {
        packets.push_back(media_test::makeRtp(seq, 42, media_test::pattern(100, seq)));
        ASSERT_TRUE(client->protectRtp(packets.back().data(), packets.back().size(), out));
        protectedPackets.push_back(out);
    }
    for (uint16_t seq : {599, 300, 88}) {
        ASSERT_TRUE(client->protectRtp(packets[seq].data(), packets[seq].size(), out)) << seq;
        EXPECT_EQ(out, protectedPackets[seq]);  // same index, same bytes
    }
    // The receiver takes a packet once: a replay is refused.
    ASSERT_TRUE(server->unprotectRtp(protectedPackets[5].data(), protectedPackets[5].size(), back));
    EXPECT_FALSE(
        server->unprotectRtp(protectedPackets[5].data(), protectedPackets[5].size(), back));
    EXPECT_TRUE(back.empty());
}

TEST_P(SrtpSessionTest, RefusesTamperedOrMisdirectedPackets) {
    ASSERT_TRUE(client && server);
    const rtc::binary rtp = media_test::makeRtp(1, 42, media_test::pattern(100, 1));
    ASSERT_TRUE(client->protectRtp(rtp.data(), rtp.size(), out));
    rtc::binary tampered = out;
    tampered[20] ^= std::byte{1};
    EXPECT_FALSE(server->unprotectRtp(tampered.data(), tampered.size(), back));
    EXPECT_TRUE(back.empty());
    // The client's own inbound side expects the server's key.
    auto otherClient = make(profile, true);
    EXPECT_FALSE(otherClient->unprotectRtp(out.data(), out.size(), back));
    EXPECT_TRUE(server->unprotectRtp(out.data(), out.size(), back));
}

TEST_P(SrtpSessionTest, RefusesMalformedInput) {
    ASSERT_TRUE(client && server);
    const rtc::binary version1 = fromHex("406000010000000000000001aabbcc");
    const rtc::binary shortRtp = fromHex("8060000100000000000000");
    const rtc::binary huge = media_test::makeRtp(1, 42, rtc::binary(70000));
    const rtc::binary notRtcp = fromHex("00c90001 00000001");
    EXPECT_FALSE(client->protectRtp(nullptr, 100, out));
    EXPECT_FALSE(client->protectRtp(version1.data(), version1.size(), out));
    EXPECT_FALSE(client->protectRtp(shortRtp.data(), shortRtp.size(), out));
    EXPECT_FALSE(client->protectRtp(huge.data(), huge.size(), out));
    EXPECT_FALSE(client->protectRtcp(notRtcp.data(), notRtcp.size(), out));
    EXPECT_FALSE(client->protectRtcp(shortRtp.data(), 4, out));
    EXPECT_FALSE(server->unprotectRtp(shortRtp.data(), shortRtp.size(), out));
    EXPECT_FALSE(server->unprotectRtcp(notRtcp.data(), notRtcp.size(), out));
    const rtc::binary garbage = media_test::pattern(200, 5);
    EXPECT_FALSE(server->unprotectRtp(garbage.data(), garbage.size(), out));
    EXPECT_FALSE(server->unprotectRtcp(garbage.data(), garbage.size(), out));
    EXPECT_TRUE(out.empty());
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpSessionTest,
                         ::testing::Values(SrtpProfile::Aes128CmSha1_80,
                                           SrtpProfile::AeadAes128Gcm),
                         [](const auto& profileInfo) {
                             return profileInfo.param == SrtpProfile::AeadAes128Gcm
                                        ? std::string("AeadAes128Gcm")
                                        : std::string("Aes128CmSha1_80");
                         });

TEST(SrtpSession, KeyingMaterialOfTheWrongSize) {
    const rtc::binary material = keysFor(SrtpProfile::Aes128CmSha1_80).material();  // 60 bytes
    EXPECT_EQ(material.size(), 60u);
    EXPECT_TRUE(SrtpSession::create(SrtpProfile::Aes128CmSha1_80, material.data(), 60, true));
    EXPECT_FALSE(SrtpSession::create(SrtpProfile::AeadAes128Gcm, material.data(), 60, true));
    EXPECT_FALSE(SrtpSession::create(SrtpProfile::Aes128CmSha1_80, material.data(), 59, true));
    EXPECT_FALSE(SrtpSession::create(SrtpProfile::Aes128CmSha1_80, nullptr, 60, true));
    EXPECT_TRUE(SrtpSession::create(SrtpProfile::AeadAes128Gcm, material.data(), 56, false));
}

TEST(SrtpSession, ProfileIdsAndNames) {
    EXPECT_EQ(rtc::impl::srtpProfileFromId(0x0001), SrtpProfile::Aes128CmSha1_80);
    EXPECT_EQ(rtc::impl::srtpProfileFromId(0x0007), SrtpProfile::AeadAes128Gcm);
    EXPECT_FALSE(rtc::impl::srtpProfileFromId(0x0002));
    EXPECT_STREQ(rtc::impl::srtpProfileName(SrtpProfile::Aes128CmSha1_80),
                 "SRTP_AES128_CM_SHA1_80");
    EXPECT_STREQ(rtc::impl::srtpProfileName(SrtpProfile::AeadAes128Gcm), "SRTP_AEAD_AES_128_GCM");
    EXPECT_EQ(rtc::impl::srtpKeyingMaterialSize(SrtpProfile::AeadAes128Gcm), 56u);
}

}  // namespace
