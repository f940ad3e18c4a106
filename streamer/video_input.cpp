#include "streamer/video_input.h"

#include <cmath>
#include <stdexcept>

#include "common/logger.h"
#include "streamer/rtp_sample_clock.h"

namespace {

// The key's value, or null when the object lacks it (or is no object).
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    static const nlohmann::json kNull;
    if (!object.is_object()) return kNull;
    const auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

// A fraction is cut off and the low 16 bits kept; anything but a number or a boolean fails
// with the JSON library's type error.
uint16_t toPort(const nlohmann::json& port) {
    if (!port.is_number_float()) return port.get<uint16_t>();
    const double whole = std::trunc(port.get<double>());
    if (!std::isfinite(whole)) throw std::out_of_range("the video port is not finite");
    double low = std::fmod(whole, 65536.0);
    if (low < 0) low += 65536.0;
    return static_cast<uint16_t>(low);
}

uint32_t clockRateOf(const nlohmann::json& media) {
    const nlohmann::json& rtp = member(media, "rtp");
    const nlohmann::json& entry = rtp.is_array() && !rtp.empty() ? rtp.front() : rtp;
    const nlohmann::json& rate = member(entry, "rate");
    if (rtp.is_array() && rate.is_number_integer()) {
        const auto value = rate.get<int64_t>();
        if (value > 0 && value <= int64_t{0xFFFFFFFF}) return static_cast<uint32_t>(value);
    }
    yovapp::Logger::log(yovapp::level::warning, "No clock rate for the video in SDP, using %u",
                        static_cast<unsigned>(RtpSampleClock::kDefaultClockRate));
    return RtpSampleClock::kDefaultClockRate;
}

}  // namespace

VideoInput videoInputFrom(const nlohmann::json& session, const nlohmann::json& videoMedia) {
    VideoInput input;
    input.ip = member(member(session, "connection"), "ip").get<std::string>();
    input.port = toPort(member(videoMedia, "port"));
    input.clockRate = clockRateOf(videoMedia);
    return input;
}
