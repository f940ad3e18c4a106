// libFuzzer target for the SDP parser: any bytes either parse into a JSON object or give a
// std::exception; nothing else may happen (crash, hang, sanitizer report).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "sdptransform/sdptransform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const nlohmann::json session = sdptransform::parse(text);
        if (!session.is_object() || !session.at("media").is_array()) __builtin_trap();
        // Rendering is what the streamer does with the result; bytes that are not UTF-8 are
        // kept as they stand and make the JSON library throw here.
        (void)session.dump(4);
    } catch (const std::exception&) {
    }
    return 0;
}
