#pragma once

#include <functional>
#include <string>

namespace rtc {

// Fatal is the most severe level; a threshold passes its own level and every more severe one.
enum class LogLevel {
    None = 0,
    Fatal = 1,
    Error = 2,
    Warning = 3,
    Info = 4,
    Debug = 5,
    Verbose = 6
};

using LogCallback = std::function<void(LogLevel level, std::string message)>;

// Sets the threshold of the library's log and where its lines go.
// - With a callback, each line at or above `level` goes to the callback, one line at a time and
//   in order, on a callback thread of the library (never on an I/O thread); a callback that
//   throws loses that line. Lines pile up to a bound while the callback is slow, then are dropped
//   and counted.
// - Without a callback, the lines go to standard error.
// - LogLevel::None silences the library.
// Before the first call, Fatal and Error lines go to standard error and nothing else is written.
// May be called again at any time to change the threshold or the callback.
void InitLogger(LogLevel level, LogCallback callback = nullptr);

}  // namespace rtc
