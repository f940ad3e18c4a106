// velcast: the media streamer. main reads the flags and the parameters, installs the logger,
// builds the ICE and WebSocket configurations and the UDP bridges, starts the signalling
// tasks and then supervises every 2 seconds.
#include <CLI/CLI.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <rtc/rtc.h>

#include "common/defaults.h"
#include "common/globals.h"
#include "common/logger.h"
#include "common/url.h"
#include "streamer/data_channels.h"
#include "streamer/process_objects.h"
#include "streamer/sample_delivery.h"
#include "streamer/signaling_client.h"
#include "streamer/signaling_relay.h"
#include "streamer/supervision.h"

using yovapp::level;
using yovapp::Logger;

namespace {

void fillIceServers(const ServerSettings& settings) {
    for (const auto& url : settings.stunServers) remoteConfiguration.iceServers.emplace_back(url);
    for (const auto& turn : settings.turnServers) {
        rtc::IceServer server(turn.url);
        server.username = turn.username;
        server.password = turn.password;
        remoteConfiguration.iceServers.push_back(server);
    }
    for (rtc::Configuration* config : {&remoteConfiguration, &localConfiguration}) {
        config->iceTransportPolicy = rtc::TransportPolicy::All;
        config->disableAutoNegotiation = true;
    }
}

void supervise() {
    while (yovapp::Globals::m_threads_started.load()) {
        logSupervision();
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
}

// The three long-lived tasks, started in this order and released in the reverse one.
struct Tasks {
    std::future<void> relay;
    std::future<void> remoteLeg;
    std::future<void> localLeg;

    // Waits for each task: the local leg first, then the remote leg, then the relay.
    void release() {
        localLeg = {};
        remoteLeg = {};
        relay = {};
    }
};

// Starts the tasks and supervises until the run flag is found cleared. The tasks hold
// references to locals of main, so an exception first clears the flag and waits for the
// tasks already started, then goes on up.
void runTasks(const rtc::WebSocketServerConfiguration& relayConfig,
              const rtc::WebSocketConfiguration& clientConfig, const std::string& remoteUrl,
              const std::string& localUrl) {
    Tasks tasks;
    try {
        tasks.relay = std::async(std::launch::async, runSignalingServer, std::cref(relayConfig));
        tasks.remoteLeg = std::async(std::launch::async, runSignalingClient,
                                     std::cref(clientConfig), std::cref(remoteUrl), false);
        tasks.localLeg = std::async(std::launch::async, runSignalingClient,
                                    std::cref(clientConfig), std::cref(localUrl), true);
        supervise();
    } catch (...) {
        yovapp::Globals::m_threads_started.store(false);
        tasks.release();
        throw;
    }
    Logger::log(level::debug, "Cleaning up...");
    tasks.release();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        bool insecure = false;
        bool verbose = false;
        CLI::App app{"Allowed options", ""};
        app.add_flag("-k,--insecure", insecure, "Disable TLS verification");
        app.add_flag("-v,--verbose", verbose, "Enable debug logs");
        try {
            app.parse(argc, argv);
        } catch (const CLI::ParseError& e) {
            return app.exit(e);
        }

        Parameters& parameters = yovapp::Globals::m_parameters;
        parameters.init();
        const level configured = parameters.logLevel();
        yovapp::Globals::m_threads_started.store(true);
        Logger::init_cleanup("velcast", "", yovapp::LoggerType::Spdlog,
                             verbose ? level::verbose : configured);
        if (parameters.logLevel() == level::verbose || verbose) {
            rtc::InitLogger(rtc::LogLevel::Debug, rtcLogForwarder);
        }

        const ServerSettings settings = parameters.serverSettings();
        cameraSettingsByte.store(parameters.cameraSettings().settings);
        fillIceServers(settings);

        rcOverrideClient = std::make_unique<RcOverrideClient>(
            "127.0.0.1", yovapp::Defaults::rc_override_proxy_port());
        telemetryProxy = std::make_unique<TelemetryProxy>(yovapp::Defaults::mavlink_proxy_port());
        telemetryProxy->setReceiveHandler(telemetryOnRecvCallback);
        telemetryProxy->start();

        rtc::WebSocketConfiguration clientConfig;
        clientConfig.disableTlsVerification = insecure;
        rtc::WebSocketServerConfiguration relayConfig;
        relayConfig.port = static_cast<uint16_t>(yovapp::Defaults::ws_local_port());
        relayConfig.enableTls = !insecure;
        relayConfig.bindAddress = "0.0.0.0";

        streamManager.addSampleListener(
            [](Stream::StreamSourceType type, uint64_t time, std::vector<std::byte> sample) {
                onStreamSample(type, time, sample);
            });
        bitrateController.onCalculated(onBitrateCalculated);

        const URL server = URLParser::parse_url(settings.url).value();
        const std::string localUrl =
            composeLocalUrl(yovapp::Defaults::ws_local_port(), settings.deviceName);
        const std::string remoteUrl = composeRemoteUrl(server, settings.token);
        runTasks(relayConfig, clientConfig, remoteUrl, localUrl);
    } catch (const std::exception& e) {
        Logger::log(level::error, "Error: %s", e.what());
        return -1;
    }
    return 0;
}
