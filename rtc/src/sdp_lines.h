#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

// Line and word splitting for the session descriptions we read (RFC 8866 section 5).
namespace rtc::impl::sdp {

// The lines of text, without their CRLF, LF or CR ends; empty lines are skipped.
std::vector<std::string_view> splitLines(std::string_view text);

// The words of text, split at runs of spaces and tabs.
std::vector<std::string_view> splitWords(std::string_view text);

// text split at every separator (empty parts kept).
std::vector<std::string_view> split(std::string_view text, char separator);

// "name:value" as {name, value}; "flag" as {flag, ""}.
std::pair<std::string_view, std::string_view> splitAttribute(std::string_view attribute);

// Decimal digits up to max; nothing for anything else.
std::optional<uint64_t> toUnsigned(std::string_view text, uint64_t max);

}  // namespace rtc::impl::sdp
