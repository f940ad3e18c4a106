// The interface of the logging backend that the common library installs behind
// yovapp::Logger::_ilogger. The front end (common/logger.h) only ever calls `log`.
#pragma once

#include "common/log_level.h"

namespace yovapp {

class LoggerBackend {
public:
    virtual ~LoggerBackend() = default;
    // Writes one finished line if `lvl` passes the backend's level. `text` is valid only
    // during the call. Never throws; the result is informational (0: written or filtered).
    virtual int log(level lvl, const char* text) noexcept = 0;
    virtual void flush() noexcept = 0;
};

}  // namespace yovapp
