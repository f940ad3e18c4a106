#include "streamer/client_registry.h"

#include <exception>

#include "common/logger.h"

unsigned ClientRegistry::count() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<unsigned>(clients.size());
}

bool ClientRegistry::empty() {
    std::lock_guard<std::mutex> lock(mutex);
    return clients.empty();
}

void ClientRegistry::forEach(const Visitor& visitor) {
    std::lock_guard<std::mutex> lock(mutex);
    try {
        for (const auto& [id, client] : clients) visitor(id, client);
    } catch (const std::exception& e) {
        yovapp::Logger::log(yovapp::level::error, "%s", e.what());
    }
}

void ClientRegistry::insert(const std::string& id, const std::shared_ptr<Client>& client) {
    std::lock_guard<std::mutex> lock(mutex);
    clients.emplace(id, client);
}

bool ClientRegistry::applyRemoteDescription(const std::string& id, rtc::Description description) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = clients.find(id);
    if (it == clients.end()) return false;
    it->second->peerConnection->setRemoteDescription(description);
    return true;
}

void ClientRegistry::erase(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    clients.erase(id);
}
