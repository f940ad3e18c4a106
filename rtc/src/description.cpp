#include "rtc/description.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <stdexcept>

#include "logging.h"
#include "sdp_lines.h"
#include "sdptransform/sdptransform.h"

namespace rtc {

using impl::sdp::splitAttribute;
using impl::sdp::splitLines;
using impl::sdp::splitWords;
using impl::sdp::toUnsigned;

namespace {

std::optional<Description::Direction> parseDirection(std::string_view name) {
    if (name == "sendonly") return Description::Direction::SendOnly;
    if (name == "recvonly") return Description::Direction::RecvOnly;
    if (name == "sendrecv") return Description::Direction::SendRecv;
    if (name == "inactive") return Description::Direction::Inactive;
    return std::nullopt;
}

const char* roleText(Description::Role role) {
    switch (role) {
        case Description::Role::Active: return "active";
        case Description::Role::Passive: return "passive";
        default: return "actpass";
    }
}

std::string randomSessionId() {
    std::random_device device;
    std::uniform_int_distribution<uint64_t> dist(1, uint64_t(1) << 62);  // RFC 8829 5.2.1
    return std::to_string(dist(device));
}

// Bytes of each hash function's digest (RFC 8122 section 5).
std::optional<size_t> digestSize(const std::string& algorithm) {
    if (algorithm == "sha-1") return 20;
    if (algorithm == "sha-224") return 28;
    if (algorithm == "sha-256") return 32;
    if (algorithm == "sha-384") return 48;
    if (algorithm == "sha-512") return 64;
    return std::nullopt;
}

// "<hash-func> XX:XX:..." with the right number of hex bytes; nothing otherwise.
std::optional<Description::Fingerprint> parseFingerprint(std::string_view value) {
    std::vector<std::string_view> words = splitWords(value);
    if (words.size() != 2) return std::nullopt;
    Description::Fingerprint fingerprint{std::string(words[0]), std::string(words[1])};
    for (char& c : fingerprint.algorithm) c = static_cast<char>(std::tolower(c));
    for (char& c : fingerprint.value) c = static_cast<char>(std::toupper(c));
    std::optional<size_t> size = digestSize(fingerprint.algorithm);
    const std::string& hex = fingerprint.value;
    if (!size || hex.size() != *size * 3 - 1) return std::nullopt;
    for (size_t i = 0; i < hex.size(); ++i) {
        bool ok = i % 3 == 2 ? hex[i] == ':' : std::isxdigit(static_cast<unsigned char>(hex[i]));
        if (!ok) return std::nullopt;
    }
    return fingerprint;
}

// The address and port of a "candidate:..." value (RFC 8839 section 5.1) when it is an IP.
struct CandidateAddress {
    std::string address;
    bool ipv6;
    uint16_t port;
};

std::optional<CandidateAddress> candidateAddress(const std::string& candidate) {
    std::vector<std::string_view> words = splitWords(candidate);
    if (words.size() < 6) return std::nullopt;
    std::string address(words[4]);
    std::optional<uint64_t> port = toUnsigned(words[5], 65535);
    unsigned char buffer[16];
    bool ipv6 = address.find(':') != std::string::npos;
    if (!port || inet_pton(ipv6 ? AF_INET6 : AF_INET, address.c_str(), buffer) != 1) {
        return std::nullopt;
    }
    return CandidateAddress{address, ipv6, static_cast<uint16_t>(*port)};
}

void appendLine(std::string& sdp, std::string_view eol, const std::string& line) {
    sdp += line;
    sdp.append(eol);
}

}  // namespace

Description::Description(const std::string& sdp, const std::string& typeString)
    : Description(sdp, stringToType(typeString)) {}

Description::Description(const std::string& sdp, Type type) : type_(type) {
    sdptransform::parse(sdp);  // throws std::invalid_argument when the text is not SDP
    parse(sdp);
}

Description::Description(Type type, Role role)
    : type_(type), role_(role), sessionId_(randomSessionId()) {}

Description::Description(const Description& other)
    : type_(other.type_), role_(other.role_), sessionId_(other.sessionId_),
      iceUfrag_(other.iceUfrag_), icePwd_(other.icePwd_), fingerprint_(other.fingerprint_),
      candidates_(other.candidates_), endOfCandidates_(other.endOfCandidates_),
      bundleMids_(other.bundleMids_), sessionAttributes_(other.sessionAttributes_) {
    for (const auto& entry : other.entries_) entries_.push_back(entry->clone());
}

Description& Description::operator=(const Description& other) {
    if (this != &other) *this = Description(other);
    return *this;
}

std::string Description::typeString() const { return typeToString(type_); }

std::string Description::typeToString(Type type) {
    switch (type) {
        case Type::Offer: return "offer";
        case Type::Answer: return "answer";
        case Type::Pranswer: return "pranswer";
        case Type::Rollback: return "rollback";
        default: return "unspec";
    }
}

Description::Type Description::stringToType(const std::string& typeString) {
    if (typeString == "offer") return Type::Offer;
    if (typeString == "answer") return Type::Answer;
    if (typeString == "pranswer") return Type::Pranswer;
    if (typeString == "rollback") return Type::Rollback;
    return Type::Unspec;
}

void Description::setIceCredentials(std::string ufrag, std::string pwd) {
    iceUfrag_ = std::move(ufrag);
    icePwd_ = std::move(pwd);
}

void Description::setFingerprint(Fingerprint fingerprint) {
    auto parsed = parseFingerprint(fingerprint.algorithm + " " + fingerprint.value);
    if (!parsed) throw std::invalid_argument("Invalid fingerprint " + fingerprint.value);
    fingerprint_ = std::move(parsed);
}

void Description::addCandidate(std::string candidate) {
    if (candidate.rfind("a=", 0) == 0) candidate.erase(0, 2);
    while (!candidate.empty() && (candidate.back() == '\r' || candidate.back() == '\n')) {
        candidate.pop_back();
    }
    if (candidate.rfind("candidate:", 0) != 0) {
        throw std::invalid_argument("Not a candidate: " + candidate);
    }
    if (std::find(candidates_.begin(), candidates_.end(), candidate) == candidates_.end()) {
        candidates_.push_back(std::move(candidate));
    }
}

std::shared_ptr<Description::Entry> Description::media(size_t index) const {
    return index < entries_.size() ? entries_[index] : nullptr;
}

void Description::addMedia(const Entry& entry) {
    for (const auto& existing : entries_) {
        if (existing->mid() == entry.mid()) {
            throw std::invalid_argument("Duplicate mid " + entry.mid());
        }
    }
    entries_.push_back(entry.clone());
}

std::shared_ptr<Description::Application> Description::application() const {
    for (const auto& entry : entries_) {
        if (auto app = std::dynamic_pointer_cast<Application>(entry)) return app;
    }
    return nullptr;
}

std::vector<std::string> Description::mids() const {
    std::vector<std::string> result;
    for (const auto& entry : entries_) result.push_back(entry->mid());
    return result;
}

// --- parsing ---

void Description::parse(const std::string& sdp) {
    std::shared_ptr<Entry> current;
    for (std::string_view line : splitLines(sdp)) {
        if (line.size() < 2 || line[1] != '=') continue;
        std::string_view value = line.substr(2);
        if (line[0] == 'm') {
            current = parseMediaLine(value);
            entries_.push_back(current);
            continue;
        }
        if (line[0] == 'o' && !current) {
            std::vector<std::string_view> words = splitWords(value);
            if (words.size() > 1) sessionId_ = std::string(words[1]);
            continue;
        }
        if (line[0] != 'a') continue;
        auto [name, attr] = splitAttribute(value);
        if (parseTransportAttribute(name, attr)) continue;
        if (!current) {
            parseSessionAttribute(value);
        } else if (name == "mid") {
            current->setMid(std::string(attr));
        } else if (auto direction = parseDirection(name)) {
            current->setDirection(*direction);
        } else if (!current->parseAttribute(name, attr)) {
            current->addAttribute(std::string(value));
        }
    }
    if (sessionId_.empty()) sessionId_ = randomSessionId();
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i]->mid().empty()) entries_[i]->setMid(std::to_string(i));
    }
}

