// Owns the streamer's one stream and decides when it runs: created and started when a viewer
// becomes ready, stopped when a sample finds no ready viewer. Also runs the per-viewer
// track-open state machine that makes a viewer ready.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "streamer/client.h"
#include "streamer/sdp_session.h"
#include "streamer/stream.h"

class StreamManager {
public:
    using SampleListener = Stream::SampleCallback;

    explicit StreamManager(SdpSession* session);  // not owned
    // Releases the stream first (which waits for its step in progress), then the listeners.
    ~StreamManager();

    StreamManager(const StreamManager&) = delete;
    StreamManager& operator=(const StreamManager&) = delete;

    // Add every listener before the first stream exists; they are not locked. An empty one is
    // logged and ignored.
    void addSampleListener(SampleListener listener);
    // One of the client's tracks opened: Waiting -> WaitingForAudio (video) or WaitingForVideo
    // (audio) -> Ready on the other kind; a Ready client asks for streaming. On "Main" only.
    void onTrackOpened(std::shared_ptr<Client> client, bool isVideo);
    // Creates the stream if there is none and starts it unless running. On "Main" only.
    void startStreaming();
    // Stops the stream if there is one and it runs. From the sample listener, inside a step.
    void stopStreaming();
    // The stream built from the SDP session, stopped; empty (logged) on failure.
    std::shared_ptr<Stream> createStream();
    // Passes the sample to every listener in the order added, each with its own copy.
    void notifyListeners(Stream::StreamSourceType kind, uint64_t time,
                         const std::vector<std::byte>& sample);
    // The stream once created, else empty; safe from any thread.
    std::shared_ptr<Stream> currentStream();

private:
    std::shared_ptr<Stream> stream;
    SdpSession* sdpSession;
    std::vector<SampleListener> listeners;
    std::mutex streamMutex;  // publishes `stream`; never held while the stream is called
};
