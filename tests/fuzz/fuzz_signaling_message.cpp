// libFuzzer target for the signalling leg's message path: any bytes, taken as a WebSocket text
// message, are parsed as the leg parses them and, when they parse, handled as the "Main"
// worker handles them, with no socket (the leg has dropped it). Nothing may crash, hang,
// leak, trip a sanitizer or escape as an exception. A "request" builds a real session; it is
// erased again after each input so that sessions do not pile up.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/logger.h"
#include "streamer/process_objects.h"
#include "streamer/signaling_client.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const bool isLocal = size > 0 && (data[0] & 1) != 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::optional<nlohmann::json> message = parseSignalingText(text);
    const bool valid = nlohmann::json::accept(text, /*ignore_comments=*/false);
    if (!message) {
        // Refused: not JSON, or nested deeper than the limit (which takes that many brackets).
        check(!valid || size > kMaxSignalingDepth);
        return 0;
    }
    check(valid);
    handleSignalingMessage(*message, std::weak_ptr<rtc::WebSocket>(), isLocal);
    if (message->is_object() && message->contains("id") && message->at("id").is_string()) {
        clientRegistry.erase(message->at("id").get<std::string>());
    }
    check(clientRegistry.empty());
    return 0;
}
