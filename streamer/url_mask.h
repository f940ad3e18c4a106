// Hides the signalling token in URLs that go to the log.
#pragma once

#include <string>

// The text that stands in place of a masked value.
inline constexpr char kMaskedValue[] = "***";

// The URL with the value of its "token" query key replaced by kMaskedValue. The token is
// appended to the URL unescaped, so it may itself hold '&', '=' or '#': the mask runs from
// after "token=" to the end of the URL, never leaving part of a token visible. A URL without
// a "token" key in its query comes back unchanged.
std::string maskToken(const std::string& url);

// The text (an error message about url, say) with every occurrence of url's token value
// replaced by kMaskedValue. Unchanged when url has no token or an empty one.
std::string maskTokenIn(const std::string& text, const std::string& url);
