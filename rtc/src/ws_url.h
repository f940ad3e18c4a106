#pragma once

#include <cstdint>
#include <string>

// WebSocket URLs (RFC 6455 section 3).
namespace rtc::impl {

struct WsUrl {
    bool secure = false;             // wss
    std::string host;                // IPv6 literals without brackets
    uint16_t port = 0;               // the scheme's default when absent: 80 for ws, 443 for wss
    std::string target;              // path and query, "/" when absent
    std::string hostHeader() const;  // the HTTP Host field: host, and the port unless default
};

// Parses "ws://host[:port][/path][?query]" and "wss://...". The scheme is case-insensitive.
// Throws std::invalid_argument for another scheme, user info, a fragment (RFC 6455 section 3
// forbids it), a bad host or port, or white space.
WsUrl parseWsUrl(const std::string& url);

}  // namespace rtc::impl
