// libFuzzer target for rtc::Description: any text either gives a description, whose SDP can be
// generated and whose parts can be read, or std::invalid_argument; nothing else may happen
// (another exception, crash, hang, sanitizer report).
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "rtc/description.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        rtc::Description description(text, "answer");
        std::string sdp = description;
        if (sdp.rfind("v=0\r\n", 0) != 0) __builtin_trap();
        (void)description.fingerprint();
        (void)description.candidates();
        for (size_t i = 0; i < description.mediaCount(); ++i) {
            auto entry = description.media(i);
            if (!entry) __builtin_trap();
            (void)entry->generateSdp("\n");
        }
        if (auto app = description.application()) (void)app->maxMessageSize();
        rtc::Description copy = description;
        if (std::string(copy) != sdp) __builtin_trap();
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
