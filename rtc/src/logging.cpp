#include "logging.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

#include "callback_executor.h"
#include "constants.h"

namespace rtc::impl {
namespace {

struct LoggerState {
    std::atomic<int> level{static_cast<int>(LogLevel::Error)};  // before InitLogger
    std::mutex mutex;                                           // guards callback and stderr lines
    std::shared_ptr<LogCallback> callback;
    std::shared_ptr<SerialQueue> queue = SerialQueue::create();
    std::atomic<size_t> dropped{0};
};

LoggerState& state() {
    static LoggerState* s = new LoggerState();  // leaked: logging works during exit
    return *s;
}

const char* levelName(LogLevel level) {
    switch (level) {
        case LogLevel::Fatal:
            return "FATAL";
        case LogLevel::Error:
            return "ERROR";
        case LogLevel::Warning:
            return "WARNING";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Verbose:
            return "VERBOSE";
        default:
            return "NONE";
    }
}

void writeStderr(LogLevel level, const std::string& message) {
    std::fprintf(stderr, "rtc %s: %s\n", levelName(level), message.c_str());
}

// Runs on the log queue: one line at a time, in order, never on an I/O thread.
void deliver(const std::shared_ptr<LogCallback>& callback, LogLevel level, std::string message) {
    size_t dropped = state().dropped.exchange(0);
    try {
        if (dropped > 0) {
            (*callback)(LogLevel::Warning, std::to_string(dropped) + " log lines dropped");
        }
        (*callback)(level, std::move(message));
    } catch (...) {
        // A throwing log callback must not log again (that would loop): the line is lost.
    }
}

}  // namespace

bool logEnabled(LogLevel level) {
    return level != LogLevel::None &&
           static_cast<int>(level) <= state().level.load(std::memory_order_relaxed);
}

void log(LogLevel level, const std::string& message) {
    if (!logEnabled(level)) return;
    LoggerState& s = state();
    try {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.callback) {
            writeStderr(level, message);
            return;
        }
        if (s.queue->pending() >= kMaxPendingLogLines) {
            ++s.dropped;
            return;
        }
        s.queue->post(
            [callback = s.callback, level, message] { deliver(callback, level, message); });
    } catch (...) {
        // Logging never throws (out of memory, no thread): the line is lost.
    }
}

void logf(LogLevel level, const char* format, ...) {
    if (!logEnabled(level)) return;
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    log(level, buffer);
}

}  // namespace rtc::impl

namespace rtc {

void InitLogger(LogLevel level, LogCallback callback) {
    impl::LoggerState& s = impl::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.callback = callback ? std::make_shared<LogCallback>(std::move(callback)) : nullptr;
    s.level.store(static_cast<int>(level), std::memory_order_relaxed);
}

}  // namespace rtc
