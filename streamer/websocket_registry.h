// The local relay's table of open connections by name. The registry owns every registered
// connection; its lock is held only inside set, get and erase.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <rtc/websocket.h>

class WebSocketRegistry {
public:
    // Enters the connection under `name`, replacing any connection held under it.
    void set(const std::string& name, std::shared_ptr<rtc::WebSocket> ws);
    // The connection held under `name`, or an empty reference.
    std::shared_ptr<rtc::WebSocket> get(const std::string& name);
    // Removes the entry of `name`, whichever connection it holds.
    void erase(const std::string& name);

private:
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<rtc::WebSocket>> sockets;
};
