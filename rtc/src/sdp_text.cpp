#include "sdp_text.h"

#include <charconv>
#include <climits>
#include <limits>

namespace sdptransform::detail {

namespace {
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr std::size_t kExcerptLength = 60;
}  // namespace

std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> splitWords(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && isBlank(text[pos])) ++pos;
        const std::size_t start = pos;
        while (pos < text.size() && !isBlank(text[pos])) ++pos;
        if (pos > start) words.push_back(text.substr(start, pos - start));
    }
    return words;
}

std::string_view textAfter(std::string_view text, std::string_view word) {
    const auto end = static_cast<std::size_t>(word.data() + word.size() - text.data());
    return trim(text.substr(end));
}

std::pair<std::string_view, std::optional<std::string_view>> splitOnce(std::string_view text,
                                                                       char separator) {
    const std::size_t pos = text.find(separator);
    if (pos == std::string_view::npos) return {text, std::nullopt};
    return {text.substr(0, pos), text.substr(pos + 1)};
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
    if (text.empty()) return std::nullopt;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char c : text) {
        if (!isDigit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
    const auto value = parseUnsigned(text);
    if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*value);
}

std::optional<nlohmann::json> integerValue(std::string_view text) {
    if (const auto small = parseInteger(text)) return nlohmann::json(*small);
    if (const auto large = parseUnsigned(text)) return nlohmann::json(*large);
    return std::nullopt;
}

nlohmann::json integerOrText(std::string_view text) {
    if (auto value = integerValue(text)) return std::move(*value);
    return nlohmann::json(std::string(text));
}

std::optional<nlohmann::json> decimalValue(std::string_view text) {
    if (auto whole = integerValue(text)) return whole;
    const auto [integral, fraction] = splitOnce(text, '.');
    if (!fraction || !parseUnsigned(integral) || !parseUnsigned(*fraction)) return std::nullopt;
    double value = 0;  // from_chars ignores the locale's decimal point
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return nlohmann::json(value);
}

std::optional<int> ipVersion(std::string_view addrtype) {
    if (addrtype.size() < 3 || addrtype.substr(0, 2) != "IP") return std::nullopt;
    const auto version = parseUnsigned(addrtype.substr(2));
    if (!version || *version > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
    return static_cast<int>(*version);
}

std::string excerpt(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, kExcerptLength)) {
        const bool printable = c >= 0x20 && c < 0x7f;
        out.push_back(printable ? c : '?');
    }
    if (text.size() > kExcerptLength) out += "...";
    return out;
}

}  // namespace sdptransform::detail