void Description::parseSessionAttribute(std::string_view content) {
    auto [name, value] = splitAttribute(content);
    if (name == "group") {
        std::vector<std::string_view> words = splitWords(value);
        if (!words.empty() && words[0] == "BUNDLE" && bundleMids_.empty()) {
            for (size_t i = 1; i < words.size(); ++i) bundleMids_.emplace_back(words[i]);
        }
        return;
    }
    if (name == "msid-semantic") return;  // written anew
    sessionAttributes_.emplace_back(content);
}

// The transport's attributes, at session or media level (RFC 8839, RFC 8842). With BUNDLE,
// the first value seen wins.
bool Description::parseTransportAttribute(std::string_view name, std::string_view value) {
    if (name == "ice-ufrag") {
        if (!iceUfrag_) iceUfrag_ = std::string(value);
    } else if (name == "ice-pwd") {
        if (!icePwd_) icePwd_ = std::string(value);
    } else if (name == "fingerprint") {
        if (!fingerprint_) {
            fingerprint_ = parseFingerprint(value);
            if (!fingerprint_) {
                impl::logf(LogLevel::Warning, "Ignoring invalid fingerprint \"%.*s\"",
                           static_cast<int>(value.size()), value.data());
            }
        }
    } else if (name == "setup") {
        if (value == "active") role_ = Role::Active;
        else if (value == "passive") role_ = Role::Passive;
        else role_ = Role::ActPass;
    } else if (name == "candidate") {
        addCandidate("candidate:" + std::string(value));
    } else if (name == "end-of-candidates") {
        endOfCandidates_ = true;
    } else if (name != "ice-options") {
        return false;
    }
    return true;
}

