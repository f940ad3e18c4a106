#include "sdp_candidate.h"

#include <array>
#include <string>

#include "sdp_text.h"

namespace sdptransform::detail {

namespace {

struct Extension {
    std::string_view name;
    bool integer;  // a JSON number when its value is one, else kept as text
};

constexpr std::array<Extension, 7> kExtensions = {{
    {"raddr", false},
    {"rport", true},
    {"tcptype", false},
    {"generation", true},
    {"network-id", true},
    {"network-cost", true},
    {"ufrag", false},
}};

constexpr std::size_t kFixedWords = 8;  // up to and including the candidate type

void addExtensions(const std::vector<std::string_view>& words, nlohmann::json& entry) {
    for (std::size_t i = kFixedWords; i + 1 < words.size(); i += 2) {
        for (const Extension& extension : kExtensions) {
            if (words[i] != extension.name) continue;
            const std::string key(extension.name);
            if (extension.integer) {
                entry[key] = integerOrText(words[i + 1]);
            } else {
                entry[key] = std::string(words[i + 1]);
            }
        }
    }
}

}  // namespace

std::optional<nlohmann::json> parseCandidate(std::string_view value) {
    const auto words = splitWords(value);
    if (words.size() < kFixedWords || words[6] != "typ") return std::nullopt;
    const auto component = parseInteger(words[1]);
    const auto priority = parseInteger(words[3]);
    const auto port = parseInteger(words[5]);
    if (!component || !priority || !port) return std::nullopt;
    nlohmann::json entry = {
        {"foundation", std::string(words[0])}, {"component", *component},
        {"transport", std::string(words[2])},  {"priority", *priority},
        {"ip", std::string(words[4])},         {"port", *port},
        {"type", std::string(words[7])},
    };
    addExtensions(words, entry);
    return entry;
}

}  // namespace sdptransform::detail
