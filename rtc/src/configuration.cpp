#include "rtc/configuration.h"

#include <stdexcept>
#include <string_view>

#include "constants.h"
#include "host_port.h"

namespace rtc {
namespace {

using impl::toLower;

[[noreturn]] void invalidUrl(const std::string& url, const std::string& why) {
    throw std::invalid_argument("Invalid ICE server URL '" + url + "': " + why);
}

struct Scheme {
    IceServer::Type type;
    bool secure;
};

// True when text after the first colon is a port: "host:3478" has no scheme.
bool startsWithHostPort(std::string_view rest, size_t colon) {
    if (colon == std::string_view::npos || rest.front() == '[') return true;
    std::string_view after = rest.substr(colon + 1);
    return !after.empty() && after.find_first_not_of("0123456789") == std::string_view::npos;
}

// Takes the scheme (and an optional "//") off the front of rest.
Scheme takeScheme(const std::string& url, std::string_view& rest) {
    size_t colon = rest.find(':');
    std::string scheme = colon == std::string_view::npos ? "" : toLower(rest.substr(0, colon));
    Scheme result{IceServer::Type::Stun, false};
    if (scheme == "stun" || scheme == "stuns") {
        result = {IceServer::Type::Stun, scheme == "stuns"};
    } else if (scheme == "turn" || scheme == "turns") {
        result = {IceServer::Type::Turn, scheme == "turns"};
    } else if (startsWithHostPort(rest, colon)) {
        return result;  // a STUN server
    } else {
        invalidUrl(url, "unknown scheme");
    }
    rest.remove_prefix(colon + 1);
    if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
    return result;
}

// Applies "?transport=udp|tcp" (RFC 7065 section 3) to server.
void applyQuery(const std::string& url, std::string_view query, bool secure, IceServer& server) {
    if (query.empty()) return;
    if (server.type != IceServer::Type::Turn) invalidUrl(url, "a STUN URL takes no query");
    const std::string_view key = "transport=";
    if (query.substr(0, key.size()) != key) invalidUrl(url, "unknown query");
    std::string transport = toLower(query.substr(key.size()));
    if (transport == "tcp") {
        server.relayType = secure ? IceServer::RelayType::TurnTls : IceServer::RelayType::TurnTcp;
    } else if (transport != "udp" || secure) {
        invalidUrl(url, "unknown transport");
    }
}

// Takes "user:pass@" off the front of authority.
void takeUserInfo(const std::string& url, std::string_view& authority, IceServer& server) {
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return;
    std::string_view userInfo = authority.substr(0, at);
    size_t colon = userInfo.find(':');
    try {
        server.username = impl::percentDecode(userInfo.substr(0, colon));
        if (colon != std::string_view::npos) {
            server.password = impl::percentDecode(userInfo.substr(colon + 1));
        }
    } catch (const std::invalid_argument& e) {
        invalidUrl(url, e.what());
    }
    authority.remove_prefix(at + 1);
}

}  // namespace

IceServer::IceServer(const std::string& url)
    : port(0), type(Type::Stun), relayType(RelayType::TurnUdp) {
    std::string_view rest(url);
    if (rest.empty()) invalidUrl(url, "empty");
    Scheme scheme = takeScheme(url, rest);
    type = scheme.type;
    if (scheme.secure) relayType = RelayType::TurnTls;
    size_t question = rest.find('?');
    std::string_view authority = rest.substr(0, question);
    if (question != std::string_view::npos) {
        applyQuery(url, rest.substr(question + 1), scheme.secure, *this);
    }
    takeUserInfo(url, authority, *this);
    uint16_t defaultPort = scheme.secure ? impl::kDefaultStunsPort : impl::kDefaultStunPort;
    try {
        impl::HostPort hostPort = impl::parseHostPort(authority, defaultPort);
        hostname = std::move(hostPort.host);
        port = hostPort.port;
    } catch (const std::invalid_argument& e) {
        invalidUrl(url, e.what());
    }
}

IceServer::IceServer(std::string hostname_, uint16_t port_)
    : hostname(std::move(hostname_)),
      port(port_),
      type(Type::Stun),
      relayType(RelayType::TurnUdp) {}

}  // namespace rtc
