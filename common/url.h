// A parsed URL and its parser.
#pragma once

#include <optional>
#include <string>

struct URL {
    std::string scheme;    // lower case: "ws", "wss", "http", "udp", ...
    std::string user;      // user info before '@', up to ':'
    std::string password;  // user info after ':'
    std::string host;      // without brackets for IPv6 literals: "::1"
    int port = 0;          // given port, else the scheme's default (ws 80, wss 443, http 80,
                           // https 443), else 0
    std::string path;      // from the first '/' after the authority, "" when absent
    std::string query;     // after '?', without it
    std::string fragment;  // after '#', without it
};

class URLParser {
public:
    // "scheme://[user[:password]@]host[:port][/path][?query][#fragment]". No URL for text that
    // does not have this shape: no scheme, an empty host, a port that is not 1 to 65535, an
    // unclosed IPv6 bracket, spaces or control characters.
    static std::optional<URL> parse_url(const std::string& text);
};
