#include "ice_transport.h"

#include <netdb.h>
#include <nice/agent.h>
#include <nice/interfaces.h>
#include <sys/socket.h>

#include <atomic>
#include <stdexcept>

#include "callback_executor.h"
#include "logging.h"

namespace rtc::impl {

// What the agent's signals reach; lives until the agent is freed on the loop thread.
struct AgentHandle {
    IceTransport::Callbacks callbacks;
    std::atomic<bool> stopped{false};
    IceTransport::State state = IceTransport::State::New;  // loop thread only
};

namespace {

constexpr guint kComponent = 1;  // RTP; rtcp-mux leaves no RTCP component (RFC 5761)

std::optional<std::string> resolve(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* result = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &result) != 0 || !result) {
        return std::nullopt;
    }
    char text[NI_MAXHOST];
    int rc = getnameinfo(result->ai_addr, result->ai_addrlen, text, sizeof(text), nullptr, 0,
                         NI_NUMERICHOST);
    freeaddrinfo(result);
    if (rc != 0) return std::nullopt;
    return std::string(text);
}

NiceRelayType relayType(IceServer::RelayType type) {
    switch (type) {
        case IceServer::RelayType::TurnTcp: return NICE_RELAY_TYPE_TURN_TCP;
        case IceServer::RelayType::TurnTls: return NICE_RELAY_TYPE_TURN_TLS;
        default: return NICE_RELAY_TYPE_TURN_UDP;
    }
}

const char* componentStateName(guint state) {
    return nice_component_state_to_string(static_cast<NiceComponentState>(state));
}

std::vector<std::string> localCandidates(NiceAgent* agent, guint streamId) {
    std::vector<std::string> result;
    GSList* list = nice_agent_get_local_candidates(agent, streamId, kComponent);
    for (GSList* item = list; item; item = item->next) {
        auto* candidate = static_cast<NiceCandidate*>(item->data);
        gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, candidate);
        if (sdp) {
            std::string line(sdp);
            g_free(sdp);
            if (line.rfind("a=", 0) == 0) line.erase(0, 2);
            result.push_back(std::move(line));
        }
    }
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    return result;
}

// --- signal handlers, on the loop thread ---

void onGatheringDone(NiceAgent* agent, guint streamId, gpointer data) {
    auto* handle = static_cast<AgentHandle*>(data);
    if (handle->stopped) return;
    std::vector<std::string> candidates = localCandidates(agent, streamId);
    logf(LogLevel::Debug, "ICE: gathering done, %zu local candidates", candidates.size());
    if (handle->callbacks.onGatheringDone) handle->callbacks.onGatheringDone(std::move(candidates));
}

void onComponentState(NiceAgent*, guint, guint component, guint state, gpointer data) {
    auto* handle = static_cast<AgentHandle*>(data);
    if (handle->stopped || component != kComponent) return;
    logf(LogLevel::Debug, "ICE: component state %s", componentStateName(state));
    IceTransport::State next = handle->state;
    switch (state) {
        case NICE_COMPONENT_STATE_CONNECTING: next = IceTransport::State::Checking; break;
        case NICE_COMPONENT_STATE_CONNECTED:
        case NICE_COMPONENT_STATE_READY: next = IceTransport::State::Connected; break;
        case NICE_COMPONENT_STATE_FAILED: next = IceTransport::State::Failed; break;
        default: break;
    }
    // Failed is final: consent once lost is not regained (RFC 7675 section 5.1).
    if (next == handle->state || handle->state == IceTransport::State::Failed) return;
    if (next == IceTransport::State::Checking && handle->state == IceTransport::State::Connected) {
        return;
    }
    handle->state = next;
    if (handle->callbacks.onStateChange) handle->callbacks.onStateChange(next);
}

void onSelectedPair(NiceAgent*, guint, guint, NiceCandidate* local, NiceCandidate* remote,
                    gpointer data) {
    if (static_cast<AgentHandle*>(data)->stopped || !logEnabled(LogLevel::Info)) return;
    char localText[NICE_ADDRESS_STRING_LEN];
    char remoteText[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&local->addr, localText);
    nice_address_to_string(&remote->addr, remoteText);
    logf(LogLevel::Info, "ICE: selected pair %s:%u <-> %s:%u", localText,
         nice_address_get_port(&local->addr), remoteText, nice_address_get_port(&remote->addr));
}

void onReceive(NiceAgent*, guint, guint, guint size, gchar* buffer, gpointer data) {
    auto* handle = static_cast<AgentHandle*>(data);
    if (handle->stopped || !handle->callbacks.onReceive) return;
    handle->callbacks.onReceive(reinterpret_cast<const std::byte*>(buffer), size);
}

// The agent's end, on the loop thread: TURN allocations are released, then the agent goes.
struct Teardown {
    NiceAgent* agent;
    AgentHandle* handle;
    std::shared_ptr<GlibLoop> loop;  // keeps the loop running until the agent is gone
};

void onClosed(GObject*, GAsyncResult*, gpointer data) {
    auto* teardown = static_cast<Teardown*>(data);
    g_object_unref(teardown->agent);
    delete teardown->handle;
    delete teardown;  // may release the loop, which then ends after this callback
}

}  // namespace

