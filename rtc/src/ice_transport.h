#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "glib_loop.h"
#include "rtc/configuration.h"

typedef struct _NiceAgent NiceAgent;

// ICE (RFC 8445) with libnice: one agent with one stream of one component, since BUNDLE and
// rtcp-mux carry everything on it (RFC 8843, RFC 5761). We always offer, so the agent is
// controlling. Consent freshness (RFC 7675) ends a pair that stops answering.
namespace rtc::impl {

struct AgentHandle;

class IceTransport {
public:
    enum class State { New, Checking, Connected, Failed };

    // Called on the GLib loop thread; they must not call stop() of this transport.
    struct Callbacks {
        std::function<void(std::vector<std::string> candidates)> onGatheringDone;
        std::function<void(State state)> onStateChange;
        std::function<void(const std::byte* data, size_t size)> onReceive;
    };

    // Creates the agent and its stream, with the STUN and TURN servers of config (names are
    // resolved here). Throws std::runtime_error when libnice fails.
    IceTransport(const Configuration& config, Callbacks callbacks);
    ~IceTransport();  // stop()
    IceTransport(const IceTransport&) = delete;
    IceTransport& operator=(const IceTransport&) = delete;

    const std::string& localUfrag() const { return ufrag_; }
    const std::string& localPwd() const { return pwd_; }

    void gather();  // onGatheringDone follows with every local candidate
    // The peer's credentials and candidates ("candidate:..." values; those libnice cannot
    // parse, such as mDNS names, are skipped). Checks start.
    void setRemote(const std::string& ufrag, const std::string& pwd,
                   const std::vector<std::string>& candidates);
    // Sends one datagram on the selected pair; false when there is none or it failed.
    bool send(const std::byte* data, size_t size);
    // No callback runs after this returns, except one that is running; the agent is released
    // on the loop thread. Never blocks.
    void stop();

    std::shared_ptr<GlibLoop> loop() const { return loop_; }

private:
    void configureServers(const Configuration& config);
    void configureInterfaces();
    void connectSignals();

    const std::shared_ptr<GlibLoop> loop_;
    std::string ufrag_;
    std::string pwd_;
    unsigned streamId_ = 0;

    mutable std::mutex mutex_;  // guards agent_ (null once stopped)
    NiceAgent* agent_ = nullptr;
    AgentHandle* handle_ = nullptr;  // the signals' user data; freed with the agent
};

}  // namespace rtc::impl
