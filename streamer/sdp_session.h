// The description of the video input: the camera's SDP file, parsed into JSON, with its first
// video medium. Re-read for every new viewer; values are replaced, never cleared.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

class SdpSession {
public:
    explicit SdpSession(const std::string& path);  // reads nothing

    // Reads and parses the file and finds its first video medium; false when the file could
    // not be read or parsed (the earlier values stay in use).
    bool init();
    bool hasVideo();
    std::optional<nlohmann::json> videoMedia();
    std::optional<nlohmann::json> parsedSdp();

private:
    bool load();            // with the mutex held
    void findVideoMedia();  // with the mutex held

    const std::string path;
    std::mutex mutex;
    std::optional<nlohmann::json> session;
    std::optional<nlohmann::json> video;
    std::string sdpText;
};
