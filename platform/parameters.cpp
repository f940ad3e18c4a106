// Parameters, ParametersConstants, yovapp::Defaults and yovapp::Globals on top of the
// process-wide parameter store (platform/param_store.h).
#include "common/parameters.h"

#include <string>
#include <utility>
#include <vector>

#include "common/defaults.h"
#include "common/globals.h"
#include "common/logger.h"
#include "platform/param_store.h"

using yovapp::platform::ParamStore;
using yovapp::platform::ParamValues;

namespace yovapp {

Parameters Globals::m_parameters;
ParametersConstants Globals::m_parameters_constants;
BoardConfig Globals::m_board_config;
ServicesConfig Globals::m_services;
std::atomic<bool> Globals::m_threads_started{false};

namespace {

template <typename F>
auto readParams(F&& f) {
    return ParamStore::instance().read(std::forward<F>(f));
}

}  // namespace

int Defaults::ws_local_port() {
    return readParams([](const ParamValues& v) { return v.defaults.ws_local_port; });
}

int Defaults::mavlink_remote_port() {
    return readParams([](const ParamValues& v) { return v.defaults.mavlink_remote_port; });
}

int Defaults::mavlink_proxy_port() {
    return readParams([](const ParamValues& v) { return v.defaults.mavlink_proxy_port; });
}

int Defaults::rc_override_proxy_port() {
    return readParams([](const ParamValues& v) { return v.defaults.rc_override_proxy_port; });
}

int Defaults::mavlink_local_port() {
    return readParams([](const ParamValues& v) { return v.defaults.mavlink_local_port; });
}

std::string Defaults::rtsp_sdp_file() {
    return readParams([](const ParamValues& v) { return v.defaults.rtsp_sdp_file; });
}

std::string Defaults::abr_file_lock() {
    return readParams([](const ParamValues& v) { return v.defaults.abr_file_lock; });
}

std::string Defaults::bind_address_for_port(int port) {
    return readParams([port](const ParamValues& v) -> std::string {
        if (port == v.defaults.rc_override_proxy_port) return v.bind.rc_override_proxy;
        if (port == v.defaults.mavlink_proxy_port) return v.bind.mavlink_proxy;
        if (port == v.defaults.mavlink_local_port) return v.bind.mavlink_local;
        return "0.0.0.0";
    });
}

}  // namespace yovapp

using yovapp::Globals;
using yovapp::level;
using yovapp::Logger;

void Parameters::init() {
    ParamStore& store = ParamStore::instance();
    std::vector<std::string> problems;
    if (!store.takeProblemsOnce(problems)) return;
    for (const std::string& problem : problems) {
        Logger::log(level::error, "Parameters: %s", problem.c_str());
    }
    store.read([](const ParamValues& v) {
        Globals::m_board_config = v.board;
        Globals::m_services = v.services;
    });
}

level Parameters::logLevel() const {
    return yovapp::readParams([](const ParamValues& v) { return v.logLevel; });
}

std::string Parameters::logFile() const {
    return yovapp::readParams([](const ParamValues& v) { return v.logFile; });
}

ServerSettings Parameters::serverSettings() const {
    return yovapp::readParams([](const ParamValues& v) { return v.server; });
}

CameraSettings Parameters::cameraSettings() const {
    return yovapp::readParams([](const ParamValues& v) { return v.camera; });
}

int Parameters::mavBaud() const {
    return yovapp::readParams([](const ParamValues& v) { return v.mavBaud; });
}

int Parameters::crsfBaud() const {
    return yovapp::readParams([](const ParamValues& v) { return v.crsfBaud; });
}

int Parameters::crsfMode() const {
    return yovapp::readParams([](const ParamValues& v) { return v.crsfMode; });
}

// Globals::m_board_config and m_services keep what init gave them: other threads read them
// without a lock, and the board's devices do not change while the program runs.
int Parameters::resetToDefault() {
    ParamStore& store = ParamStore::instance();
    std::string error;
    if (store.resetToDefault(error) != 0) {
        const std::string path = store.path();
        Logger::log(level::error, "Parameters: cannot write '%s': %s; parameters unchanged",
                    path.c_str(), error.c_str());
        return -1;
    }
    return 0;
}

std::string ParametersConstants::serverUrl() const {
    return yovapp::readParams([](const ParamValues& v) { return v.serverUrl; });
}
