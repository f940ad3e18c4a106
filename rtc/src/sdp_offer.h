#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rtc/description.h"

// The local offer (RFC 8829 section 5.2.1), one bundled transport for every section.
namespace rtc::impl {

struct OfferParameters {
    std::string iceUfrag;
    std::string icePwd;
    Description::Fingerprint fingerprint;
    // The sections in the order they were added (tracks, the data-channel section); with
    // none, the offer gets a data-channel section of its own.
    std::vector<std::shared_ptr<const Description::Entry>> media;
    uint16_t sctpPort;
    size_t maxMessageSize;  // what we accept, bytes
};

// An offer without candidates, with setup actpass.
Description buildOffer(const OfferParameters& parameters);

// Completes the offer once gathering is done: the candidates ("candidate:..." values) and
// a=end-of-candidates.
void addGatheredCandidates(Description& offer, const std::vector<std::string>& candidates);

}  // namespace rtc::impl
