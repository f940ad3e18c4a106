// The sample listener: delivers each sample of the stream to the ready viewers' tracks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "streamer/client_registry.h"
#include "streamer/stream.h"
#include "streamer/stream_manager.h"

// Sends the sample on the video (type Video) or audio (any other type) track of every Ready
// client, stamping each track's RTP timestamp from the sample's time and asking for a sender
// report once more than 1 s of RTP time has passed since the last. A failing client is logged
// and the others are still served. No receiver: the stream is stopped. On the stream's thread.
void onStreamSample(Stream::StreamSourceType type, uint64_t time,
                    const std::vector<std::byte>& sample);

// onStreamSample on the given registry and manager (it passes the process-wide ones).
void deliverSample(ClientRegistry& registry, StreamManager& manager,
                   Stream::StreamSourceType type, uint64_t time,
                   const std::vector<std::byte>& sample);
