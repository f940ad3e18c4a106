// The logging front end of both programs: a printf-style line formatted into a 4096-byte
// buffer on the caller's stack and handed to the installed backend, or to standard error
// while no backend exists. No filtering, no time stamps, no heap allocation, no thread.
//
// The format must be a string literal of the calling code: `FormatLiteral` only binds to a
// character array, so `log(lvl, text.c_str())` does not compile. A text from elsewhere (a
// library's message, an exception's text, received bytes) goes in as the argument of "%s".
#pragma once

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <type_traits>

#include "common/log_level.h"
#include "common/logger_backend.h"

namespace yovapp {

// A log format that can only be made from a string literal (a character array).
class FormatLiteral {
public:
    template <std::size_t N>
    constexpr FormatLiteral(const char (&text)[N]) noexcept : text_(text) {}  // NOLINT
    constexpr const char* c_str() const noexcept { return text_; }

private:
    const char* text_;
};

namespace detail {
constexpr std::size_t kLogBufferSize = 4096;

// printf takes only scalars: C strings, integers, floating point, enums and pointers.
template <typename T>
constexpr bool kPrintfArgument = std::is_arithmetic_v<std::decay_t<T>> ||
                                 std::is_enum_v<std::decay_t<T>> ||
                                 std::is_pointer_v<std::decay_t<T>>;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
// Formats into `buffer`; the snprintf result: 1..size-1 is a whole line, anything else is
// empty, failed or too long.
template <typename... Args>
int formatLine(char (&buffer)[kLogBufferSize], const char* format, Args&&... args) noexcept {
    return std::snprintf(buffer, kLogBufferSize, format, std::forward<Args>(args)...);
}
#pragma GCC diagnostic pop
}  // namespace detail

// Standard-error path of Logger::log, used with Logger::_mutex held while no backend exists.
// The level is neither printed nor tested.
template <typename... Args>
void fallback_log(const char* format, Args&&... args) {
    char buffer[detail::kLogBufferSize];
    const int n = detail::formatLine(buffer, format, std::forward<Args>(args)...);
    if (n >= 1 && n <= static_cast<int>(detail::kLogBufferSize) - 1) {
        std::fprintf(stderr, "[FALLBACK] %s\n", buffer);
    } else {
        static constexpr char kError[] = "[FALLBACK] Log message formatting error\n";
        std::fwrite(kError, 1, sizeof(kError) - 1, stderr);
    }
}

class Logger {
public:
    // Entry point of every log line. Holds _mutex for the whole call; a failing lock throws
    // the mutex's std::system_error and logs nothing.
    template <typename... Args>
    static void log(level lvl, FormatLiteral format, Args&&... args) {
        static_assert((detail::kPrintfArgument<Args> && ...),
                      "log arguments must be C strings, numbers or pointers (use c_str())");
        std::lock_guard<std::mutex> lock(_mutex);
        if (_ilogger != nullptr) {
            format_and_log(lvl, format.c_str(), std::forward<Args>(args)...);
        } else {
            fallback_log(format.c_str(), std::forward<Args>(args)...);
        }
    }

    // Backend path of log, called with _mutex held and a backend installed. An empty,
    // failed or over-long line is replaced by a fixed error text, never passed on cut short.
    template <typename... Args>
    static void format_and_log(level lvl, const char* format, Args&&... args) {
        char buffer[detail::kLogBufferSize];
        const int n = detail::formatLine(buffer, format, std::forward<Args>(args)...);
        const char* text = buffer;
        if (n < 1 || n > static_cast<int>(detail::kLogBufferSize) - 1) {
            text = "Log message formatting error - message too long or invalid";
        }
        if (LoggerBackend* backend = _ilogger) backend->log(lvl, text);
    }

    // Defined by the common library (platform/logger_backend.cpp).
    // Installs the backend for good: `name` names the logger, a non-empty `secondName` is
    // appended to it, `type` selects the backend and `lvl` is the lowest level written.
    static void init_cleanup(const std::string& name, const std::string& secondName,
                             LoggerType type, level lvl);
    // Flushes the backend's output (takes _mutex); does nothing before init_cleanup.
    static void flush();

    // The installed backend; empty until init_cleanup. Never destroyed once installed, so
    // that threads still logging while the process exits do not meet a freed backend.
    static LoggerBackend* _ilogger;
    static std::mutex _mutex;
};

}  // namespace yovapp
