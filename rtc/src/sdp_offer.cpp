#include "sdp_offer.h"

#include <algorithm>
#include <stdexcept>

#include "logging.h"

namespace rtc::impl {
namespace {

// Every RTP section asks for generic NACK (RFC 4585 section 4.2), which the tracks answer;
// video sections also for picture loss indication (RFC 4585 section 6.3.1).
std::shared_ptr<Description::Entry> withFeedback(const Description::Media& media) {
    auto copy = std::dynamic_pointer_cast<Description::Media>(media.clone());
    for (int payloadType : copy->payloadTypes()) {
        Description::Media::RtpMap map = *copy->rtpMap(payloadType);
        auto require = [&map](const char* feedback) {
            if (std::find(map.rtcpFbs.begin(), map.rtcpFbs.end(), feedback) == map.rtcpFbs.end()) {
                map.rtcpFbs.push_back(feedback);
            }
        };
        require("nack");
        if (copy->type() == "video") require("nack pli");
        copy->addRtpMap(std::move(map));
    }
    return copy;
}

}  // namespace

Description buildOffer(const OfferParameters& parameters) {
    Description offer(Description::Type::Offer, Description::Role::ActPass);
    offer.setIceCredentials(parameters.iceUfrag, parameters.icePwd);
    offer.setFingerprint(parameters.fingerprint);
    auto addApplication = [&](const Description::Application& source) {
        Description::Application app(source);
        app.setSctpPort(parameters.sctpPort);
        app.setMaxMessageSize(parameters.maxMessageSize);
        offer.addMedia(app);
    };
    for (const auto& entry : parameters.media) {
        if (auto app = std::dynamic_pointer_cast<const Description::Application>(entry)) {
            addApplication(*app);
        } else if (auto media = std::dynamic_pointer_cast<const Description::Media>(entry)) {
            offer.addMedia(*withFeedback(*media));
        } else {
            offer.addMedia(*entry);
        }
    }
    if (parameters.media.empty()) addApplication(Description::Application());
    return offer;
}

void addGatheredCandidates(Description& offer, const std::vector<std::string>& candidates) {
    for (const std::string& candidate : candidates) {
        try {
            offer.addCandidate(candidate);
        } catch (const std::invalid_argument& e) {
            logf(LogLevel::Warning, "Local candidate skipped: %s", e.what());
        }
    }
    offer.setEndOfCandidates();  // RFC 8840: no candidate follows
}

}  // namespace rtc::impl
