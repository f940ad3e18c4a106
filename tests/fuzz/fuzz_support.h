// Shared pieces of the fuzz targets.
#pragma once

#include "common/logger.h"

namespace fuzz {

// Drops every log line, which would otherwise go to standard error per input.
class SilentBackend final : public yovapp::LoggerBackend {
public:
    int log(yovapp::level, const char*) noexcept override { return 0; }
    void flush() noexcept override {}
};

// Routes the logging front end to a SilentBackend for the rest of the process.
inline void silenceLogs() {
    static SilentBackend silent;
    yovapp::Logger::_ilogger = &silent;
}

// A failed property stops the fuzzer with a crash it reports.
inline void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace fuzz
