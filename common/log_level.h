// Log levels and logger kinds shared by the logging front end and its backend.
#pragma once

namespace yovapp {

// The level of one log line, passed by value with every message. The programs' own code
// logs at 1 to 4; 0 and 5 to 7 come only from the WebRTC library's log bridge.
enum class level : int {
    verbose = 0,  // most verbose; what "-v,--verbose" selects
    debug = 1,    // single messages, callbacks, steps, periodic status lines
    info = 2,     // service restarts, identities, connections, state changes
    warning = 3,  // unexpected or incomplete input, session events
    error = 4,    // failures
    fatal = 5,    // the WebRTC library's Fatal
    none = 6,     // the WebRTC library's None
    other = 7,    // any other WebRTC library level
};

// Which backend `Logger::init_cleanup` installs. Both programs ask for Spdlog.
enum class LoggerType : int {
    Stderr = 0,  // plain lines on standard error
    Spdlog = 1,  // spdlog: standard error and, when "logFile" is set, that file
};

}  // namespace yovapp
