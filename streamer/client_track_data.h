// A viewer's media track with its sender-report reporter, and the entry that the sample
// listener collects per receiving viewer.
#pragma once

#include <memory>
#include <utility>
#include <string>

#include "rtc/rtcpsrreporter.h"
#include "rtc/track.h"

class ClientTrackData {
public:
    ClientTrackData(std::shared_ptr<rtc::Track> trackIn,
                    std::shared_ptr<rtc::RtcpSrReporter> reporterIn)
        : track(std::move(trackIn)), srReporter(std::move(reporterIn)) {}

    // Declared in this order so that the reporter is released before the track.
    const std::shared_ptr<rtc::Track> track;
    const std::shared_ptr<rtc::RtcpSrReporter> srReporter;
};

struct ClientTrackRef {
    ClientTrackRef(std::string id, std::shared_ptr<ClientTrackData> data)
        : clientId(std::move(id)), trackData(std::move(data)) {}

    std::string clientId;
    std::shared_ptr<ClientTrackData> trackData;
};
