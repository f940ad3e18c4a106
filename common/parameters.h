// The unit's parameters, read from one JSON parameter file: the path in the environment
// variable YOVAPP_PARAMS, else /etc/yovapp/params.json. The README lists every key.
//
// A missing or malformed file gives one error line (file, position, what is wrong) and the
// defaults; a key of the wrong type is reported by name and keeps its default. Nothing here
// throws on bad input.
#pragma once

#include <cstdint>
#include <string>

#include "common/log_level.h"
#include "common/server_settings.h"

class Parameters {
public:
    // Reads the parameter file (once per process; later calls do nothing) and reports, on
    // standard error or through the logger, what was wrong with it.
    void init();

    yovapp::level logLevel() const;      // "logLevel", default 2 (info)
    std::string logFile() const;         // "logFile", default "": log to standard error only
    ServerSettings serverSettings() const;  // "server"
    CameraSettings cameraSettings() const;  // "camera"
    int mavBaud() const;                 // "mavBaud", default 921600
    int crsfBaud() const;                // "crsfBaud", default 416666
    int crsfMode() const;                // "crsfMode", default 0

    // Writes the defaults back to the parameter file, atomically (a temporary file in the
    // same folder, then rename), and uses them from now on. 0 on success, -1 on failure.
    int resetToDefault();
};

class ParametersConstants {
public:
    std::string serverUrl() const;  // "serverUrl": the ground server; only its host is used
};
