// The process-wide store behind Parameters, ParametersConstants and yovapp::Defaults (internal
// to the common library). It loads the JSON parameter file once, on first use, which may be
// during static construction, and keeps what was wrong with the file until Parameters::init
// reports it: nothing is printed while loading. Every key is optional; a bad key keeps its
// default and the rest of the file is used. the README lists the keys.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/board_config.h"
#include "common/log_level.h"
#include "common/server_settings.h"

namespace yovapp::platform {

// The path used when YOVAPP_PARAMS is unset or empty.
inline constexpr char kDefaultParamsPath[] = "/etc/yovapp/params.json";

// A parameter file larger than this is refused (it cannot be a parameter file).
inline constexpr std::size_t kMaxParamsFileBytes = 1024 * 1024;

// "defaults": ports and paths shared by both programs.
struct DefaultPorts {
    int ws_local_port = 8443;
    int mavlink_remote_port = 14550;
    int mavlink_proxy_port = 14600;
    int rc_override_proxy_port = 14650;
    int mavlink_local_port = 14700;
    std::string rtsp_sdp_file = "/run/camera/video.sdp";
    std::string abr_file_lock = "/run/camera/bitrate";
};

// "bind": the addresses that the ServerUdp sockets bind.
struct BindAddresses {
    std::string rc_override_proxy = "127.0.0.1";
    std::string mavlink_proxy = "127.0.0.1";
    std::string mavlink_local = "0.0.0.0";
};

// Every value of the parameter file; a default-constructed object holds the defaults.
struct ParamValues {
    ParamValues();

    level logLevel = level::info;  // "logLevel"
    std::string logFile;           // "logFile"
    ServerSettings server;         // "server"; deviceName defaults to "unit"
    CameraSettings camera;         // "camera"
    std::string serverUrl;         // "serverUrl"
    int mavBaud = 921600;          // "mavBaud"
    int crsfBaud = 416666;         // "crsfBaud"
    int crsfMode = 0;              // "crsfMode"
    DefaultPorts defaults;         // "defaults"
    BindAddresses bind;            // "bind"
    BoardConfig board;             // "board"
    ServicesConfig services;       // "services"
};

// YOVAPP_PARAMS when set and not empty, else kDefaultParamsPath.
std::string paramsPathFromEnvironment();

// Reads `root` (the parsed file) over the defaults. Each problem is appended to `problems`
// as one line naming `file` and the key's dotted path. Never throws on any JSON value.
ParamValues decodeParams(const nlohmann::json& root, const std::string& file,
                         std::vector<std::string>& problems);

// The complete JSON object for `values`, as the parameter file holds it.
nlohmann::json encodeParams(const ParamValues& values);

// Loads `path` into `values` over the defaults; problems as for decodeParams. A missing,
// unreadable or malformed file gives exactly one problem and leaves all defaults.
void loadParamsFile(const std::string& path, ParamValues& values,
                    std::vector<std::string>& problems);

class ParamStore {
public:
    // The one store of the process, loaded from paramsPathFromEnvironment() on first use.
    static ParamStore& instance();

    // Runs `f` on the current values under the store's lock and returns its result.
    template <typename F>
    auto read(F&& f) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(values_);
    }

    // The first call after a load returns true with the load's problems; later calls
    // return false and leave `problems` alone.
    bool takeProblemsOnce(std::vector<std::string>& problems);

    // Writes the defaults to the file atomically and makes them the current values. On
    // failure returns -1 with `error` set and changes nothing.
    int resetToDefault(std::string& error);

    std::string path() const;

    // Test hooks: load `path` (or paramsPathFromEnvironment()) afresh, as if the process had
    // just started, so that Parameters::init reports again.
    void reloadForTest(const std::string& path);
    void reloadForTest();

private:
    ParamStore();
    void load(const std::string& path);

    mutable std::mutex mutex_;
    std::string path_;
    ParamValues values_;
    std::vector<std::string> problems_;
    bool reported_ = false;
};

}  // namespace yovapp::platform
