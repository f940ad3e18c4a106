#include "sdptransform/sdptransform.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sdp_attributes.h"
#include "sdp_text.h"

namespace sdptransform {

namespace {

using nlohmann::json;
using namespace detail;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Lines whose value is kept as text, without the blanks around it ("s= " gives ""); sessionOnly:
// the key belongs to the session even after an m= line.
struct TextLine {
    char type;
    const char* key;
    bool sessionOnly;
};

constexpr std::array<TextLine, 7> kTextLines = {{
    {'s', "name", true},
    {'i', "description", false},
    {'u', "uri", true},
    {'e', "email", true},
    {'p', "phone", true},
    {'r', "repeats", true},
    {'z', "timezones", true},
}};

struct Line {
    std::size_t number;      // 1-based, counting blank lines
    std::string_view text;   // the whole line, without its end
    std::string_view value;  // after "<type>="
};

[[noreturn]] void reject(const Line& line, const std::string& why) {
    throw std::invalid_argument("not SDP: line " + std::to_string(line.number) + " (\"" +
                                excerpt(line.text) + "\"): " + why);
}

// One session description, line by line: session-level lines first, then each m= line
// opens a medium that takes the i=, c=, b= and a= lines up to the next m= line.
class Parser {
public:
    json run(std::string_view sdp);

private:
    void apply(std::size_t number, std::string_view text);
    void version(const Line& line);
    void origin(const Line& line);
    void connection(const Line& line);
    void bandwidth(const Line& line);
    void timing(const Line& line);
    void media(const Line& line);

    json session_ = {{"media", json::array()}};
    json* location_ = &session_;  // the session, or the last medium
    bool started_ = false;        // the v= line has been seen
};

json Parser::run(std::string_view sdp) {
    if (sdp.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        sdp.remove_prefix(kByteOrderMark.size());
    }
    std::size_t number = 0;
    while (!sdp.empty()) {
        const std::size_t end = sdp.find_first_of("\r\n");
        const std::string_view text = sdp.substr(0, end);
        ++number;
        if (end == std::string_view::npos) {
            sdp = {};
        } else {
            const bool crlf = sdp[end] == '\r' && end + 1 < sdp.size() && sdp[end + 1] == '\n';
            sdp.remove_prefix(end + (crlf ? 2 : 1));
        }
        if (!trim(text).empty()) apply(number, text);
    }
    if (!started_) throw std::invalid_argument("not SDP: empty text, no \"v=0\" line");
    return std::move(session_);
}

void Parser::apply(std::size_t number, std::string_view text) {
    const Line line{number, text, text.substr(std::min<std::size_t>(2, text.size()))};
    if (text.size() < 2 || text[0] < 'a' || text[0] > 'z' || text[1] != '=') {
        reject(line, "expected \"<type letter>=<value>\"");
    }
    if (line.text.find('\0') != std::string_view::npos) reject(line, "NUL byte");
    const char type = line.text[0];
    if (!started_ && type != 'v') reject(line, "the first line must be \"v=0\"");
    for (const TextLine& textLine : kTextLines) {
        if (textLine.type != type) continue;
        json& at = textLine.sessionOnly ? session_ : *location_;
        at[textLine.key] = std::string(trim(line.value));
        return;
    }
    switch (type) {
        case 'v':
            return version(line);
        case 'o':
            return origin(line);
        case 'c':
            return connection(line);
        case 'b':
            return bandwidth(line);
        case 't':
            return timing(line);
        case 'm':
            return media(line);
        case 'a':
            return applyAttribute(line.value, *location_);
        default:
            return;  // k= (obsolete) and the letters of later extensions
    }
}

// v=0 (RFC 8866 5.1).
void Parser::version(const Line& line) {
    const auto number = parseInteger(trim(line.value));
    if (!number) reject(line, "the version must be a number");
    session_["version"] = *number;
    started_ = true;
}

// o=<username> <sess-id> <sess-version> <nettype> <addrtype> <unicast-address> (RFC 8866 5.2).
void Parser::origin(const Line& line) {
    const auto words = splitWords(line.value);
    const auto ipVer = words.size() == 6 ? ipVersion(words[4]) : std::nullopt;
    if (!ipVer) {
        reject(line, "expected \"o=<username> <sess-id> <sess-version> IN IP4|IP6 <address>\"");
    }
    session_["origin"] = {
        {"username", std::string(words[0])},
        {"sessionId", integerOrText(words[1])},
        {"sessionVersion", integerOrText(words[2])},
        {"netType", std::string(words[3])},
        {"ipVer", *ipVer},
        {"address", std::string(words[5])},
    };
}

// c=<nettype> <addrtype> <connection-address> (RFC 8866 5.7).
void Parser::connection(const Line& line) {
    const auto words = splitWords(line.value);
    const auto ipVer = words.size() == 3 ? ipVersion(words[1]) : std::nullopt;
    if (!ipVer) reject(line, "expected \"c=IN IP4|IP6 <address>\"");
    (*location_)["connection"] = {{"version", *ipVer}, {"ip", std::string(words[2])}};
}

// b=<bwtype>:<bandwidth> (RFC 8866 5.8).
void Parser::bandwidth(const Line& line) {
    const auto [type, limitText] = splitOnce(trim(line.value), ':');
    const auto limit = limitText ? parseInteger(*limitText) : std::nullopt;
    if (type.empty() || !limit) reject(line, "expected \"b=<type>:<number>\"");
    (*location_)["bandwidth"].push_back({{"type", std::string(type)}, {"limit", *limit}});
}

// t=<start-time> <stop-time> (RFC 8866 5.9), NTP seconds.
void Parser::timing(const Line& line) {
    const auto words = splitWords(line.value);
    if (words.size() != 2) reject(line, "expected \"t=<start> <stop>\"");
    auto start = integerValue(words[0]);
    auto stop = integerValue(words[1]);
    if (!start || !stop) reject(line, "expected \"t=<start> <stop>\"");
    session_["timing"] = {{"start", std::move(*start)}, {"stop", std::move(*stop)}};
}

// m=<media> <port>[/<number of ports>] <proto> <fmt> ... (RFC 8866 5.14).
void Parser::media(const Line& line) {
    const auto words = splitWords(line.value);
    if (words.size() < 4) reject(line, "expected \"m=<media> <port> <proto> <fmt> ...\"");
    const auto [portText, count] = splitOnce(words[1], '/');
    const auto port = parseInteger(portText);
    // The number is kept as written, also above 65535: what it means is the reader's business.
    if (!port) reject(line, "the port must be a number");
    json medium = {
        {"rtp", json::array()},
        {"fmtp", json::array()},
        {"type", std::string(words[0])},
        {"port", *port},
        {"protocol", std::string(words[2])},
        {"payloads", std::string(textAfter(line.value, words[2]))},
    };
    if (count) {
        const auto numPorts = parseInteger(*count);
        if (!numPorts) reject(line, "the number of ports must be a number");
        medium["numPorts"] = *numPorts;
    }
    json& list = session_["media"];
    list.push_back(std::move(medium));
    location_ = &list.back();
}

}  // namespace

json parse(const std::string& sdp) { return Parser().run(sdp); }

}  // namespace sdptransform
