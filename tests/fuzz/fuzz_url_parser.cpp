// libFuzzer target for URLParser::parse_url: any text either yields no URL or a URL whose
// parts are consistent and that, written out again without user info, parses to the same parts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/logger.h"
#include "tests/fuzz/fuzz_support.h"
#include "common/url.h"

namespace {

using fuzz::check;

std::string compose(const URL& url) {
    const bool ipv6 = url.host.find(':') != std::string::npos;
    std::string text = url.scheme + "://" + (ipv6 ? "[" + url.host + "]" : url.host);
    if (url.port != 0) text += ":" + std::to_string(url.port);
    text += url.path;
    if (!url.query.empty()) text += "?" + url.query;
    if (!url.fragment.empty()) text += "#" + url.fragment;
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto url = URLParser::parse_url(text);
    if (!url) return 0;
    check(!url->scheme.empty() && !url->host.empty());
    check(url->port >= 0 && url->port <= 65535);
    check(url->path.empty() || url->path[0] == '/');
    for (char c : url->scheme) check(!(c >= 'A' && c <= 'Z'));

    const auto again = URLParser::parse_url(compose(*url));
    check(again.has_value());
    check(again->scheme == url->scheme && again->host == url->host);
    check(again->port == url->port && again->path == url->path);
    check(again->query == url->query && again->fragment == url->fragment);
    return 0;
}
