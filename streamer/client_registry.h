// The viewer sessions by client id: the only long-lived owner of the sessions. Every
// operation holds the mutex from start to end, visitor calls included, so no visitor may
// call the registry.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "rtc/description.h"
#include "streamer/client.h"

class ClientRegistry {
public:
    using Visitor = std::function<void(const std::string& id, std::shared_ptr<Client> client)>;

    unsigned count();
    bool empty();
    // Calls the visitor once per client; a std::exception from it ends the walk with an
    // error line of its text.
    void forEach(const Visitor& visitor);
    // Adds the client unless the id is registered (then the registered one stays).
    void insert(const std::string& id, const std::shared_ptr<Client>& client);
    // Applies the description (a copy) to the id's peer connection, with the mutex held; false
    // when the id is not registered. Passes on the peer connection's exceptions.
    bool applyRemoteDescription(const std::string& id, rtc::Description description);
    // Removes the id's entry; a last reference is released inside the lock.
    void erase(const std::string& id);

private:
    std::unordered_map<std::string, std::shared_ptr<Client>> clients;
    std::mutex mutex;
};
