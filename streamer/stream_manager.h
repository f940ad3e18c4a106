// Owns the streamer's one stream and decides when it runs.
#pragma once

#include <memory>
#include <mutex>

#include "streamer/sdp_session.h"
#include "streamer/stream.h"

class StreamManager {
public:
    explicit StreamManager(SdpSession* session);
    // The stream once created, else empty; safe against its creation on another thread.
    std::shared_ptr<Stream> currentStream();

private:
    std::shared_ptr<Stream> stream;
    SdpSession* sdpSession;
    std::mutex streamMutex;  // publishes `stream` to the supervision loop
};
