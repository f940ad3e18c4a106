#include "streamer/stream_manager.h"

StreamManager::StreamManager(SdpSession* session) : sdpSession(session) {}

std::shared_ptr<Stream> StreamManager::currentStream() {
    std::lock_guard<std::mutex> lock(streamMutex);
    return stream;
}
