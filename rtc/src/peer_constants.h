#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Named constants of the peer connection's layers (ICE, DTLS, SCTP, data channels), with their
// units.
namespace rtc::impl {

using namespace std::chrono_literals;

// Peer connection
inline constexpr auto kConnectTimeout = 30s;  // remote description until Connected

// DTLS
inline constexpr size_t kDtlsMtu = 1200;      // bytes of UDP payload, a safe path MTU
inline constexpr size_t kDtlsMaxRecord = 16384;  // plaintext bytes (RFC 6347 section 4.1)
inline constexpr auto kDtlsTimerTick = 50ms;  // retransmission checks while handshaking
inline constexpr auto kDtlsHandshakeTimeout = 30s;

// SCTP (RFC 8831 section 6, RFC 8841)
inline constexpr uint16_t kSctpPort = 5000;  // the default port (RFC 8841 section 5.1)
// SCTP packets leave room for a DTLS record's header, explicit IV and tag (up to 48 bytes)
inline constexpr uint32_t kSctpMtu = static_cast<uint32_t>(kDtlsMtu) - 48;
inline constexpr uint16_t kSctpStreams = 1024;  // outgoing and incoming streams asked for
inline constexpr int kSctpSocketBuffer = 1024 * 1024;  // bytes, send and receive
inline constexpr size_t kLocalMaxMessageSize = 262144;  // bytes we accept (a=max-message-size)
// What a peer accepts when its description does not say (RFC 8841 section 6.1)
inline constexpr size_t kDefaultRemoteMaxMessageSize = 65536;
// Bytes queued on the association above which a send is refused
inline constexpr size_t kMaxBufferedAmount = 16 * 1024 * 1024;

}  // namespace rtc::impl
