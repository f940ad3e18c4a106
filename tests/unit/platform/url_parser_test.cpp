// URLParser::parse_url: the parts of well-formed URLs, the schemes' default ports, and no
// URL (with one warning that does not repeat the text) for malformed ones.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/logger.h"
#include "common/url.h"

namespace {

struct Good {
    const char* text;
    URL expected;
};

URL url(const char* scheme, const char* user, const char* password, const char* host, int port,
        const char* path, const char* query, const char* fragment) {
    return URL{scheme, user, password, host, port, path, query, fragment};
}

// Records log lines while it exists, then puts the previous backend back.
class LogCapture : public yovapp::LoggerBackend {
public:
    LogCapture() {
        std::lock_guard<std::mutex> lock(yovapp::Logger::_mutex);
        previous_ = yovapp::Logger::_ilogger;
        yovapp::Logger::_ilogger = this;
    }
    ~LogCapture() override {
        std::lock_guard<std::mutex> lock(yovapp::Logger::_mutex);
        yovapp::Logger::_ilogger = previous_;
    }
    int log(yovapp::level lvl, const char* text) noexcept override {
        levels.push_back(lvl);
        lines.emplace_back(text);
        return 0;
    }
    void flush() noexcept override {}
    std::vector<yovapp::level> levels;
    std::vector<std::string> lines;

private:
    yovapp::LoggerBackend* previous_ = nullptr;
};

TEST(UrlParser, PartsOfWellFormedUrls) {
    const Good cases[] = {
        {"ws://example.com", url("ws", "", "", "example.com", 80, "", "", "")},
        {"wss://signal.example.net/", url("wss", "", "", "signal.example.net", 443, "/", "", "")},
        {"http://h", url("http", "", "", "h", 80, "", "", "")},
        {"https://h/x", url("https", "", "", "h", 443, "/x", "", "")},
        {"udp://ground.example.net", url("udp", "", "", "ground.example.net", 0, "", "", "")},
        {"WSS://Host.Example:8443/connect?token=abc#top",
         url("wss", "", "", "Host.Example", 8443, "/connect", "token=abc", "top")},
        {"ws://127.0.0.1:8443/connect?name=unit7&partnerName=GSunit7",
         url("ws", "", "", "127.0.0.1", 8443, "/connect", "name=unit7&partnerName=GSunit7", "")},
        {"ws://host:1", url("ws", "", "", "host", 1, "", "", "")},
        {"ws://host:65535", url("ws", "", "", "host", 65535, "", "", "")},
        {"ws://host:00080", url("ws", "", "", "host", 80, "", "", "")},
        {"ws://[::1]", url("ws", "", "", "::1", 80, "", "", "")},
        {"wss://[2001:db8::1]:9000/p", url("wss", "", "", "2001:db8::1", 9000, "/p", "", "")},
        {"ws://[::ffff:192.0.2.1]/", url("ws", "", "", "::ffff:192.0.2.1", 80, "/", "", "")},
        {"ws://user@host:7", url("ws", "user", "", "host", 7, "", "", "")},
        {"ws://user:pw@host/", url("ws", "user", "pw", "host", 80, "/", "", "")},
        {"ws://user:pa:ss@[::1]:99?x", url("ws", "user", "pa:ss", "::1", 99, "", "x", "")},
        {"ws://host?a=1&b=2#f?g", url("ws", "", "", "host", 80, "", "a=1&b=2", "f?g")},
        {"ws://host#frag", url("ws", "", "", "host", 80, "", "", "frag")},
        {"ws://host/a/b?c#d", url("ws", "", "", "host", 80, "/a/b", "c", "d")},
        {"ws://host/a@b:c", url("ws", "", "", "host", 80, "/a@b:c", "", "")},
        {"turn+tls.x-y://h:3478", url("turn+tls.x-y", "", "", "h", 3478, "", "", "")},
    };
    for (const Good& c : cases) {
        const auto parsed = URLParser::parse_url(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed->scheme, c.expected.scheme) << c.text;
        EXPECT_EQ(parsed->user, c.expected.user) << c.text;
        EXPECT_EQ(parsed->password, c.expected.password) << c.text;
        EXPECT_EQ(parsed->host, c.expected.host) << c.text;
        EXPECT_EQ(parsed->port, c.expected.port) << c.text;
        EXPECT_EQ(parsed->path, c.expected.path) << c.text;
        EXPECT_EQ(parsed->query, c.expected.query) << c.text;
        EXPECT_EQ(parsed->fragment, c.expected.fragment) << c.text;
    }
}

TEST(UrlParser, MalformedTextGivesNoUrlAndTheReason) {
    const struct {
        std::string text;
        const char* reason;  // part of the warning line
    } cases[] = {
        {"", "://"},
        {"nohost", "://"},
        {"ws:/host", "://"},
        {"://host", "scheme"},
        {"1ws://host", "scheme"},
        {"w_s://host", "scheme"},
        {"ws://", "empty host"},
        {"ws://:80", "empty host"},
        {"ws://user@", "empty host"},
        {"ws://user:pw@:1/", "empty host"},
        {"ws://host:0", "port"},
        {"ws://host:65536", "port"},
        {"ws://host:12a", "port"},
        {"ws://host:", "port"},
        {"ws://host:-1", "port"},
        {"ws://host:99999999999999999999", "port"},
        {"ws://[::1]:", "port"},
        {"ws://[::1]:0", "port"},
        {"ws://[::1", "unclosed"},
        {"ws://[::1]x", "after the IPv6"},
        {"ws://[]", "IPv6"},
        {"ws://[zz::1]", "IPv6"},
        {"ws://[1.2.3.4]", "IPv6"},
        {"ws://ho<st", "character in the host"},
        {"ws://a:b:c", "port"},
        {"ws://ho st/", "space or control"},
        {"w s://host", "space or control"},
        {"ws://host\t/", "space or control"},
        {"ws://host/\n", "space or control"},
        {"ws://host/\x7f", "space or control"},
        {std::string("ws://a\0b", 8), "space or control"},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        EXPECT_FALSE(URLParser::parse_url(c.text).has_value()) << "'" << c.text << "'";
        ASSERT_EQ(capture.lines.size(), 1u) << "'" << c.text << "'";
        EXPECT_NE(capture.lines[0].find(c.reason), std::string::npos)
            << "'" << c.text << "': " << capture.lines[0];
    }
}

TEST(UrlParser, RejectionLogsOneWarningWithoutTheText) {
    LogCapture capture;
    EXPECT_FALSE(URLParser::parse_url("wss://admin:secret@host:70000/").has_value());
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.levels[0], yovapp::level::warning);
    EXPECT_NE(capture.lines[0].find("port"), std::string::npos) << capture.lines[0];
    EXPECT_EQ(capture.lines[0].find("secret"), std::string::npos) << capture.lines[0];

    capture.lines.clear();
    EXPECT_TRUE(URLParser::parse_url("wss://admin:secret@host:7000/").has_value());
    EXPECT_TRUE(capture.lines.empty());
}

}  // namespace
