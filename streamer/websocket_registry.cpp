#include "streamer/websocket_registry.h"

#include <utility>

void WebSocketRegistry::set(const std::string& name, std::shared_ptr<rtc::WebSocket> ws) {
    std::shared_ptr<rtc::WebSocket> replaced;  // released after the lock
    std::lock_guard<std::mutex> lock(mutex);
    auto it = sockets.find(name);
    if (it != sockets.end()) {
        replaced = std::move(it->second);
        sockets.erase(it);
    }
    sockets.emplace(name, std::move(ws));
}

std::shared_ptr<rtc::WebSocket> WebSocketRegistry::get(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = sockets.find(name);
    return it == sockets.end() ? nullptr : it->second;
}

void WebSocketRegistry::erase(const std::string& name) {
    std::shared_ptr<rtc::WebSocket> removed;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = sockets.find(name);
    if (it == sockets.end()) return;
    removed = std::move(it->second);
    sockets.erase(it);
}
