#include "sdp_attributes.h"

#include <array>
#include <optional>
#include <string>

#include "sdp_candidate.h"
#include "sdp_text.h"

namespace sdptransform::detail {

namespace {

using nlohmann::json;
using Value = std::optional<std::string_view>;  // absent for a property attribute ("a=name")

// Each rule returns false when the value does not have the attribute's form.
using Apply = bool (*)(const char* key, std::string_view name, Value value, json& at);

struct Rule {
    std::string_view name;
    const char* key;
    Apply apply;
};

// Property attributes: the key holds the attribute's name.
bool flag(const char* key, std::string_view name, Value value, json& at) {
    if (value) return false;
    at[key] = std::string(name);
    return true;
}

bool text(const char* key, std::string_view, Value value, json& at) {
    if (!value) return false;
    at[key] = std::string(trim(*value));
    return true;
}

bool integer(const char* key, std::string_view, Value value, json& at) {
    if (!value) return false;
    auto number = integerValue(trim(*value));
    if (!number) return false;
    at[key] = std::move(*number);
    return true;
}

bool decimal(const char* key, std::string_view, Value value, json& at) {
    if (!value) return false;
    auto number = decimalValue(trim(*value));
    if (!number) return false;
    at[key] = std::move(*number);
    return true;
}

// rtpmap:<payload type> <encoding name>/<clock rate>[/<encoding parameters>] (RFC 8866 6.6).
// The clock rate is required by the RFC; an entry without one is kept without "rate".
bool rtpmap(const char* key, std::string_view, Value value, json& at) {
    if (!value) return false;
    const auto words = splitWords(*value);
    if (words.size() != 2) return false;
    const auto payload = parseInteger(words[0]);
    const auto [codec, clock] = splitOnce(words[1], '/');
    if (!payload || codec.empty()) return false;
    json entry = {{"payload", *payload}, {"codec", std::string(codec)}};
    if (clock) {
        const auto [rateText, encoding] = splitOnce(*clock, '/');
        const auto rate = parseInteger(rateText);
        if (!rate || (encoding && encoding->empty())) return false;
        entry["rate"] = *rate;
        if (encoding) entry["encoding"] = integerOrText(*encoding);
    }
    at[key].push_back(std::move(entry));
    return true;
}

// fmtp:<payload type> <format specific parameters> (RFC 8866 6.15).
bool fmtp(const char* key, std::string_view, Value value, json& at) {
    if (!value) return false;
    const auto words = splitWords(*value);
    if (words.empty()) return false;
    const auto payload = parseInteger(words[0]);
    if (!payload) return false;
    const std::string config(textAfter(*value, words[0]));
    at[key].push_back({{"payload", *payload}, {"config", config}});
    return true;
}

// rtcp-fb:<payload type or *> <type> [<parameters>] (RFC 4585 4.2); trr-int has its own key.
bool rtcpFb(const char* key, std::string_view, Value value, json& at) {
    if (!value) return false;
    const auto words = splitWords(*value);
    if (words.size() < 2 || (words[0] != "*" && !parseUnsigned(words[0]))) return false;
    const std::string payload(words[0]);
    if (words[1] == "trr-int") {
        const auto interval = words.size() == 3 ? parseInteger(words[2]) : std::nullopt;
        if (!interval) return false;
        at["rtcpFbTrrInt"].push_back({{"payload", payload}, {"value", *interval}});
        return true;
    }
    json entry = {{"payload", payload}, {"type", std::string(words[1])}};
    if (words.size() > 2) entry["subtype"] = std::string(textAfter(*value, words[1]));
    at[key].push_back(std::move(entry));
    return true;
}

// extmap:<id>[/<direction>] <URI> [<extension attributes>] (RFC 8285 5).
bool extmap(const char* key, std::string_view, Value value, json& at) {
    if (!value) return false;
    const auto words = splitWords(*value);
    if (words.size() < 2) return false;
    const auto [idText, direction] = splitOnce(words[0], '/');
    const auto id = parseInteger(idText);
    if (!id || (direction && direction->empty())) return false;
    json entry = {{"value", *id}, {"uri", std::string(words[1])}};
    if (direction) entry["direction"] = std::string(*direction);
    if (words.size() > 2) entry["config"] = std::string(textAfter(*value, words[1]));
    at[key].push_back(std::move(entry));
    return true;
}

// group:<semantics> <identification tags> (RFC 5888 5).
bool group(const char* key, std::string_view, Value value, json& at) {
    if (!value) return false;
    const auto words = splitWords(*value);
    if (words.empty()) return false;
    const std::string mids(textAfter(*value, words[0]));
    at[key].push_back({{"type", std::string(words[0])}, {"mids", mids}});
    return true;
}

// msid-semantic:<semantic> [<token>]; browsers write a space after the colon.
bool msidSemantic(const char* key, std::string_view, Value value, json& at) {
    if (!value) return false;
    const auto words = splitWords(*value);
    if (words.empty()) return false;
    json entry = {{"semantic", std::string(words[0])}};
    if (words.size() > 1) entry["token"] = std::string(textAfter(*value, words[0]));
    at[key] = std::move(entry);
    return true;
}

// ssrc:<ssrc-id> <attribute>[:<value>] (RFC 5576 4.1).
bool ssrc(const char* key, std::string_view, Value value, json& at) {
    if (!value) return false;
    const auto words = splitWords(*value);
    if (words.size() < 2) return false;
    const auto id = parseInteger(words[0]);
    if (!id) return false;
    const auto [attribute, attributeValue] = splitOnce(textAfter(*value, words[0]), ':');
    json entry = {{"id", *id}, {"attribute", std::string(attribute)}};
    if (attributeValue) entry["value"] = std::string(*attributeValue);
    at[key].push_back(std::move(entry));
    return true;
}

// ssrc-group:<semantics> <ssrc-id> ... (RFC 5576 4.2).
bool ssrcGroup(const char* key, std::string_view, Value value, json& at) {
    if (!value) return false;
    const auto words = splitWords(*value);
    if (words.size() < 2) return false;
    const std::string ssrcs(textAfter(*value, words[0]));
    at[key].push_back({{"semantics", std::string(words[0])}, {"ssrcs", ssrcs}});
    return true;
}

// fingerprint:<hash function> <fingerprint> (RFC 8122 5).
bool fingerprint(const char* key, std::string_view, Value value, json& at) {
    if (!value) return false;
    const auto words = splitWords(*value);
    if (words.size() != 2) return false;
    at[key] = {{"type", std::string(words[0])}, {"hash", std::string(words[1])}};
    return true;
}

// rtcp:<port> [<nettype> <addrtype> <connection-address>] (RFC 3605 2.1).
bool rtcp(const char* key, std::string_view, Value value, json& at) {
    if (!value) return false;
    const auto words = splitWords(*value);
    if (words.size() != 1 && words.size() != 4) return false;
    const auto port = parseInteger(words[0]);
    if (!port) return false;
    json entry = {{"port", *port}};
    if (words.size() == 4) {
        const auto version = ipVersion(words[2]);
        if (!version) return false;
        entry["netType"] = std::string(words[1]);
        entry["ipVer"] = *version;
        entry["address"] = std::string(words[3]);
    }
    at[key] = std::move(entry);
    return true;
}

// sctpmap:<number> <app> [<max message size>] (draft-ietf-mmusic-sctp-sdp-05, as aiortc).
bool sctpmap(const char* key, std::string_view, Value value, json& at) {
    if (!value) return false;
    const auto words = splitWords(*value);
    if (words.size() != 2 && words.size() != 3) return false;
    const auto number = parseInteger(words[0]);
    const auto maxSize = words.size() == 3 ? parseInteger(words[2]) : std::nullopt;
    if (!number || (words.size() == 3 && !maxSize)) return false;
    json entry = {{"sctpmapNumber", *number}, {"app", std::string(words[1])}};
    if (maxSize) entry["maxMessageSize"] = *maxSize;
    at[key] = std::move(entry);
    return true;
}

bool candidate(const char* key, std::string_view, Value value, json& at) {
    if (!value) return false;
    auto entry = parseCandidate(*value);
    if (!entry) return false;
    at[key].push_back(std::move(*entry));
    return true;
}

constexpr std::array<Rule, 36> kRules = {{
    {"rtpmap", "rtp", rtpmap},
    {"fmtp", "fmtp", fmtp},
    {"rtcp-fb", "rtcpFb", rtcpFb},
    {"extmap", "ext", extmap},
    {"candidate", "candidates", candidate},
    {"ssrc", "ssrcs", ssrc},
    {"ssrc-group", "ssrcGroups", ssrcGroup},
    {"group", "groups", group},
    {"msid-semantic", "msidSemantic", msidSemantic},
    {"fingerprint", "fingerprint", fingerprint},
    {"rtcp", "rtcp", rtcp},
    {"sctpmap", "sctpmap", sctpmap},
    {"mid", "mid", text},
    {"msid", "msid", text},
    {"ice-ufrag", "iceUfrag", text},
    {"ice-pwd", "icePwd", text},
    {"ice-options", "iceOptions", text},
    {"setup", "setup", text},
    {"connection", "connectionType", text},
    {"control", "control", text},
    {"label", "label", text},
    {"sctp-port", "sctpPort", integer},
    {"max-message-size", "maxMessageSize", integer},
    {"ptime", "ptime", decimal},
    {"maxptime", "maxptime", decimal},
    {"framerate", "framerate", decimal},
    {"sendrecv", "direction", flag},
    {"sendonly", "direction", flag},
    {"recvonly", "direction", flag},
    {"inactive", "direction", flag},
    {"rtcp-mux", "rtcpMux", flag},
    {"rtcp-rsize", "rtcpRsize", flag},
    {"end-of-candidates", "endOfCandidates", flag},
    {"ice-lite", "iceLite", flag},
    {"extmap-allow-mixed", "extmapAllowMixed", flag},
    {"bundle-only", "bundleOnly", flag},
}};

}  // namespace

void applyAttribute(std::string_view content, json& location) {
    const auto [name, value] = splitOnce(content, ':');
    for (const Rule& rule : kRules) {
        if (rule.name == name && rule.apply(rule.key, name, value, location)) return;
    }
    location["invalid"].push_back({{"value", std::string(content)}});
}

}  // namespace sdptransform::detail
