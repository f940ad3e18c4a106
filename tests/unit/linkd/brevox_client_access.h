// Test access to BrevoxClient (its friend): the fields that Start would set and single
// thread bodies, so that a test can put its own socket under "mavlink_remote" and run one
// thread or one LED pass without the rest of the daemon.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "linkd/brevox_client.h"

struct BrevoxClientTestAccess {
    static std::unordered_map<std::string, std::shared_ptr<Socket>>& sockets(BrevoxClient& c) {
        return c.sockets;
    }
    static std::uint64_t& imei(BrevoxClient& c) { return c.imei; }
    static std::uint64_t& firmwareVersion(BrevoxClient& c) { return c.firmwareVersion; }
    static std::string& serverUrl(BrevoxClient& c) { return c.serverUrl; }
    static mavlink_brevox_heartbeat_t& lastServerHeartbeat(BrevoxClient& c) {
        return c.lastServerHeartbeat;
    }
    static std::atomic<int>& serverMiss(BrevoxClient& c) { return c.serverMiss; }
    // Stores a raw status value without the log line of setStatus.
    static void storeStatus(BrevoxClient& c, std::uint32_t value) {
        c.status.store(static_cast<BrevoxClient::Status>(value));
    }

    static void showStatusOnLed(BrevoxClient& c, RGBLedI2C::CtlI& led) { c.showStatusOnLed(led); }
    static void threadLedState(BrevoxClient& c, std::weak_ptr<RGBLedI2C::CtlI> led) {
        c.threadLedState(std::move(led));
    }
    static void threadSystem(BrevoxClient& c) { c.threadSystem(); }
};
