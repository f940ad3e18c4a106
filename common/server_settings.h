// Plain values that Parameters hands out by copy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TurnServer {
    std::string url;       // "turn:host:port?transport=udp"
    std::string password;
    std::string username;
};

struct ServerSettings {
    std::string url;                      // the signalling server's URL
    std::vector<TurnServer> turnServers;  // in the order of the parameter file
    std::vector<std::string> stunServers; // "stun:host:port"
    std::string token;                    // the signalling token (a secret: never logged)
    std::string deviceName;               // the unit's name on the local relay
};

struct CameraSettings {
    std::uint8_t settings = 0;  // the camera-settings byte ("camera"."settings", 0 to 255)
};
