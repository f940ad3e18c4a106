#include "rtc/description.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "logging.h"
#include "sdp_lines.h"

namespace rtc {

using impl::sdp::splitAttribute;
using impl::sdp::splitLines;
using impl::sdp::splitWords;
using impl::sdp::toUnsigned;

namespace {

const char* directionText(Description::Direction direction) {
    switch (direction) {
        case Description::Direction::SendOnly: return "sendonly";
        case Description::Direction::RecvOnly: return "recvonly";
        case Description::Direction::SendRecv: return "sendrecv";
        case Description::Direction::Inactive: return "inactive";
        default: return nullptr;
    }
}

}  // namespace

// --- Entry ---

Description::Entry::Entry(std::string type, std::string protocol, std::string mid,
                          Direction direction)
    : type_(std::move(type)), protocol_(std::move(protocol)), mid_(std::move(mid)),
      direction_(direction) {}

std::string Description::Entry::generateSdp(std::string_view eol, uint16_t port) const {
    std::string sdp = "m=" + type_ + " " + std::to_string(removed_ ? 0 : port) + " " + protocol_;
    std::string fmts = formats();
    if (!fmts.empty()) sdp += " " + fmts;
    sdp.append(eol);
    sdp += "a=mid:" + mid_;
    sdp.append(eol);
    if (const char* text = directionText(direction_)) {
        sdp += std::string("a=") + text;
        sdp.append(eol);
    }
    appendLines(sdp, eol);
    for (const std::string& attribute : attributes_) {
        sdp += "a=" + attribute;
        sdp.append(eol);
    }
    return sdp;
}

void Description::Entry::appendLines(std::string&, std::string_view) const {}

bool Description::Entry::parseAttribute(std::string_view, std::string_view) { return false; }

// --- Application ---

Description::Application::Application(std::string mid)
    : Entry("application", "UDP/DTLS/SCTP", std::move(mid), Direction::Unknown) {}

std::shared_ptr<Description::Entry> Description::Application::clone() const {
    return std::make_shared<Application>(*this);
}

std::string Description::Application::formats() const {
    if (sctpmapForm_) return std::to_string(sctpPort_.value_or(5000));
    return "webrtc-datachannel";  // RFC 8841 section 4.1
}

void Description::Application::appendLines(std::string& sdp, std::string_view eol) const {
    if (sctpmapForm_) {
        sdp += "a=sctpmap:" + std::to_string(sctpPort_.value_or(5000)) + " webrtc-datachannel";
        if (maxMessageSize_) sdp += " " + std::to_string(*maxMessageSize_);
        sdp.append(eol);
        return;
    }
    if (sctpPort_) {
        sdp += "a=sctp-port:" + std::to_string(*sctpPort_);  // RFC 8841 section 5
        sdp.append(eol);
    }
    if (maxMessageSize_) {
        sdp += "a=max-message-size:" + std::to_string(*maxMessageSize_);  // RFC 8841 section 6
        sdp.append(eol);
    }
}

bool Description::Application::parseAttribute(std::string_view name, std::string_view value) {
    if (name == "sctp-port") {
        if (auto port = toUnsigned(value, 65535)) sctpPort_ = static_cast<uint16_t>(*port);
        return true;
    }
    if (name == "max-message-size") {
        if (auto size = toUnsigned(value, SIZE_MAX)) maxMessageSize_ = static_cast<size_t>(*size);
        return true;
    }
    if (name == "sctpmap") {
        // "<port> webrtc-datachannel [<max-message-size>]", the form before RFC 8841
        std::vector<std::string_view> words = splitWords(value);
        if (words.size() < 2) return false;
        if (auto port = toUnsigned(words[0], 65535)) sctpPort_ = static_cast<uint16_t>(*port);
        if (words.size() >= 3 && !maxMessageSize_) {
            if (auto size = toUnsigned(words[2], SIZE_MAX)) maxMessageSize_ = *size;
        }
        sctpmapForm_ = true;
        return true;
    }
    return false;
}

// --- Media ---

Description::Media::Media(std::string type, std::string mid, Direction direction)
    : Entry(std::move(type), "UDP/TLS/RTP/SAVPF", std::move(mid), direction) {}

std::shared_ptr<Description::Entry> Description::Media::clone() const {
    return std::make_shared<Media>(*this);
}

void Description::Media::addRtpMap(RtpMap map) {
    rtpMapFor(map.payloadType) = std::move(map);
}

std::vector<int> Description::Media::payloadTypes() const {
    std::vector<int> types;
    for (const RtpMap& map : rtpMaps_) types.push_back(map.payloadType);
    return types;
}

const Description::Media::RtpMap* Description::Media::rtpMap(int payloadType) const {
    for (const RtpMap& map : rtpMaps_) {
        if (map.payloadType == payloadType) return &map;
    }
    return nullptr;
}

Description::Media::RtpMap& Description::Media::rtpMapFor(int payloadType) {
    for (RtpMap& map : rtpMaps_) {
        if (map.payloadType == payloadType) return map;
    }
    RtpMap map;
    map.payloadType = payloadType;
    rtpMaps_.push_back(std::move(map));
    return rtpMaps_.back();
}

void Description::Media::addSSRC(uint32_t ssrc, std::optional<std::string> name,
                                 std::optional<std::string> msid,
                                 std::optional<std::string> trackId) {
    ssrcs_.push_back({ssrc, std::move(name), std::move(msid), std::move(trackId)});
}

std::vector<uint32_t> Description::Media::getSSRCs() const {
    std::vector<uint32_t> result;
    for (const Ssrc& entry : ssrcs_) {
        if (std::find(result.begin(), result.end(), entry.ssrc) == result.end()) {
            result.push_back(entry.ssrc);
        }
    }
    return result;
}

std::optional<std::string> Description::Media::getCNameForSsrc(uint32_t ssrc) const {
    for (const Ssrc& entry : ssrcs_) {
        if (entry.ssrc == ssrc && entry.name) return entry.name;
    }
    return std::nullopt;
}

std::string Description::Media::formats() const {
    std::string text;
    for (const RtpMap& map : rtpMaps_) {
        if (!text.empty()) text += " ";
        text += std::to_string(map.payloadType);
    }
    return text;
}

void Description::Media::appendLines(std::string& sdp, std::string_view eol) const {
    auto line = [&](const std::string& text) {
        sdp += "a=" + text;
        sdp.append(eol);
    };
    line("rtcp-mux");  // RFC 5761; BUNDLE needs it (RFC 8843 section 9.3)
    if (msid_) {
        line("msid:" + *msid_);
    } else {
        for (const Ssrc& entry : ssrcs_) {
            if (entry.msid) {
                line("msid:" + *entry.msid + (entry.trackId ? " " + *entry.trackId : ""));
                break;
            }
        }
    }
    for (const RtpMap& map : rtpMaps_) {
        std::string pt = std::to_string(map.payloadType);
        std::string rtpmap =
            "rtpmap:" + pt + " " + map.format + "/" + std::to_string(map.clockRate);
        if (!map.encodingParameters.empty()) rtpmap += "/" + map.encodingParameters;
        line(rtpmap);
        for (const std::string& fb : map.rtcpFbs) line("rtcp-fb:" + pt + " " + fb);
        for (const std::string& fmtp : map.fmtps) line("fmtp:" + pt + " " + fmtp);
    }
    for (const Ssrc& entry : ssrcs_) {
        std::string id = "ssrc:" + std::to_string(entry.ssrc);
        if (entry.name) line(id + " cname:" + *entry.name);
        if (entry.msid) {
            line(id + " msid:" + *entry.msid + (entry.trackId ? " " + *entry.trackId : ""));
        }
    }
}

bool Description::Media::parseAttribute(std::string_view name, std::string_view value) {
    if (name == "rtcp-mux") return true;  // always written
    std::vector<std::string_view> words = splitWords(value);
    if (name == "rtpmap" || name == "fmtp" || name == "rtcp-fb") {
        if (words.size() < 2) return false;
        std::optional<uint64_t> pt = toUnsigned(words[0], 127);
        if (!pt) return name == "rtcp-fb";  // "rtcp-fb:* ..." stays a plain attribute
        RtpMap& map = rtpMapFor(static_cast<int>(*pt));
        std::string rest(value.substr(static_cast<size_t>(words[1].data() - value.data())));
        if (name == "fmtp") {
            map.fmtps.push_back(rest);
        } else if (name == "rtcp-fb") {
            map.rtcpFbs.push_back(rest);
        } else {
            std::vector<std::string_view> parts = impl::sdp::split(words[1], '/');
            map.format = std::string(parts[0]);
            if (parts.size() > 1) {
                map.clockRate = static_cast<int>(toUnsigned(parts[1], 1u << 30).value_or(0));
            }
            if (parts.size() > 2) map.encodingParameters = std::string(parts[2]);
        }
        return true;
    }
    if (name == "ssrc") {
        if (words.size() < 2) return false;
        std::optional<uint64_t> id = toUnsigned(words[0], UINT32_MAX);
        if (!id) return false;
        uint32_t ssrc = static_cast<uint32_t>(*id);
        auto [key, attr] = splitAttribute(words[1]);
        if (key == "cname") {
            addSSRC(ssrc, std::string(attr));
        } else if (key == "msid") {
            std::optional<std::string> track;
            if (words.size() > 2) track = std::string(words[2]);
            addSSRC(ssrc, std::nullopt, std::string(attr), track);
        }
        return true;
    }
    if (name == "msid") {
        if (words.empty()) return false;
        msid_ = std::string(value);
        return true;
    }
    return false;
}

Description::Video::Video(std::string mid, Direction direction)
    : Media("video", std::move(mid), direction) {}

std::shared_ptr<Description::Entry> Description::Video::clone() const {
    return std::make_shared<Video>(*this);
}

namespace {

// Without an fmtp, H264 means packetization mode 0 (RFC 6184 section 8.1), which has no FU-A:
// viewers then refuse the section or the camera's fragmented key frames. So an H264 codec
// without a profile is announced as constrained baseline in mode 1.
const char* const kDefaultH264Profile =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";

bool isH264(const std::string& codec) {
    return codec.size() == 4 && std::toupper(static_cast<unsigned char>(codec[0])) == 'H' &&
           codec.compare(1, 3, "264") == 0;
}

}  // namespace

void Description::Video::addVideoCodec(int payloadType, std::string codec,
                                       std::optional<std::string> profile) {
    RtpMap map;
    map.payloadType = payloadType;
    map.format = std::move(codec);
    map.clockRate = 90000;  // RFC 6184 section 8.2.1 and every other video payload format
    map.rtcpFbs = {"nack", "nack pli", "goog-remb"};  // RFC 4585 section 4.2, RFC 5104
    if (!profile && isH264(map.format)) profile = kDefaultH264Profile;
    if (profile) map.fmtps.push_back(*profile);
    addRtpMap(std::move(map));
}

Description::Audio::Audio(std::string mid, Direction direction)
    : Media("audio", std::move(mid), direction) {}

std::shared_ptr<Description::Entry> Description::Audio::clone() const {
    return std::make_shared<Audio>(*this);
}

void Description::Audio::addAudioCodec(int payloadType, std::string codec, int clockRate,
                                       int channels, std::optional<std::string> profile) {
    RtpMap map;
    map.payloadType = payloadType;
    map.format = std::move(codec);
    map.clockRate = clockRate;
    if (channels > 1) map.encodingParameters = std::to_string(channels);
    if (profile) map.fmtps.push_back(*profile);
    addRtpMap(std::move(map));
}

void Description::Audio::addOpusCodec(int payloadType, std::optional<std::string> profile) {
    addAudioCodec(payloadType, "opus", 48000, 2, std::move(profile));  // RFC 7587 section 7
}

}  // namespace rtc
