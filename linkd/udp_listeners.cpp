// The four UDP listener threads: MAVLink from the ground server, the streamer's proxy and
// local peers goes to the MAVLink handler; raw RC datagrams become RC_CHANNELS_OVERRIDE.
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "common/globals.h"
#include "common/rc_channels.h"
#include "common/timed_counter.h"
#include "linkd/brevox_client.h"
#include "linkd/timed_counters.h"

using yovapp::Globals;
using yovapp::level;
using yovapp::Logger;

namespace {

constexpr unsigned kReceiveBufferSize = 3000;
constexpr int kServerMissSaturation = INT_MAX - 2;  // 2147483645
constexpr int kRawChannelsMinimum = 20;             // 10 channels of 16 bits
constexpr std::uint8_t kRcSystemId = 255;
constexpr std::uint8_t kRcComponentId = 190;

bool running() { return Globals::m_threads_started.load(); }
void pauseOneSecond() { std::this_thread::sleep_for(std::chrono::seconds(1)); }

}  // namespace

void BrevoxClient::listenMavlink(const char* socketName, int channel) {
    const std::string source = socketName;
    MavlinkParser parser(channel);
    parser.setOnReadyCallback(
        [this, &source](const mavlink_message_t& message) { MavlinkHandler(message, source); });
    std::shared_ptr<Socket> held = socket(source);
    if (!held) return;
    const bool server = source == "mavlink_remote";
    TimedCounter* serverCounter = server ? &timedCounter("threadUDPListenerServer") : nullptr;
    std::uint8_t buffer[kReceiveBufferSize];
    while (running()) {
        const int n = held->recv(buffer, kReceiveBufferSize);
        if (n < 1) {
            if (server && serverMiss.fetch_add(1) + 1 > kServerMissSaturation) {
                serverMiss.store(serverMissLimit);
            }
            pauseOneSecond();
            continue;
        }
        if (server) {
            countEvent(*serverCounter);
            serverMiss.store(0);
        }
        parser.parse(buffer, static_cast<size_t>(n));
    }
}

void BrevoxClient::threadUDPListenerServer() { listenMavlink("mavlink_remote", 0); }
void BrevoxClient::threadUDPListenerProxy() { listenMavlink("mavlink_proxy", 1); }
void BrevoxClient::threadUDPListenerLocal() { listenMavlink("mavlink_local", 2); }

void BrevoxClient::threadUDPListenerRc() {
    std::shared_ptr<Socket> held = socket("rc_override_proxy");
    if (!held) return;
    mavlink_status_t rcStatus{};  // its own sequence counter; MAVLink 2, unsigned
    std::uint8_t buffer[kReceiveBufferSize];
    while (running()) {
        const int n = held->recv(buffer, kReceiveBufferSize);
        if (n < 1) {
            pauseOneSecond();
            continue;
        }
        if (n < kRawChannelsMinimum) {
            Logger::log(level::warning, "Unexpected raw channels size %i < %i", n,
                        kRawChannelsMinimum);
            continue;
        }
        mavlink_rc_channels_override_t record;
        mavlink_message_t message;
        std::memset(&record, 0, sizeof record);
        std::memset(&message, 0, sizeof message);
        raw_channels_to_mavlink_rc_channels_override(buffer, static_cast<size_t>(n), &record, 1,
                                                     1);
        mavlink_msg_rc_channels_override_encode_status(kRcSystemId, kRcComponentId, &rcStatus,
                                                       &message, &record);
        MavlinkHandler(message, "rc_override_proxy");
    }
}