std::shared_ptr<Description::Entry> Description::parseMediaLine(std::string_view value) {
    // "<media> <port>[/<count>] <proto> <fmt> ..." (RFC 8866 section 5.14)
    std::vector<std::string_view> words = splitWords(value);
    std::string_view type = words.size() > 0 ? words[0] : "";
    std::string_view port = words.size() > 1 ? impl::sdp::split(words[1], '/')[0] : "";
    std::string protocol = words.size() > 2 ? std::string(words[2]) : "";
    std::shared_ptr<Entry> entry;
    if (type == "application") {
        auto app = std::make_shared<Application>("");
        if (words.size() > 3 && words[3] != "webrtc-datachannel") {
            if (auto sctpPort = toUnsigned(words[3], 65535)) {
                app->sctpPort_ = static_cast<uint16_t>(*sctpPort);
            }
            app->sctpmapForm_ = true;
        }
        entry = app;
    } else {
        std::shared_ptr<Media> media;
        if (type == "video") media = std::make_shared<Video>("", Direction::SendRecv);
        else if (type == "audio") media = std::make_shared<Audio>("", Direction::SendRecv);
        else media = std::make_shared<Media>(std::string(type), "", Direction::SendRecv);
        for (size_t i = 3; i < words.size(); ++i) {
            if (auto pt = toUnsigned(words[i], 127)) {
                Media::RtpMap map;
                map.payloadType = static_cast<int>(*pt);
                if (!media->rtpMap(map.payloadType)) media->addRtpMap(std::move(map));
            }
        }
        entry = media;
    }
    entry->setProtocol(protocol);
    entry->markRemoved(port == "0");
    return entry;
}

// --- generation ---

std::string Description::generateSdp(std::string_view eol) const {
    std::string sdp;
    appendLine(sdp, eol, "v=0");
    appendLine(sdp, eol, "o=- " + sessionId_ + " 0 IN IP4 127.0.0.1");
    appendLine(sdp, eol, "s=-");
    appendLine(sdp, eol, "t=0 0");
    std::string bundle = "a=group:BUNDLE";
    for (const auto& entry : entries_) {
        if (!entry->isRemoved()) bundle += " " + entry->mid();
    }
    if (!entries_.empty()) appendLine(sdp, eol, bundle);  // RFC 8843 section 7.1
    appendLine(sdp, eol, "a=msid-semantic: WMS");
    for (const std::string& attribute : sessionAttributes_) appendLine(sdp, eol, "a=" + attribute);

    // The m= and c= lines carry the default candidate (RFC 8839 section 4.2.1.2).
    std::optional<CandidateAddress> fallback;
    for (const std::string& candidate : candidates_) {
        if ((fallback = candidateAddress(candidate))) break;
    }
    std::string connection = !fallback ? "c=IN IP4 0.0.0.0"
                             : fallback->ipv6 ? "c=IN IP6 " + fallback->address
                                              : "c=IN IP4 " + fallback->address;
    for (const auto& entry : entries_) {
        std::string section = entry->generateSdp(eol, fallback ? fallback->port : 9);
        size_t afterMLine = section.find(eol) + eol.size();
        section.insert(afterMLine, connection + std::string(eol));
        sdp += section;
        appendTransportLines(sdp, eol);
    }
    return sdp;
}

void Description::appendTransportLines(std::string& sdp, std::string_view eol) const {
    if (iceUfrag_) appendLine(sdp, eol, "a=ice-ufrag:" + *iceUfrag_);
    if (icePwd_) appendLine(sdp, eol, "a=ice-pwd:" + *icePwd_);
    if (fingerprint_) {
        const Fingerprint& print = *fingerprint_;
        appendLine(sdp, eol, "a=fingerprint:" + print.algorithm + " " + print.value);
    }
    appendLine(sdp, eol, std::string("a=setup:") + roleText(role_));
    for (const std::string& candidate : candidates_) appendLine(sdp, eol, "a=" + candidate);
    if (endOfCandidates_) appendLine(sdp, eol, "a=end-of-candidates");
}

}  // namespace rtc
