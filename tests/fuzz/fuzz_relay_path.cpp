// libFuzzer target for the relay's path parsing: for any text, the (partner name, name) that
// the regular expression gives equals what a plain scan for the same shape gives, and nothing
// else happens (crash, hang, sanitizer report, stack overflow). Run with -max_len=16384, the
// WebSocket layer's limit of a whole upgrade request (tests/fuzz/fuzz_relay_path.options).
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "common/logger.h"
#include "tests/fuzz/fuzz_support.h"
#include "streamer/signaling_relay.h"

namespace {

using fuzz::check;

// "^/connect\?name=(\S+)&partnerName=(\S+)$" by hand: after the prefix nothing is white
// space (\S in the "C" locale), and the name runs to the last "&partnerName=" that still
// leaves a partner name of at least one character.
std::pair<std::string, std::string> expected(const std::string& path) {
    static const std::string prefix = "/connect?name=";
    static const std::string key = "&partnerName=";
    if (path.size() > kMaxRelayPathLength || path.compare(0, prefix.size(), prefix) != 0) {
        return {};
    }
    const std::string rest = path.substr(prefix.size());
    if (rest.find_first_of(" \t\n\v\f\r") != std::string::npos) return {};
    for (std::size_t pos = rest.rfind(key); pos != std::string::npos && pos > 0;
         pos = rest.rfind(key, pos - 1)) {
        if (pos + key.size() < rest.size()) {
            return {rest.substr(pos + key.size()), rest.substr(0, pos)};
        }
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path(reinterpret_cast<const char*>(data), size);
    const auto parsed = parseRelayPathText(path);
    check(parsed == expected(path));
    check(parsed.first.empty() == parsed.second.empty());
    return 0;
}
