#include "ws_url.h"

#include <cctype>
#include <stdexcept>
#include <string_view>

#include "constants.h"
#include "host_port.h"

namespace rtc::impl {
namespace {

[[noreturn]] void invalidUrl(const std::string& url, const std::string& why) {
    throw std::invalid_argument("Invalid WebSocket URL '" + url + "': " + why);
}

void checkCharacters(const std::string& url) {
    for (char c : url) {
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isspace(u) || std::iscntrl(u)) invalidUrl(url, "white space or control");
    }
    if (url.find('#') != std::string::npos) invalidUrl(url, "fragment not allowed");
}

}  // namespace

std::string WsUrl::hostHeader() const {
    std::string text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != (secure ? kDefaultWssPort : kDefaultWsPort)) text += ":" + std::to_string(port);
    return text;
}

WsUrl parseWsUrl(const std::string& url) {
    checkCharacters(url);
    size_t sep = url.find("://");
    if (sep == std::string::npos) invalidUrl(url, "missing scheme");
    std::string scheme = toLower(std::string_view(url).substr(0, sep));
    WsUrl result;
    if (scheme == "wss") {
        result.secure = true;
    } else if (scheme != "ws") {
        invalidUrl(url, "scheme is not ws or wss");
    }
    std::string_view rest = std::string_view(url).substr(sep + 3);
    size_t targetStart = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, targetStart);
    if (authority.find('@') != std::string_view::npos) invalidUrl(url, "user info not allowed");
    try {
        HostPort hostPort =
            parseHostPort(authority, result.secure ? kDefaultWssPort : kDefaultWsPort);
        result.host = std::move(hostPort.host);
        result.port = hostPort.port;
    } catch (const std::invalid_argument& e) {
        invalidUrl(url, e.what());
    }
    result.target =
        targetStart == std::string_view::npos ? "/" : std::string(rest.substr(targetStart));
    if (result.target.front() == '?') result.target.insert(0, "/");
    return result;
}

}  // namespace rtc::impl
