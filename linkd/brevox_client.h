// The link daemon's one link client: the session with the ground server, the four UDP
// sockets and the named threads, the serial links and the MAVLink handling between them.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/brevox_messages.h"
#include "common/crsf.h"
#include "common/led.h"
#include "common/logger.h"
#include "common/mavlink.h"
#include "common/mavlink_parser.h"
#include "common/udp_socket.h"

class MavlinkUart;
class CRSFUart;

class BrevoxClient {
public:
    enum class Status : std::uint32_t { INIT = 0, BIND = 1, AUTH = 2, CONNECTED = 3, RESET = 4 };

    BrevoxClient();
    ~BrevoxClient();
    BrevoxClient(const BrevoxClient&) = delete;
    BrevoxClient& operator=(const BrevoxClient&) = delete;

    // Builds the sockets, threads and serial links, then returns once the run flag is false.
    void Start();
    // Clears the run flag and joins every named thread.
    void Stop();

    Status getStatus() const;
    void setStatus(Status status);  // logs "status: %s" on every call

    // The daemon's own messages to the ground server; each returns the send's result or -1.
    int SendAuth();
    int SendBrevoxHeartbeat();
    int SendHeartbeat();
    int SendBind();
    int SendParamValue(int index);
    int SendStatusText(const std::string& text);
    int SendInfoTexts();
    int SendToServer(mavlink_message_t& message, std::uint8_t* frameBuffer);

    // One MAVLink message from the UDP side ("mavlink_remote", "mavlink_proxy",
    // "mavlink_local" or "rc_override_proxy").
    void MavlinkHandler(const mavlink_message_t& message, const std::string& source);

    // Starts a thread that logs its start, an escaping exception and its end, and keeps it
    // under `name`. The arguments are copied into the thread.
    template <typename Fn, typename... Args>
    void makeThread(const std::string& name, Fn&& fn, Args&... args) {
        std::thread thread([name, fn = std::forward<Fn>(fn), args...]() mutable {
            yovapp::Logger::log(yovapp::level::debug, "thread '%s' started", name.c_str());
            try {
                fn(args...);
            } catch (const std::exception& e) {
                yovapp::Logger::log(yovapp::level::error, "thread '%s' exception: %s",
                                    name.c_str(), e.what());
            }
            yovapp::Logger::log(yovapp::level::debug, "thread '%s' stopped", name.c_str());
        });
        threads.emplace(name, std::move(thread));
    }

private:
    // Unit tests (tests/unit/linkd/brevox_client_access.h) reach the fields that Start sets
    // and run single thread bodies.
    friend struct BrevoxClientTestAccess;

    // What the serial threads use; it outlives the serial links (declared before them).
    struct SerialSide {
        std::mutex fanOutMutex;
        MavlinkParser fcParser{3};
        CrsfParser crsfParser;
        CrsfToMavlink crsfConverter;
        std::weak_ptr<Socket> fanOut[3];  // "mavlink_remote", "mavlink_proxy", "mavlink_local"
    };

    void threadConnect();
    void threadSystem();
    void threadLedState(std::weak_ptr<RGBLedI2C::CtlI> led);
    void showStatusOnLed(RGBLedI2C::CtlI& led);  // one "led_state" pass's LED call
    void threadUDPListenerServer();
    void threadUDPListenerRc();
    void threadUDPListenerProxy();
    void threadUDPListenerLocal();
    void listenMavlink(const char* socketName, int channel);

    void connectSocketUpkeep();
    void handleRcOverride(const mavlink_message_t& message);
    void createSockets(const std::string& host);
    void createSerialSide();
    void joinThreads();
    std::shared_ptr<Socket> socket(const std::string& name) const;

    std::unique_ptr<SerialSide> serialSide;
    std::shared_ptr<MavlinkUart> mavlinkUart;
    std::shared_ptr<CRSFUart> crsfUart;
    std::atomic<Status> status{Status::INIT};
    std::string serverUrl;
    std::unordered_map<std::string, std::thread> threads;
    std::unordered_map<std::string, std::shared_ptr<Socket>> sockets;
    std::mutex handlerMutex;
    bool gsHpFlag = false;
    std::uint8_t gsHpValue = 0;
    mavlink_brevox_heartbeat_t lastServerHeartbeat{};
    std::uint8_t systemId = 1;
    std::uint8_t componentId = 191;
    std::atomic<int> serverMiss{0};
    int serverMissLimit = 5;
    std::uint64_t imei = 0;
    std::uint64_t firmwareVersion = 1;
};

// "INIT", "BIND", "AUTH", "CONNECTED", "RESET"; "UNKNOWN" for any other value.
const char* statusText(BrevoxClient::Status status);
