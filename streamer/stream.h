// The paced sample pump that merges the video and audio sources.
#pragma once

#include <atomic>

class Stream {
public:
    virtual ~Stream() = default;
    bool isRunning() const { return running.load(); }

private:
    std::atomic<bool> running{false};
};
