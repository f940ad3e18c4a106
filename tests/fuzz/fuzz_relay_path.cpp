// libFuzzer target for the relay's path parsing: any text either does not parse (two empty
// strings) or gives a name and a partner name that, put back into the path's shape, are the
// path itself; nothing else may happen (crash, hang, sanitizer report, stack overflow).
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/logger.h"
#include "streamer/signaling_relay.h"

namespace {

// Drops the parser's "match: %s" and "No matches found" lines.
class SilentBackend final : public yovapp::LoggerBackend {
public:
    int log(yovapp::level, const char*) noexcept override { return 0; }
    void flush() noexcept override {}
};

void check(bool condition) {
    if (!condition) __builtin_trap();
}

bool hasWhitespace(const std::string& text) {
    return text.find_first_of(" \t\n\v\f\r") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static SilentBackend silent;
    yovapp::Logger::_ilogger = &silent;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path(reinterpret_cast<const char*>(data), size);
    const auto [partner, name] = parseRelayPathText(path);
    if (name.empty()) {
        check(partner.empty());
        return 0;
    }
    check(!partner.empty());
    check(!hasWhitespace(name) && !hasWhitespace(partner));
    check("/connect?name=" + name + "&partnerName=" + partner == path);
    // The name runs to the last "&partnerName=" that leaves a partner name: the partner name
    // holds that key only at its very end.
    const std::string key = "&partnerName=";
    for (auto pos = partner.find(key); pos != std::string::npos; pos = partner.find(key, pos + 1)) {
        check(pos + key.size() == partner.size());
    }
    return 0;
}
