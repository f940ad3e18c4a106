#pragma once

#include <string>

#include "rtc/global.h"

// The library's own log, set up by rtc::InitLogger. Never throws.
namespace rtc::impl {

// True when a line of this level would be written (skip building costly lines otherwise).
bool logEnabled(LogLevel level);

void log(LogLevel level, const std::string& message);

// printf-style formatting; lines longer than 1024 bytes are cut.
void logf(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace rtc::impl
