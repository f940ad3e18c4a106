// Small text helpers of the SDP parser: words, numbers, error texts.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sdptransform::detail {

// Without leading and trailing spaces and tabs.
std::string_view trim(std::string_view text);

// The words of text, split at runs of spaces and tabs; views into text.
std::vector<std::string_view> splitWords(std::string_view text);

// The text that follows word (a view into text) up to its end, without the blanks around it.
std::string_view textAfter(std::string_view text, std::string_view word);

// Splits at the first occurrence of separator: {before, after}; after is absent when the
// separator does not occur.
std::pair<std::string_view, std::optional<std::string_view>> splitOnce(std::string_view text,
                                                                       char separator);

// A non-empty run of decimal digits that fits 64 bits; nothing otherwise.
std::optional<std::uint64_t> parseUnsigned(std::string_view text);

// parseUnsigned, limited to what a signed 64-bit integer holds.
std::optional<std::int64_t> parseInteger(std::string_view text);

// A JSON integer for digits that fit 64 bits, else nothing.
std::optional<nlohmann::json> integerValue(std::string_view text);

// A JSON integer for digits that fit 64 bits, else the text itself.
nlohmann::json integerOrText(std::string_view text);

// An integer, or "<digits>.<digits>" as a floating-point number; nothing otherwise.
std::optional<nlohmann::json> decimalValue(std::string_view text);

// "IP4" gives 4, "IP6" gives 6 (any "IP<digits>" its number); nothing otherwise.
std::optional<int> ipVersion(std::string_view addrtype);

// text cut to a readable excerpt for error messages: bytes outside printable ASCII become '?'.
std::string excerpt(std::string_view text);

}  // namespace sdptransform::detail
