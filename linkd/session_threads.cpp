// The session threads of the link client: "connect" (socket upkeep and authentication),
// "system" (heartbeats, server silence, bind button) and "led_state" (the status LED).
#include <chrono>
#include <thread>
#include <variant>

#include "common/globals.h"
#include "common/gpio.h"
#include "linkd/brevox_client.h"

using yovapp::Globals;
using yovapp::level;
using yovapp::Logger;

namespace {

constexpr int kAfInet = 2;
constexpr int kSocketTimeoutMs = 1000;
constexpr int kAuthTryLimit = 3;
constexpr std::uint8_t kBindCount = 5;     // button held for more passes than this: bind
constexpr std::uint8_t kResetCount = 120;  // and for more than this: reset the parameters

// In AUTH: true shows the colour, false shows off; flipped after every AUTH pass and kept
// across AUTH periods, for the process. Touched only by "led_state".
bool ledBlinkOn = true;

bool running() { return Globals::m_threads_started.load(); }

template <typename Duration>
void pause(Duration duration) {
    std::this_thread::sleep_for(duration);  // libstdc++ resumes after EINTR
}

}  // namespace

void BrevoxClient::connectSocketUpkeep() {
    for (const auto& [name, entry] : sockets) {
        std::shared_ptr<Socket> held = entry;
        if (!held) continue;
        if (held->isOpen()) {
            Logger::log(level::debug, "socket '%s' is open", name.c_str());
            continue;
        }
        Logger::log(level::debug, "socket '%s' try open...", name.c_str());
        if (held->open(kAfInet, 0) != 0) {
            Logger::log(level::error, "socket '%s' is not opened", name.c_str());
        } else if (held->setRecvTimeout(kSocketTimeoutMs) != 0) {
            Logger::log(level::error, "socket '%s' setRecvTimeout", name.c_str());
        } else if (held->setSendTimeout(kSocketTimeoutMs) != 0) {
            Logger::log(level::error, "socket '%s' setSendTimeout", name.c_str());
        } else {
            Logger::log(level::debug, "socket '%s' is opened", name.c_str());
        }
    }
}

void BrevoxClient::threadConnect() {
    int authTries = 0;
    while (running()) {
        connectSocketUpkeep();
        const Status current = getStatus();
        if (current == Status::AUTH && authTries > kAuthTryLimit - 1) {
            Logger::log(level::warning, "Closing 'mavlink_remote'...");
            if (auto remote = socket("mavlink_remote")) remote->close();
            authTries = 0;
            continue;  // the next pass reopens it at once
        }
        if (current == Status::AUTH) {
            ++authTries;
            Logger::log(level::debug, "Try auth... %d of %d", authTries, kAuthTryLimit);
            Logger::log(level::debug, "\t with imei: '%llu', version: '%d'",
                        static_cast<unsigned long long>(imei), static_cast<int>(firmwareVersion));
            SendAuth();
        } else if (current == Status::CONNECTED) {
            authTries = 0;
        } else if (current == Status::INIT) {
            setStatus(Status::AUTH);
        }
        pause(std::chrono::seconds(1));
    }
}

void BrevoxClient::threadSystem() {
    std::unique_ptr<GpioCtl> button;
    if (Globals::m_board_config.bindButton) {
        button = std::make_unique<GpioCtl>(*Globals::m_board_config.bindButton);
        (void)button->init();
    }
    std::uint8_t buttonCount = 0;
    bool lastLevel = true;
    while (running()) {
        const Status current = getStatus();
        if (current != Status::CONNECTED) {
            Logger::log(level::warning, "Client not connected status: '%s'", statusText(current));
            pause(std::chrono::milliseconds(500));
            continue;
        }
        SendBrevoxHeartbeat();
        SendHeartbeat();
        if (serverMiss.load() >= serverMissLimit) {
            Logger::log(level::warning, "Server not response: %i of %i", serverMiss.load(),
                        serverMissLimit);
            setStatus(Status::AUTH);
            continue;
        }
        if (button) {
            auto [value, ok] = button->read();
            if (ok) {
                lastLevel = std::get<bool>(value);
            } else {
                Logger::log(level::error, "%s", std::get<std::string>(value).c_str());
            }
        }
        if (lastLevel) {
            buttonCount = 0;
        } else if (++buttonCount > kBindCount) {
            SendBind();
            Logger::log(level::warning, "BIND SEND");
            setStatus(Status::BIND);
            if (buttonCount > kResetCount) {
                Globals::m_parameters.resetToDefault();
                Logger::log(level::warning, "RESET PARAMS");
                setStatus(Status::RESET);
                while (running()) pause(std::chrono::milliseconds(5));
                return;
            }
        }
        pause(std::chrono::milliseconds(500));
    }
}

void BrevoxClient::showStatusOnLed(RGBLedI2C::CtlI& led) {
    switch (getStatus()) {
        case Status::INIT: led.initEffect(); break;
        case Status::BIND: led.setColor(63, 0, 63); break;
        case Status::AUTH:
            if (ledBlinkOn) {
                led.setColor(15, 15, 0);
            } else {
                led.setColor(0, 0, 0);
            }
            ledBlinkOn = !ledBlinkOn;
            break;
        case Status::CONNECTED: led.connectedEffect(); break;
        case Status::RESET: led.setColor(63, 63, 63); break;
        default: led.setColor(0, 0, 0); break;
    }
}

void BrevoxClient::threadLedState(std::weak_ptr<RGBLedI2C::CtlI> weakLed) {
    while (running()) {
        std::shared_ptr<RGBLedI2C::CtlI> led = weakLed.lock();
        if (led) showStatusOnLed(*led);
        pause(std::chrono::milliseconds(250));
    }
}