IceTransport::IceTransport(const Configuration& config, Callbacks callbacks)
    : loop_(GlibLoop::get()) {
    auto flags = static_cast<NiceAgentOption>(NICE_AGENT_OPTION_REGULAR_NOMINATION |
                                              NICE_AGENT_OPTION_CONSENT_FRESHNESS);
    agent_ = nice_agent_new_full(loop_->context(), NICE_COMPATIBILITY_RFC5245, flags);
    if (!agent_) throw std::runtime_error("Cannot create the ICE agent");
    handle_ = new AgentHandle();
    handle_->callbacks = std::move(callbacks);
    g_object_set(agent_, "controlling-mode", TRUE, "upnp", FALSE, "ice-tcp", FALSE, nullptr);
    if (config.iceTransportPolicy == TransportPolicy::Relay) {
        g_object_set(agent_, "force-relay", TRUE, nullptr);
    }
    streamId_ = nice_agent_add_stream(agent_, 1);
    if (streamId_ == 0) {
        stop();
        throw std::runtime_error("Cannot add the ICE stream");
    }
    if (config.portRangeBegin > 1024 || config.portRangeEnd < 65535) {
        nice_agent_set_port_range(agent_, streamId_, kComponent, config.portRangeBegin,
                                  config.portRangeEnd);
    }
    configureServers(config);
    configureInterfaces();
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    if (!nice_agent_get_local_credentials(agent_, streamId_, &ufrag, &pwd)) {
        stop();
        throw std::runtime_error("Cannot read the local ICE credentials");
    }
    ufrag_ = ufrag;
    pwd_ = pwd;
    g_free(ufrag);
    g_free(pwd);
    connectSignals();
}

IceTransport::~IceTransport() { stop(); }

void IceTransport::configureServers(const Configuration& config) {
    bool stunSet = false;
    for (const IceServer& server : config.iceServers) {
        std::optional<std::string> address = resolve(server.hostname, server.port);
        if (!address) {
            logf(LogLevel::Warning, "ICE: cannot resolve server %s", server.hostname.c_str());
            continue;
        }
        if (server.type == IceServer::Type::Stun) {
            if (stunSet) continue;  // libnice takes one STUN server
            g_object_set(agent_, "stun-server", address->c_str(), "stun-server-port",
                         static_cast<guint>(server.port), nullptr);
            stunSet = true;
        } else {
            nice_agent_set_relay_info(agent_, streamId_, kComponent, address->c_str(),
                                      server.port, server.username.c_str(),
                                      server.password.c_str(), relayType(server.relayType));
        }
    }
}

// Host candidates on every interface but loopback; loopback only when there is nothing else.
void IceTransport::configureInterfaces() {
    GList* addresses = nice_interfaces_get_local_ips(FALSE);
    bool none = addresses == nullptr;
    g_list_free_full(addresses, g_free);
    if (!none) return;  // libnice gathers on every usable interface by itself
    logf(LogLevel::Info, "ICE: no interface but loopback, gathering on 127.0.0.1");
    NiceAddress address;
    nice_address_init(&address);
    if (nice_address_set_from_string(&address, "127.0.0.1")) {
        nice_agent_add_local_address(agent_, &address);
    }
}

void IceTransport::connectSignals() {
    g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(onGatheringDone), handle_);
    g_signal_connect(agent_, "component-state-changed", G_CALLBACK(onComponentState), handle_);
    g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(onSelectedPair), handle_);
    nice_agent_attach_recv(agent_, streamId_, kComponent, loop_->context(), onReceive, handle_);
}

void IceTransport::gather() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!agent_) return;
    NiceAgent* agent = static_cast<NiceAgent*>(g_object_ref(agent_));
    unsigned streamId = streamId_;
    // On the loop thread, so that every signal is emitted there.
    loop_->post([agent, streamId] {
        if (!nice_agent_gather_candidates(agent, streamId)) {
            logf(LogLevel::Error, "ICE: cannot gather candidates");
        }
        g_object_unref(agent);
    });
}

void IceTransport::setRemote(const std::string& ufrag, const std::string& pwd,
                             const std::vector<std::string>& candidates) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!agent_) return;
    NiceAgent* agent = static_cast<NiceAgent*>(g_object_ref(agent_));
    unsigned streamId = streamId_;
    loop_->post([agent, streamId, ufrag, pwd, candidates] {
        nice_agent_set_remote_credentials(agent, streamId, ufrag.c_str(), pwd.c_str());
        GSList* list = nullptr;
        for (const std::string& text : candidates) {
            std::string line = "a=" + text;
            NiceCandidate* candidate =
                nice_agent_parse_remote_candidate_sdp(agent, streamId, line.c_str());
            if (!candidate || candidate->component_id != kComponent) {
                logf(LogLevel::Info, "ICE: remote candidate skipped: %s", text.c_str());
                if (candidate) nice_candidate_free(candidate);
                continue;
            }
            list = g_slist_append(list, candidate);
        }
        int added = list ? nice_agent_set_remote_candidates(agent, streamId, kComponent, list) : 0;
        logf(LogLevel::Debug, "ICE: %d remote candidates", added);
        g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
        g_object_unref(agent);
    });
}

bool IceTransport::send(const std::byte* data, size_t size) {
    NiceAgent* agent;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!agent_) return false;
        agent = static_cast<NiceAgent*>(g_object_ref(agent_));
    }
    gint sent = nice_agent_send(agent, streamId_, kComponent, static_cast<guint>(size),
                                reinterpret_cast<const gchar*>(data));
    g_object_unref(agent);
    return sent == static_cast<gint>(size);
}

void IceTransport::stop() {
    NiceAgent* agent;
    AgentHandle* handle;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        agent = agent_;
        handle = handle_;
        agent_ = nullptr;
        handle_ = nullptr;
    }
    if (!agent) return;
    handle->stopped = true;
    auto* teardown = new Teardown{agent, handle, loop_};
    loop_->post([teardown, streamId = streamId_] {
        g_signal_handlers_disconnect_by_data(teardown->agent, teardown->handle);
        if (streamId != 0) {
            nice_agent_attach_recv(teardown->agent, streamId, kComponent, nullptr, nullptr,
                                   nullptr);
        }
        nice_agent_close_async(teardown->agent, onClosed, teardown);
    });
}

}  // namespace rtc::impl
