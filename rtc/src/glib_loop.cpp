#include "glib_loop.h"

#include <mutex>

#include "callback_executor.h"
#include "logging.h"

namespace rtc::impl {
namespace {

std::atomic<unsigned> gLiveThreads{0};

using Task = std::function<void()>;
using TimerTask = std::function<bool()>;

gboolean runTask(gpointer data) {
    runGuarded(*static_cast<Task*>(data));
    return G_SOURCE_REMOVE;
}

gboolean runTimer(gpointer data) {
    bool again = false;
    runGuarded([&] { again = (*static_cast<TimerTask*>(data))(); });
    return again ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void deleteTask(gpointer data) { delete static_cast<Task*>(data); }
void deleteTimer(gpointer data) { delete static_cast<TimerTask*>(data); }

gboolean quitLoop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

// The thread holds its own references: a detached thread frees the loop when it ends.
void runLoop(GMainContext* context, GMainLoop* loop) {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
    --gLiveThreads;
}

}  // namespace

std::shared_ptr<GlibLoop> GlibLoop::get() {
    static std::mutex mutex;
    static std::weak_ptr<GlibLoop> current;
    std::lock_guard<std::mutex> lock(mutex);
    std::shared_ptr<GlibLoop> loop = current.lock();
    if (!loop) {
        loop = std::make_shared<GlibLoop>();
        current = loop;
    }
    return loop;
}

unsigned GlibLoop::liveThreads() { return gLiveThreads.load(); }

GlibLoop::GlibLoop()
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    g_main_context_ref(context_);
    g_main_loop_ref(loop_);
    ++gLiveThreads;
    try {
        thread_ = std::thread(runLoop, context_, loop_);
    } catch (...) {
        --gLiveThreads;
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        throw;
    }
}

GlibLoop::~GlibLoop() {
    // Quit from inside the loop: a quit before g_main_loop_run starts would be lost.
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, quitLoop, loop_, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
    if (onLoopThread()) {
        thread_.detach();
    } else {
        thread_.join();
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

bool GlibLoop::onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

void GlibLoop::post(std::function<void()> task) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runTask, new Task(std::move(task)), deleteTask);
    g_source_attach(source, context_);
    g_source_unref(source);
}

GSource* GlibLoop::addTimer(std::chrono::milliseconds interval, std::function<bool()> task) {
    GSource* source = g_timeout_source_new(static_cast<guint>(interval.count()));
    g_source_set_callback(source, runTimer, new TimerTask(std::move(task)), deleteTimer);
    g_source_attach(source, context_);
    return source;  // the caller's reference, given back by cancel()
}

void GlibLoop::cancel(GSource* source) {
    if (!source) return;
    g_source_destroy(source);
    g_source_unref(source);
}

}  // namespace rtc::impl
