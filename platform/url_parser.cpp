// URLParser: "scheme://[user[:password]@]host[:port][/path][?query][#fragment]" after
// RFC 3986. A URL that does not have this shape yields no URL and one warning line with the
// reason (not the text, which may carry a password).
#include <cctype>
#include <cstddef>
#include <string>

#include "common/logger.h"
#include "common/url.h"

namespace {

constexpr int kMaxPort = 65535;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// RFC 3986 3.1: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool validScheme(const std::string& scheme) {
    if (scheme.empty() || !isAlpha(scheme[0])) return false;
    for (char c : scheme) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// RFC 3986 3.2.2: reg-name = *( unreserved / pct-encoded / sub-delims ); an IPv4 address is
// made of the same characters.
bool validRegName(const std::string& host) {
    static const std::string kAllowed = "-._~%!$&'()*+,;=";
    for (char c : host) {
        if (!isAlpha(c) && !isDigit(c) && kAllowed.find(c) == std::string::npos) return false;
    }
    return true;
}

// An IPv6 literal between the brackets (RFC 3986 3.2.2): hex digits and colons, possibly
// ending in a dotted IPv4 address, with at least one colon.
bool validIpv6(const std::string& host) {
    if (host.find(':') == std::string::npos) return false;
    for (char c : host) {
        if (!isHexDigit(c) && c != ':' && c != '.') return false;
    }
    return true;
}

bool hasSpaceOrControl(const std::string& text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return true;
    }
    return false;
}

// Digits only, 1 to 65535; -1 otherwise.
int parsePort(const std::string& digits) {
    if (digits.empty()) return -1;
    int value = 0;
    for (char c : digits) {
        if (!isDigit(c)) return -1;
        value = value * 10 + (c - '0');
        if (value > kMaxPort) return -1;
    }
    return value >= 1 ? value : -1;
}

int defaultPort(const std::string& scheme) {
    if (scheme == "ws" || scheme == "http") return 80;
    if (scheme == "wss" || scheme == "https") return 443;
    return 0;
}

// Splits "host[:port]" (the authority without user info) into the URL; the reason on failure.
const char* parseHostPort(const std::string& hostPort, URL& url) {
    std::string portText;
    bool havePort = false;
    if (!hostPort.empty() && hostPort[0] == '[') {
        const std::size_t close = hostPort.find(']');
        if (close == std::string::npos) return "unclosed '[' in the host";
        url.host = hostPort.substr(1, close - 1);
        if (!validIpv6(url.host)) return "bad IPv6 literal";
        const std::string after = hostPort.substr(close + 1);
        if (!after.empty() && after[0] != ':') return "characters after the IPv6 literal";
        havePort = !after.empty();
        if (havePort) portText = after.substr(1);
    } else {
        const std::size_t colon = hostPort.find(':');
        url.host = hostPort.substr(0, colon);
        havePort = colon != std::string::npos;
        if (havePort) portText = hostPort.substr(colon + 1);
        if (!validRegName(url.host)) return "bad character in the host";
    }
    if (url.host.empty()) return "empty host";
    url.port = havePort ? parsePort(portText) : defaultPort(url.scheme);
    if (url.port < 0) return "port is not a number from 1 to 65535";
    return nullptr;
}

// Fills the URL from `text`; the reason when it has not the shape of one.
const char* parseInto(const std::string& text, URL& url) {
    if (hasSpaceOrControl(text)) return "space or control character";
    const std::size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos) return "no \"://\"";
    url.scheme = text.substr(0, schemeEnd);
    if (!validScheme(url.scheme)) return "bad scheme";
    for (char& c : url.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    const std::size_t authorityStart = schemeEnd + 3;
    const std::size_t authorityEnd = text.find_first_of("/?#", authorityStart);
    std::string authority = text.substr(authorityStart, authorityEnd - authorityStart);
    const std::string rest = authorityEnd == std::string::npos ? "" : text.substr(authorityEnd);

    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        const std::string userInfo = authority.substr(0, at);
        const std::size_t colon = userInfo.find(':');
        url.user = userInfo.substr(0, colon);
        if (colon != std::string::npos) url.password = userInfo.substr(colon + 1);
        authority.erase(0, at + 1);
    }
    if (const char* reason = parseHostPort(authority, url)) return reason;

    // RFC 3986 3.5: the fragment starts at the first '#'; 3.4: the query at the first '?'
    // before it.
    const std::size_t hash = rest.find('#');
    if (hash != std::string::npos) url.fragment = rest.substr(hash + 1);
    const std::string beforeHash = rest.substr(0, hash);
    const std::size_t question = beforeHash.find('?');
    if (question != std::string::npos) url.query = beforeHash.substr(question + 1);
    url.path = beforeHash.substr(0, question);
    return nullptr;
}

}  // namespace

std::optional<URL> URLParser::parse_url(const std::string& text) {
    try {
        URL url;
        if (const char* reason = parseInto(text, url)) {
            yovapp::Logger::log(yovapp::level::warning, "URL not parsed: %s", reason);
            return std::nullopt;
        }
        return url;
    } catch (...) {  // out of memory, or the log line failed
        return std::nullopt;
    }
}
