#include "rtc/src/ws_url.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

struct UrlCase {
    std::string url;
    bool secure;
    std::string host;
    uint16_t port;
    std::string target;
    std::string hostHeader;
};

class WsUrlValid : public ::testing::TestWithParam<UrlCase> {};

TEST_P(WsUrlValid, Parses) {
    const UrlCase& c = GetParam();
    rtc::impl::WsUrl url = rtc::impl::parseWsUrl(c.url);
    EXPECT_EQ(url.secure, c.secure);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.target, c.target);
    EXPECT_EQ(url.hostHeader(), c.hostHeader);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, WsUrlValid,
    ::testing::Values(UrlCase{"ws://example.net", false, "example.net", 80, "/", "example.net"},
                      UrlCase{"wss://example.net/", true, "example.net", 443, "/", "example.net"},
                      UrlCase{"WSS://example.net:8443/connect?token=a%20b", true, "example.net",
                              8443, "/connect?token=a%20b", "example.net:8443"},
                      UrlCase{"ws://0.0.0.0:8443/connect?name=u&partnerName=GSu", false, "0.0.0.0",
                              8443, "/connect?name=u&partnerName=GSu", "0.0.0.0:8443"},
                      UrlCase{"ws://[::1]:9000/p", false, "::1", 9000, "/p", "[::1]:9000"},
                      UrlCase{"wss://[2001:db8::2]", true, "2001:db8::2", 443, "/",
                              "[2001:db8::2]"},
                      UrlCase{"ws://h?x=1", false, "h", 80, "/?x=1", "h"},
                      UrlCase{"ws://h:80/a/b", false, "h", 80, "/a/b", "h"}));

class WsUrlInvalid : public ::testing::TestWithParam<std::string> {};

TEST_P(WsUrlInvalid, Throws) {
    EXPECT_THROW(rtc::impl::parseWsUrl(GetParam()), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Urls, WsUrlInvalid,
                         ::testing::Values("", "example.net", "http://example.net", "ws://",
                                           "ws:///path", "ws://h:0", "ws://h:70000", "ws://h:/",
                                           "ws://[::1", "ws://[::1]x/", "ws://user@h/",
                                           "ws://h/#frag", "ws://h/a b", "ws://h\n/"));

}  // namespace
