#include "sdp_offer.h"

#include <stdexcept>

#include "logging.h"

namespace rtc::impl {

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
