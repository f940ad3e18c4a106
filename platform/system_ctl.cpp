// SystemCtl: posix_spawnp of "systemctl <verb> <unit>" with this process's environment,
// then waitpid for its status.
#include "common/system_ctl.h"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/globals.h"
#include "common/logger.h"

extern char** environ;

namespace {

constexpr std::size_t kMaxUnitName = 255;  // systemd's limit on a unit name

bool isValidUnitName(const std::string& unit) {
    if (unit.empty() || unit.size() > kMaxUnitName || unit.front() == '-') return false;
    for (const char c : unit) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == ':' || c == '_' || c == '.' || c == '@' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

// Runs "systemctl <verb> <unit>" and waits for it: 0 on exit status 0, else -1.
int runSystemctl(const char* verb, const std::string& unit) {
    if (!isValidUnitName(unit)) {
        yovapp::Logger::log(yovapp::level::error, "systemctl %s: refused unit name '%s'", verb,
                            unit.c_str());
        return -1;
    }
    yovapp::Logger::log(yovapp::level::debug, "running systemctl %s %s", verb, unit.c_str());
    std::string program = "systemctl";
    std::string verbArg = verb;
    std::string unitArg = unit;
    char* argv[] = {program.data(), verbArg.data(), unitArg.data(), nullptr};
    pid_t pid = 0;
    const int err = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (err != 0) {
        yovapp::Logger::log(yovapp::level::error, "systemctl %s '%s': cannot run systemctl: %s",
                            verb, unit.c_str(), std::strerror(err));
        return -1;
    }
    int status = 0;
    pid_t waited = 0;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        yovapp::Logger::log(yovapp::level::error, "systemctl %s '%s': cannot wait for it: %s", verb,
                            unit.c_str(), std::strerror(errno));
        return -1;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    if (WIFSIGNALED(status)) {
        yovapp::Logger::log(yovapp::level::error, "systemctl %s '%s' killed by signal %d", verb,
                            unit.c_str(), WTERMSIG(status));
    } else {
        yovapp::Logger::log(yovapp::level::error, "systemctl %s '%s' failed with exit status %d",
                            verb, unit.c_str(), WEXITSTATUS(status));
    }
    return -1;
}

int runForCode(const char* verb, int serviceCode) {
    const auto& units = yovapp::Globals::m_services.units;
    const auto it = units.find(serviceCode);
    if (it == units.end()) {
        yovapp::Logger::log(yovapp::level::error, "systemctl %s: no unit for service code %d", verb,
                            serviceCode);
        return -1;
    }
    return runSystemctl(verb, it->second);
}

}  // namespace

int SystemCtl::restartCameras() {
    int result = 0;
    for (const std::string& unit : yovapp::Globals::m_services.cameras) {
        if (runSystemctl("restart", unit) != 0) result = -1;
    }
    return result;
}

int SystemCtl::restart(int serviceCode) { return runForCode("restart", serviceCode); }

int SystemCtl::stop(int serviceCode) { return runForCode("stop", serviceCode); }
