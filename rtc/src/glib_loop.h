#pragma once

#include <glib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

// The one GLib main loop on which every ICE agent of the process runs.
namespace rtc::impl {

// Created on first use; it ends when the last holder lets go (ICE transports and the agents
// being torn down hold it). No user code runs on its thread.
class GlibLoop {
public:
    static std::shared_ptr<GlibLoop> get();
    static unsigned liveThreads();  // loop threads that have not ended (for tests)

    GlibLoop();
    ~GlibLoop();  // quits the loop; joins its thread (detaches it when called there)
    GlibLoop(const GlibLoop&) = delete;
    GlibLoop& operator=(const GlibLoop&) = delete;

    GMainContext* context() const { return context_; }
    bool onLoopThread() const;

    // Queues task to run on the loop thread, also when called there.
    void post(std::function<void()> task);

    // Runs task on the loop thread every interval while it returns true. The returned source
    // is cancelled with cancel(), which may be called from any thread, once.
    GSource* addTimer(std::chrono::milliseconds interval, std::function<bool()> task);
    static void cancel(GSource* source);

private:
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

}  // namespace rtc::impl
