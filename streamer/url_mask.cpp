#include "streamer/url_mask.h"

namespace {

// Where the token's value starts in url; npos when its query has no "token" key.
std::size_t tokenValueStart(const std::string& url) {
    static const std::string kKey = "token=";
    const std::size_t query = url.find('?');
    if (query == std::string::npos) return std::string::npos;
    // A key starts the query or follows an '&'.
    for (std::size_t pos = query + 1; pos < url.size(); ++pos) {
        const bool keyStart = pos == query + 1 || url[pos - 1] == '&';
        if (keyStart && url.compare(pos, kKey.size(), kKey) == 0) return pos + kKey.size();
    }
    return std::string::npos;
}

}  // namespace

std::string maskToken(const std::string& url) {
    const std::size_t start = tokenValueStart(url);
    if (start == std::string::npos) return url;
    return url.substr(0, start) + kMaskedValue;
}

std::string maskTokenIn(const std::string& text, const std::string& url) {
    const std::size_t start = tokenValueStart(url);
    if (start == std::string::npos || start == url.size()) return text;
    const std::string token = url.substr(start);
    std::string masked;
    std::size_t from = 0;
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, from)) {
        masked.append(text, from, at - from).append(kMaskedValue);
        from = at + token.size();
    }
    return masked.append(text, from, std::string::npos);
}
