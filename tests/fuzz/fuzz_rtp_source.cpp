// libFuzzer target for the RTP video source's datagram handling (RtpStreamSource::
// acceptDatagram with its sample clock), without a socket. The input is a series of records:
// a signed 16-bit arrival step (milliseconds, little-endian; negative is a clock set back), a
// 16-bit length, then that many bytes (fewer at the end of the input) as one datagram.
//
// Properties: a datagram shorter than 12 bytes changes nothing; any other becomes the packet
// byte for byte but for the SSRC 00 00 00 2A; its time never lies after its arrival (nor
// below 0), and its duration is the difference to the previous time.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "streamer/rtp_stream_source.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using fuzz::check;

struct Reader {
    const uint8_t* data;
    size_t size;

    bool take(size_t n, const uint8_t*& out) {
        if (size < n) return false;
        out = data;
        data += n;
        size -= n;
        return true;
    }
};

void checkDatagram(RtpStreamSource& source, const std::byte* data, size_t size,
                   int64_t arrivalUs) {
    const uint64_t timeBefore = source.sampleTimeUs();
    const uint64_t durationBefore = source.sampleDurationUs();
    const std::vector<std::byte> packetBefore = source.currentSample();
    const bool accepted = source.acceptDatagram(data, size, arrivalUs);
    check(accepted == (size >= 12));
    if (!accepted) {
        check(source.sampleTimeUs() == timeBefore);
        check(source.sampleDurationUs() == durationBefore);
        check(source.currentSample() == packetBefore);
        return;
    }
    const std::vector<std::byte> packet = source.currentSample();
    check(packet.size() == size);
    check(std::memcmp(packet.data(), data, 8) == 0);
    check(packet[8] == std::byte{0} && packet[9] == std::byte{0} && packet[10] == std::byte{0} &&
          packet[11] == std::byte{42});
    check(std::memcmp(packet.data() + 12, data + 12, size - 12) == 0);
    const uint64_t time = source.sampleTimeUs();
    check(time <= static_cast<uint64_t>(arrivalUs < 0 ? 0 : arrivalUs));
    check(source.sampleDurationUs() == time - timeBefore);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    fuzz::silenceLogs();
    RtpStreamSource source("127.0.0.1", 0);  // never started: no socket is opened
    Reader input{bytes, size};
    int64_t arrivalUs = 0;
    const uint8_t* header = nullptr;
    while (input.take(4, header)) {
        const auto step = static_cast<int16_t>(header[0] | header[1] << 8);
        arrivalUs += int64_t{step} * 1000;
        size_t length = static_cast<size_t>(header[2] | header[3] << 8);
        if (length > input.size) length = input.size;
        const uint8_t* datagram = nullptr;
        input.take(length, datagram);
        checkDatagram(source, reinterpret_cast<const std::byte*>(datagram), length, arrivalUs);
    }
    return 0;
}
