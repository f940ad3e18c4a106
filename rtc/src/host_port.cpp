#include "host_port.h"

#include <arpa/inet.h>

#include <cctype>
#include <stdexcept>

namespace rtc::impl {
namespace {

[[noreturn]] void invalid(std::string_view what, std::string_view text) {
    throw std::invalid_argument(std::string(what) + ": '" + std::string(text) + "'");
}

// reg-name characters that a host name may use (RFC 3986 section 3.2.2, without escapes).
bool isHostNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

uint16_t parsePort(std::string_view text) {
    if (text.empty() || text.size() > 5) invalid("Invalid port", text);
    unsigned long value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) invalid("Invalid port", text);
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value == 0 || value > 65535) invalid("Invalid port", text);
    return static_cast<uint16_t>(value);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

HostPort parseHostPort(std::string_view authority, uint16_t defaultPort) {
    HostPort result{std::string(), defaultPort};
    std::string_view rest;
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) invalid("Invalid IPv6 literal", authority);
        result.host = std::string(authority.substr(1, close - 1));
        in6_addr addr{};
        if (inet_pton(AF_INET6, result.host.c_str(), &addr) != 1) {
            invalid("Invalid IPv6 literal", authority);
        }
        rest = authority.substr(close + 1);
    } else {
        size_t colon = authority.find(':');
        result.host = std::string(authority.substr(0, colon));
        if (result.host.empty()) invalid("Missing host", authority);
        for (char c : result.host) {
            if (!isHostNameChar(c)) invalid("Invalid host", authority);
        }
        rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    if (!rest.empty()) {
        if (rest.front() != ':') invalid("Invalid host", authority);
        result.port = parsePort(rest.substr(1));
    }
    return result;
}

bool isIpLiteral(const std::string& host) {
    in6_addr addr6{};
    in_addr addr4{};
    return inet_pton(AF_INET6, host.c_str(), &addr6) == 1 ||
           inet_pton(AF_INET, host.c_str(), &addr4) == 1;
}

std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
        int low = high >= 0 ? hexValue(text[i + 2]) : -1;
        if (low < 0) invalid("Invalid percent escape", text);
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string toLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace rtc::impl
