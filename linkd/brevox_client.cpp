#include "linkd/brevox_client.h"

#include <chrono>

#include "common/defaults.h"
#include "common/globals.h"
#include "common/modem.h"
#include "common/system_ctl.h"
#include "common/url.h"
#include "linkd/crsf_uart.h"
#include "linkd/shutdown.h"
#include "linkd/mavlink_fanout.h"
#include "linkd/mavlink_uart.h"

using yovapp::Globals;
using yovapp::level;
using yovapp::Logger;

namespace {
constexpr std::uint64_t kFirmwareVersion = (1 << 16) + (8 << 8) + 4;  // 1.8.4: 67588
constexpr int kServiceCodeWatchdog = 4096;
}  // namespace

const char* statusText(BrevoxClient::Status status) {
    switch (status) {
        case BrevoxClient::Status::INIT: return "INIT";
        case BrevoxClient::Status::BIND: return "BIND";
        case BrevoxClient::Status::AUTH: return "AUTH";
        case BrevoxClient::Status::CONNECTED: return "CONNECTED";
        case BrevoxClient::Status::RESET: return "RESET";
    }
    return "UNKNOWN";
}

BrevoxClient::BrevoxClient() : serverUrl(Globals::m_parameters_constants.serverUrl()) {}

BrevoxClient::~BrevoxClient() {
    Logger::log(level::debug, "BREV-VOX YOV terminated");
    joinThreads();
    // The members go in reverse order: sockets, threads, server URL, then the serial links
    // (joining their threads), and the serial side last.
}

BrevoxClient::Status BrevoxClient::getStatus() const { return status.load(); }

void BrevoxClient::setStatus(Status value) {
    status.store(value);
    Logger::log(level::info, "status: %s", statusText(status.load()));
}

void BrevoxClient::Stop() { joinThreads(); }

void BrevoxClient::joinThreads() {
    Globals::m_threads_started.store(false);
    // A receive that began between a socket's open and the setting of its timeout waits
    // without limit; closing the sockets wakes it, so every listener sees the cleared flag.
    // They are closed again before each join, in case "connect" reopened one on its last pass.
    auto closeSockets = [this] {
        for (auto& [name, held] : sockets) {
            if (held) held->close();
        }
    };
    for (auto& [name, thread] : threads) {
        closeSockets();
        if (thread.joinable()) thread.join();
    }
}

std::shared_ptr<Socket> BrevoxClient::socket(const std::string& name) const {
    auto it = sockets.find(name);
    return it == sockets.end() ? nullptr : it->second;
}

void BrevoxClient::Start() {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Logger::log(level::debug, "BREV-VOX YOV started");
    setRunFlagUnlessShuttingDown();

    std::shared_ptr<RGBLedI2C::CtlI> led = ledControl;
    makeThread("led_state", [this](std::shared_ptr<RGBLedI2C::CtlI> handle) {
        threadLedState(handle);
    }, led);

    {
        const BoardConfig& board = Globals::m_board_config;
        std::unique_ptr<ModemCtlI> modem;
        if (board.modem != 0) {
            modem = std::make_unique<DummyModemCtl>(board.dummyModem);
        } else {
            modem = std::make_unique<QMIDeviceCtl>(board.qmiDevice);
        }
        imei = modem->getIMEI();
        firmwareVersion = kFirmwareVersion;
    }
    Logger::log(level::info, "IMEI: '%llu', FIRMWARE: '%llu'",
                static_cast<unsigned long long>(imei),
                static_cast<unsigned long long>(firmwareVersion));
    SystemCtl::stop(kServiceCodeWatchdog);
    gsHpFlag = false;

    const URL url = URLParser::parse_url(serverUrl).value();
    createSockets(url.host);

    makeThread("connect", [this] { threadConnect(); });
    makeThread("udp_listener_server", [this] { threadUDPListenerServer(); });
    makeThread("udp_listener_rc", [this] { threadUDPListenerRc(); });
    makeThread("udp_listener_proxy", [this] { threadUDPListenerProxy(); });
    makeThread("udp_listener_local", [this] { threadUDPListenerLocal(); });
    makeThread("system", [this] { threadSystem(); });

    createSerialSide();
    while (Globals::m_threads_started.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void BrevoxClient::createSockets(const std::string& host) {
    const struct {
        const char* name;
        std::function<std::shared_ptr<Socket>()> make;
    } table[] = {
        {"mavlink_remote",
         [&] { return std::make_shared<ClientUdp>(host, yovapp::Defaults::mavlink_remote_port()); }},
        {"rc_override_proxy",
         [] { return std::make_shared<ServerUdp>(yovapp::Defaults::rc_override_proxy_port()); }},
        {"mavlink_proxy",
         [] { return std::make_shared<ClientUdp>("127.0.0.1", yovapp::Defaults::mavlink_proxy_port()); }},
        {"mavlink_local",
         [] { return std::make_shared<ServerUdp>(yovapp::Defaults::mavlink_local_port()); }},
    };
    for (const auto& entry : table) {
        Logger::log(level::debug, "socket '%s' created", entry.name);
        sockets.emplace(entry.name, entry.make());
    }
}

void BrevoxClient::createSerialSide() {
    const BoardConfig& board = Globals::m_board_config;
    Parameters& parameters = Globals::m_parameters;
    serialSide = std::make_unique<SerialSide>();
    SerialSide& side = *serialSide;
    const char* names[] = {"mavlink_remote", "mavlink_proxy", "mavlink_local"};
    for (int i = 0; i < 3; ++i) side.fanOut[i] = socket(names[i]);

    side.fcParser.setOnReadyCallback([&side](const mavlink_message_t& message) {
        onFcMessage(message, side.fanOutMutex, side.fanOut);
    });
    auto mavlink = std::make_shared<MavlinkUart>(board.mavlinkUart, parameters.mavBaud());
    {
        std::lock_guard<std::mutex> lock(handlerMutex);
        mavlinkUart = mavlink;
    }
    mavlink->setOnDataCallback([&side](unsigned char* data, int length) {
        side.fcParser.parse(data, static_cast<size_t>(length));
    });

    std::shared_ptr<CRSFUart> crsf;
    if (!board.crsfUart.empty()) {
        side.crsfParser.setOnReadyCallback([&side](const crsf_header_s* frame) {
            onCrsfFrame(frame, side.crsfConverter, side.fanOutMutex, side.fanOut);
        });
        crsf = std::make_shared<CRSFUart>(board.crsfUart, parameters.crsfBaud());
        {
            std::lock_guard<std::mutex> lock(handlerMutex);
            crsfUart = crsf;
        }
        crsf->setOnDataCallback([&side](unsigned char* data, int length) {
            side.crsfParser.parse(data, static_cast<size_t>(length));
        });
    }
    mavlink->try_start();
    if (crsf) crsf->try_start();
}
