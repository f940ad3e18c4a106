#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "rtc/configuration.h"

namespace {

using Type = rtc::IceServer::Type;
using Relay = rtc::IceServer::RelayType;

struct ValidCase {
    std::string url;
    std::string hostname;
    uint16_t port;
    Type type;
    Relay relay;
    std::string username;
    std::string password;
};

class IceServerValid : public ::testing::TestWithParam<ValidCase> {};

TEST_P(IceServerValid, ParsesEveryField) {
    const ValidCase& c = GetParam();
    rtc::IceServer server(c.url);
    EXPECT_EQ(server.hostname, c.hostname);
    EXPECT_EQ(server.port, c.port);
    EXPECT_EQ(server.type, c.type);
    EXPECT_EQ(server.relayType, c.relay);
    EXPECT_EQ(server.username, c.username);
    EXPECT_EQ(server.password, c.password);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, IceServerValid,
    ::testing::Values(ValidCase{"stun:stun.example.net:3478", "stun.example.net", 3478, Type::Stun,
                                Relay::TurnUdp, "", ""},
                      ValidCase{"stun:stun.example.net", "stun.example.net", 3478, Type::Stun,
                                Relay::TurnUdp, "", ""},
                      ValidCase{"STUN:Host.Example:19302", "Host.Example", 19302, Type::Stun,
                                Relay::TurnUdp, "", ""},
                      ValidCase{"stuns:secure.example", "secure.example", 5349, Type::Stun,
                                Relay::TurnTls, "", ""},
                      ValidCase{"stun://10.0.0.1:1234", "10.0.0.1", 1234, Type::Stun,
                                Relay::TurnUdp, "", ""},
                      ValidCase{"stun:[2001:db8::1]:3479", "2001:db8::1", 3479, Type::Stun,
                                Relay::TurnUdp, "", ""},
                      ValidCase{"stun:[::1]", "::1", 3478, Type::Stun, Relay::TurnUdp, "", ""},
                      ValidCase{"stun.example.net:3478", "stun.example.net", 3478, Type::Stun,
                                Relay::TurnUdp, "", ""},
                      ValidCase{"turn:turn.example.net:3478?transport=udp", "turn.example.net",
                                3478, Type::Turn, Relay::TurnUdp, "", ""},
                      ValidCase{"turn:turn.example.net?transport=tcp", "turn.example.net", 3478,
                                Type::Turn, Relay::TurnTcp, "", ""},
                      ValidCase{"turn:turn.example.net", "turn.example.net", 3478, Type::Turn,
                                Relay::TurnUdp, "", ""},
                      ValidCase{"turns:turn.example.net", "turn.example.net", 5349, Type::Turn,
                                Relay::TurnTls, "", ""},
                      ValidCase{"turns:turn.example.net:443?transport=tcp", "turn.example.net", 443,
                                Type::Turn, Relay::TurnTls, "", ""},
                      ValidCase{"turn:user:p%40ss@[::1]:3478?transport=udp", "::1", 3478,
                                Type::Turn, Relay::TurnUdp, "user", "p@ss"},
                      ValidCase{"turn:alice@turn.example.net", "turn.example.net", 3478, Type::Turn,
                                Relay::TurnUdp, "alice", ""},
                      ValidCase{"stun:h:65535", "h", 65535, Type::Stun, Relay::TurnUdp, "", ""}));

class IceServerInvalid : public ::testing::TestWithParam<std::string> {};

TEST_P(IceServerInvalid, Throws) {
    EXPECT_THROW(rtc::IceServer server(GetParam()), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Urls, IceServerInvalid,
                         ::testing::Values("", "stun:", "turn:", "http://stun.example.net",
                                           "ftp:host", "stun:host:0", "stun:host:65536",
                                           "stun:host:12a", "stun:host:", "stun:[2001:db8::1",
                                           "stun:[not-v6]:3478", "stun:2001:db8::1",
                                           "stun:host?transport=udp", "turn:host?transport=sctp",
                                           "turns:host?transport=udp", "turn:host?foo=bar",
                                           "turn:host name", "turn:u%zz@host", "stun:ho/st"));

TEST(IceServer, HostAndPortConstructorIsStun) {
    rtc::IceServer server("192.0.2.7", 3478);
    EXPECT_EQ(server.hostname, "192.0.2.7");
    EXPECT_EQ(server.port, 3478);
    EXPECT_EQ(server.type, Type::Stun);
    EXPECT_TRUE(server.username.empty());
}

TEST(Configuration, DefaultsMatchTheLibrary) {
    rtc::Configuration config;
    EXPECT_TRUE(config.iceServers.empty());
    EXPECT_EQ(config.iceTransportPolicy, rtc::TransportPolicy::All);
    EXPECT_FALSE(config.disableAutoNegotiation);
    EXPECT_EQ(config.portRangeBegin, 1024);
    EXPECT_EQ(config.portRangeEnd, 65535);
    EXPECT_FALSE(config.maxMessageSize.has_value());
}

}  // namespace
