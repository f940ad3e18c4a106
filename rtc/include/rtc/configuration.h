#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtc {

enum class TransportPolicy { All = 0, Relay = 1 };

struct IceServer {
    enum class Type { Stun, Turn };
    enum class RelayType { TurnUdp, TurnTcp, TurnTls };

    // Parses a STUN or TURN URL (RFC 7064, RFC 7065):
    //   stun:host[:port]  stuns:host[:port]  turn:host[:port][?transport=udp|tcp]
    //   turns:host[:port][?transport=tcp]
    // The scheme is case-insensitive and may be followed by "//"; a URL without a scheme is a
    // STUN server. The host is a name, an IPv4 address or an IPv6 literal in brackets (stored
    // without them). Default ports: 3478 for stun and turn, 5349 for stuns and turns.
    // "user:pass@" before the host sets username and password (percent-decoded).
    // Throws std::invalid_argument for anything else.
    IceServer(const std::string& url);
    // A STUN server at hostname:port.
    IceServer(std::string hostname, uint16_t port);

    std::string hostname;
    uint16_t port;
    Type type;
    std::string username;
    std::string password;
    RelayType relayType;  // TurnUdp for STUN servers
};

struct Configuration {
    std::vector<IceServer> iceServers;
    TransportPolicy iceTransportPolicy = TransportPolicy::All;
    bool disableAutoNegotiation = false;
    uint16_t portRangeBegin = 1024, portRangeEnd = 65535;
    std::optional<size_t> maxMessageSize;
};

}  // namespace rtc
