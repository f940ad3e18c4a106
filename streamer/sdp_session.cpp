#include "streamer/sdp_session.h"

#include <fstream>
#include <iterator>
#include <sdptransform/sdptransform.h>

#include "common/logger.h"

using yovapp::level;
using yovapp::Logger;

SdpSession::SdpSession(const std::string& sdpPath) : path(sdpPath) {}

bool SdpSession::init() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!load()) return false;
    findVideoMedia();
    Logger::log(level::debug, "SdpSession created: %s", session->dump(4).c_str());
    return true;
}

bool SdpSession::load() {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        Logger::log(level::error, "createPeerConnection: Cannot open file '%s'", path.c_str());
        return false;
    }
    sdpText.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    file.close();
    try {
        session = sdptransform::parse(sdpText);
        Logger::log(level::debug, "createPeerConnection: %s", session->dump(4).c_str());
    } catch (const std::exception& e) {
        Logger::log(level::error, "Failed to parse SDP file '%s': %s", path.c_str(), e.what());
        return false;
    }
    return true;
}

void SdpSession::findVideoMedia() {
    if (!session || !session->is_object() || !session->contains("media")) return;
    const nlohmann::json& media = (*session)["media"];
    auto matches = [](const nlohmann::json& m) {
        if (!m.is_object() || !m.contains("type")) return false;
        const nlohmann::json& type = m["type"];
        return type.is_string() && type.get_ref<const std::string&>() == "video";
    };
    if (media.is_array() || media.is_object()) {
        for (const auto& m : media) {
            if (matches(m)) {
                video = m;
                return;
            }
        }
    } else if (matches(media)) {
        video = media;
    }
}

bool SdpSession::hasVideo() {
    std::lock_guard<std::mutex> lock(mutex);
    return video.has_value();
}

std::optional<nlohmann::json> SdpSession::videoMedia() {
    std::lock_guard<std::mutex> lock(mutex);
    return video;
}

std::optional<nlohmann::json> SdpSession::parsedSdp() {
    std::lock_guard<std::mutex> lock(mutex);
    return session;
}
