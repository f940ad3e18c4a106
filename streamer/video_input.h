// Where the camera's RTP video arrives, as the parsed SDP session describes it.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

struct VideoInput {
    std::string ip;      // the session-level "connection" "ip"
    uint16_t port;       // the video medium's "port"
    uint32_t clockRate;  // "rate" of the medium's first "rtp" entry
};

// "ip" must be a JSON string, "port" a JSON number (or boolean), else the JSON library's type
// error is thrown, "ip" being examined first; a missing key reads as null. The port keeps the
// low 16 bits of its whole part (70000 gives 4464). A missing or unusable "rate" is logged
// and gives 90000, the H264 clock (RFC 6184 section 8.2.1).
VideoInput videoInputFrom(const nlohmann::json& session, const nlohmann::json& videoMedia);
