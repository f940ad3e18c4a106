#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Named constants of the rtc library, with their units.
namespace rtc::impl {

using namespace std::chrono_literals;

// Callback executor
inline constexpr auto kCallbackThreadIdleExit = 5s;  // an idle callback thread ends after this
inline constexpr size_t kMaxPendingLogLines = 4096;  // lines waiting for the log callback

// I/O pool
inline constexpr unsigned kIoThreads = 2;
inline constexpr auto kIoThreadExitWait = 2s;  // exit() waits this long for detached threads

// WebSocket
inline constexpr auto kDefaultConnectionTimeout = 10s;         // resolve + TCP + TLS + HTTP upgrade
inline constexpr size_t kDefaultMaxMessageSize = 1024 * 1024;  // bytes
inline constexpr auto kCloseTimeout = 5s;  // our close frame until the peer's answer
inline constexpr auto kIdleTimeout = 30s;  // silence that ends a connection; a ping is
                                           // sent after half of it (RFC 6455 section 5.5.2)
inline constexpr size_t kMaxUpgradeRequestSize = 16 * 1024;  // HTTP upgrade request, bytes
inline constexpr auto kAcceptRetryDelay = 100ms;             // after a failed accept (e.g. EMFILE)
inline constexpr uint16_t kDefaultWsPort = 80;               // RFC 6455 section 3
inline constexpr uint16_t kDefaultWssPort = 443;             // RFC 6455 section 3

// ICE servers
inline constexpr uint16_t kDefaultStunPort = 3478;   // RFC 7064 section 3.2, RFC 7065 section 3
inline constexpr uint16_t kDefaultStunsPort = 5349;  // same sections, over TLS

// Self-signed certificate
inline constexpr long kCertificateValidity = 365L * 24 * 3600;  // seconds
inline constexpr long kCertificateBackdate = 3600;              // seconds before now

}  // namespace rtc::impl
