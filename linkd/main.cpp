// yovapp: the link daemon. main reads the flag and the parameters, starts logging, makes the
// LED controller and the link client, restarts the camera services and the streamer, and runs
// the client until a signal ends the process through the shutdown sequence.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>

#include "common/globals.h"
#include "common/led.h"
#include "common/logger.h"
#include "common/system_ctl.h"
#include "linkd/brevox_client.h"
#include "linkd/shutdown.h"

using yovapp::Globals;
using yovapp::level;
using yovapp::Logger;

namespace {
constexpr int kServiceCodeStreamer = 4;
constexpr int kExceptionStatus = 15;
}  // namespace

int main(int argc, char** argv) {
    installSignalHandling();

    bool verbose = false;
    CLI::App app{"Allowed options", ""};
    app.add_flag("-v,--verbose", verbose, "Enable debug logs");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    exitIfSignalled();

    Globals::m_parameters.init();
    const level configured = Globals::m_parameters.logLevel();
    exitIfSignalled();
    Logger::init_cleanup("yovapp", "", yovapp::LoggerType::Spdlog,
                         verbose ? level::verbose : configured);

    RGBLedI2C led(Globals::m_board_config.led);
    ledControl = led.make_ctl();
    exitIfSignalled();

    linkClient = std::make_unique<BrevoxClient>();
    try {
        exitIfSignalled();
        Logger::log(level::info, "restarting cameras");
        SystemCtl::restartCameras();
        exitIfSignalled();
        Logger::log(level::info, "restarting streamer");
        SystemCtl::restart(kServiceCodeStreamer);
        Logger::log(level::info, "streamer restarted");
        exitIfSignalled();
        linkClient->Start();
    } catch (const std::exception& e) {
        Logger::log(level::error, "Error: %s", e.what());
        handleExitSignal(kExceptionStatus);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    handleExitSignal(pendingSignal() != 0 ? pendingSignal() : kExceptionStatus);
}
