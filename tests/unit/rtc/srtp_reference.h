#pragma once

#include <cstdint>

#include "rtc/common.h"

// A small, slow, independent SRTP sender written from RFC 3711 and RFC 7714 on OpenSSL's
// primitives, to check libsrtp's output in the tests byte for byte. First packet of a stream
// only: rollover counter 0, key derivation rate 0.
namespace media_test::srtp_reference {

// AES-128 in counter mode (RFC 3711 section 4.1.1): `length` keystream bytes from a 16-byte IV.
rtc::binary aesCmKeystream(const rtc::binary& key, const rtc::binary& iv, size_t length);

// Key derivation (RFC 3711 section 4.3.1 with the AES-CM PRF of section 4.3.3): the session
// key of `label` from a master key and a 14-byte master salt. RFC 7714 section 11 uses the same
// for GCM, its 12-byte salt followed by two zero bytes.
rtc::binary deriveKey(const rtc::binary& masterKey, const rtc::binary& masterSalt, uint8_t label,
                      size_t length);

// SRTP with AES_CM_128_HMAC_SHA1_80 (RFC 3711 sections 4.1.1 and 4.2) from session keys.
rtc::binary protectAesCm(const rtc::binary& rtp, const rtc::binary& cipherKey,
                         const rtc::binary& cipherSalt, const rtc::binary& authKey);

// SRTP with AEAD_AES_128_GCM (RFC 7714 section 8) from a session key and 12-byte salt.
rtc::binary protectGcm(const rtc::binary& rtp, const rtc::binary& key, const rtc::binary& salt);

}  // namespace media_test::srtp_reference
