// libFuzzer target: CrsfParser on any byte stream, fed in two chunks split where the first
// byte says, with every frame it hands over checked and converted by CrsfToMavlink.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/crsf.h"

namespace {

void checkFrame(const crsf_header_s* frame, CrsfToMavlink& converter) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame);
    if (frame->frame_size < CRSF_FRAME_LENGTH_MIN || frame->frame_size > CRSF_FRAME_LENGTH_MAX ||
        !crsf_is_device_address(frame->device_addr) ||
        crsf_crc8(bytes + 2, frame->frame_size - 1) != bytes[frame->frame_size + 1]) {
        std::abort();  // the parser handed over something that is not a valid frame
    }
    mavlink_message_t msg;
    if (converter.process(frame, &msg) && msg.len > MAVLINK_MAX_PAYLOAD_LEN) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CrsfParser parser;
    CrsfToMavlink converter;
    parser.setOnReadyCallback([&converter](const crsf_header_s* f) { checkFrame(f, converter); });
    const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    parser.parse(data, cut);
    parser.parse(data + cut, size - cut);
    return 0;
}
