#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Pieces of URL parsing shared by the WebSocket and ICE server URLs (RFC 3986).
namespace rtc::impl {

struct HostPort {
    std::string host;  // IPv6 literals without brackets
    uint16_t port;
};

// Splits "host", "host:port", "[v6]" or "[v6]:port". Throws std::invalid_argument for an empty
// or malformed host, or a port that is not a decimal number from 1 to 65535.
HostPort parseHostPort(std::string_view authority, uint16_t defaultPort);

// True for an IPv4 or IPv6 address in text form.
bool isIpLiteral(const std::string& host);

// "%41" becomes "A". Throws std::invalid_argument for a bad escape.
std::string percentDecode(std::string_view text);

std::string toLower(std::string_view text);

}  // namespace rtc::impl
