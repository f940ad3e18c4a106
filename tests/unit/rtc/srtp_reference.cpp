#include "srtp_reference.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <stdexcept>

namespace media_test::srtp_reference {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(const rtc::binary& b) {
    return reinterpret_cast<const unsigned char*>(b.data());
}
unsigned char* bytes(rtc::binary& b) { return reinterpret_cast<unsigned char*>(b.data()); }

void check(int ok) {
    if (ok != 1) throw std::runtime_error("OpenSSL call failed");
}

// Payload offset of a plain RTP header (no CSRC, no extension in these tests).
constexpr size_t kHeader = 12;

}  // namespace

rtc::binary aesCmKeystream(const rtc::binary& key, const rtc::binary& iv, size_t length) {
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, bytes(key), bytes(iv)));
    rtc::binary zeros(length), out(length);
    int written = 0;
    check(
        EVP_EncryptUpdate(ctx.get(), bytes(out), &written, bytes(zeros), static_cast<int>(length)));
    return out;
}

rtc::binary deriveKey(const rtc::binary& masterKey, const rtc::binary& masterSalt, uint8_t label,
                      size_t length) {
    // x = key_id XOR master_salt, key_id = label || r (r = 0): the label sits 7 bytes from
    // the end of the 112-bit value; the IV is x * 2^16.
    rtc::binary iv(16);
    for (size_t i = 0; i < 14 && i < masterSalt.size(); ++i) iv[i] = masterSalt[i];
    iv[7] ^= std::byte{label};
    return aesCmKeystream(masterKey, iv, length);
}

rtc::binary protectAesCm(const rtc::binary& rtp, const rtc::binary& cipherKey,
                         const rtc::binary& cipherSalt, const rtc::binary& authKey) {
    // IV = (k_s * 2^16) XOR (SSRC * 2^64) XOR (i * 2^16), i = ROC || SEQ with ROC 0.
    rtc::binary iv(16);
    for (size_t i = 0; i < 14; ++i) iv[i] = cipherSalt[i];
    for (size_t i = 0; i < 4; ++i) iv[4 + i] ^= rtp[8 + i];
    iv[12] ^= rtp[2];
    iv[13] ^= rtp[3];
    rtc::binary out = rtp;
    const rtc::binary stream = aesCmKeystream(cipherKey, iv, rtp.size() - kHeader);
    for (size_t i = kHeader; i < out.size(); ++i) out[i] ^= stream[i - kHeader];
    // Authentication tag: HMAC-SHA1 over the packet and the ROC, 80 bits.
    rtc::binary authenticated = out;
    authenticated.resize(out.size() + 4);  // ROC = 0
    unsigned char tag[20];
    unsigned int tagLength = 0;
    HMAC(EVP_sha1(), authKey.data(), static_cast<int>(authKey.size()), bytes(authenticated),
         authenticated.size(), tag, &tagLength);
    for (size_t i = 0; i < 10; ++i) out.push_back(std::byte{tag[i]});
    return out;
}

rtc::binary protectGcm(const rtc::binary& rtp, const rtc::binary& key, const rtc::binary& salt) {
    // IV = (00 00 || SSRC || ROC || SEQ) XOR salt, RFC 7714 section 8.1.
    rtc::binary iv(12);
    for (size_t i = 0; i < 4; ++i) iv[2 + i] = rtp[8 + i];
    iv[10] = rtp[2];
    iv[11] = rtp[3];
    for (size_t i = 0; i < 12; ++i) iv[i] ^= salt[i];
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr));
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr));
    check(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(iv)));
    int written = 0;
    check(EVP_EncryptUpdate(ctx.get(), nullptr, &written, bytes(rtp), kHeader));  // AAD
    rtc::binary out(rtp.begin(), rtp.begin() + kHeader);
    out.resize(rtp.size() + 16);
    check(EVP_EncryptUpdate(ctx.get(), bytes(out) + kHeader, &written, bytes(rtp) + kHeader,
                            static_cast<int>(rtp.size() - kHeader)));
    check(EVP_EncryptFinal_ex(ctx.get(), bytes(out) + kHeader + written, &written));
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, bytes(out) + rtp.size()));
    return out;
}

}  // namespace media_test::srtp_reference
