#include "peer_connection_impl.h"

#include <algorithm>
#include <stdexcept>

#include "dtls_certificate.h"
#include "logging.h"
#include "sdp_offer.h"

namespace rtc::impl {
namespace {

const char* stateName(PeerConnection::State state) {
    switch (state) {
        case PeerConnection::State::New: return "new";
        case PeerConnection::State::Connecting: return "connecting";
        case PeerConnection::State::Connected: return "connected";
        case PeerConnection::State::Disconnected: return "disconnected";
        case PeerConnection::State::Failed: return "failed";
        default: return "closed";
    }
}

}  // namespace

PeerConnection::PeerConnection(Configuration config)
    : config_(std::move(config)), queue_(SerialQueue::create()) {}

PeerConnection::~PeerConnection() {
    try {
        closeTransports();  // nothing left when close() ran
    } catch (...) {
        // Destructors never throw.
    }
}

// --- descriptions ---

void PeerConnection::setLocalDescription(Description::Type type) {
    if (type != Description::Type::Unspec && type != Description::Type::Offer) {
        throw std::logic_error("Only an offer can be made: the answer comes from the peer");
    }
    if (state_ == State::Closed) throw std::logic_error("PeerConnection is closed");
    const DtlsIdentity& identity = DtlsIdentity::get();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (local_) return;  // renegotiation is not supported
    }
    auto ice = std::make_shared<IceTransport>(config_, iceCallbacks());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (local_ || state_ == State::Closed) return;  // ice stops as it goes
        OfferParameters parameters{ice->localUfrag(), ice->localPwd(), identity.fingerprint(),
                                   offerMedia(), kSctpPort,
                                   config_.maxMessageSize.value_or(kLocalMaxMessageSize)};
        local_ = buildOffer(parameters);
        ice_ = ice;
        loop_ = ice->loop();
    }
    changeGatheringState(GatheringState::InProgress);
    ice->gather();
}

std::vector<std::shared_ptr<const Description::Entry>> PeerConnection::offerMedia() const {
    return {media_.begin(), media_.end()};
}

void PeerConnection::setRemoteDescription(Description description) {
    using Type = Description::Type;
    if (description.type() == Type::Offer) {
        throw std::logic_error("Remote offers are not supported: we make the offer");
    }
    if (description.type() == Type::Pranswer || description.type() == Type::Rollback) {
        throw std::logic_error("Unsupported description type " + description.typeString());
    }
    if (!description.iceUfrag() || !description.icePwd()) {
        throw std::invalid_argument("The remote description has no ICE credentials");
    }
    if (!description.fingerprint()) {
        throw std::invalid_argument("The remote description has no fingerprint");  // RFC 8842
    }
    std::shared_ptr<IceTransport> ice;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == State::Closed) throw std::logic_error("PeerConnection is closed");
        if (!local_ || !ice_) throw std::logic_error("No local offer for this answer");
        if (remote_) throw std::logic_error("The remote description is already set");
        ice = ice_;
        // The answerer's a=setup: active makes it the DTLS client (RFC 8842 section 5.3).
        role_ = description.role() == Description::Role::Active ? DtlsTransport::Role::Server
                                                                 : DtlsTransport::Role::Client;
        auto app = description.application();
        sctpNegotiated_ = local_->application() && app && !app->isRemoved();
        if (app) {
            remoteSctpPort_ = app->sctpPort().value_or(kSctpPort);
            remoteMaxMessageSize_ = app->maxMessageSize().value_or(kDefaultRemoteMaxMessageSize);
        }
        if (local_->application() && !sctpNegotiated_) {
            logf(LogLevel::Warning, "PeerConnection: the answer refuses the data channels");
        }
        std::weak_ptr<IceTransport> weakIce = ice;
        dtls_ = DtlsTransport::create(
            loop_, *role_, *description.fingerprint(),
            [weakIce](const std::byte* data, size_t size) {
                auto lower = weakIce.lock();
                return lower && lower->send(data, size);
            },
            dtlsCallbacks());
        remote_ = std::move(description);
        assignStreams();
        std::weak_ptr<PeerConnection> weak = weak_from_this();
        connectTimer_ = loop_->addTimer(kConnectTimeout, [weak] {
            if (auto self = weak.lock()) self->onConnectTimeout();
            return false;
        });
    }
    changeState(State::Connecting);
    std::optional<Description> remote = remoteDescription();
    if (!remote) return;  // closed meanwhile
    settleTracks(*remote);
    ice->setRemote(*remote->iceUfrag(), *remote->icePwd(), remote->candidates());
}

std::optional<Description> PeerConnection::localDescription() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return local_;
}

std::optional<Description> PeerConnection::remoteDescription() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return remote_;
}

// --- data channels ---

std::shared_ptr<DataChannel> PeerConnection::createDataChannel(std::string label,
                                                               DataChannelInit init) {
    if (state_ == State::Closed) throw std::logic_error("PeerConnection is closed");
    auto channel = std::make_shared<DataChannel>(queue_, std::move(label), std::move(init));
    std::shared_ptr<SctpTransport> sctp;
    size_t remoteMax;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!hasApplication_ && !local_) {
            std::string mid = "data";
            for (int n = 1; std::any_of(media_.begin(), media_.end(),
                                        [&](const auto& e) { return e->mid() == mid; });
                 ++n) {
                mid = "data" + std::to_string(n);
            }
            media_.push_back(std::make_shared<Description::Application>(mid));
            hasApplication_ = true;
        }
        pending_.push_back(channel);
        if (role_) assignStreams();
        sctp = sctp_;
        remoteMax = remoteMaxMessageSize_;
    }
    if (sctp && state_ == State::Connected) channel->attach(sctp, remoteMax);
    return channel;
}

// Stream ids by DTLS role: the client takes even ones, the server odd ones (RFC 8832 section 6).
void PeerConnection::assignStreams() {
    for (const auto& channel : pending_) {
        std::optional<uint16_t> stream = channel->requestedStream();
        if (!stream) stream = freeStream();
        if (!stream || channels_.count(*stream)) {
            logf(LogLevel::Error, "DataChannel %s: no stream free", channel->label().c_str());
            channel->transportClosed();
            continue;
        }
        channel->assignStream(*stream);
        channels_[*stream] = channel;
    }
    pending_.clear();
}

std::optional<uint16_t> PeerConnection::freeStream() const {
    uint16_t first = *role_ == DtlsTransport::Role::Client ? 0 : 1;
    for (uint32_t stream = first; stream < kSctpStreams; stream += 2) {
        if (!channels_.count(static_cast<uint16_t>(stream))) return static_cast<uint16_t>(stream);
    }
    return std::nullopt;
}

// --- state ---

bool PeerConnection::changeState(State state) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    State current = state_.load();
    if (current == state || current == State::Closed) return false;
    if (current == State::Failed && state != State::Closed) return false;
    state_ = state;
    logf(LogLevel::Info, "PeerConnection: %s", stateName(state));
    post([state](PeerConnection& self) { self.stateChangeCallback(state); });
    return true;
}

void PeerConnection::changeGatheringState(GatheringState state) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (gatheringState_.exchange(state) == state) return;
    post([state](PeerConnection& self) { self.gatheringStateChangeCallback(state); });
}

void PeerConnection::fail(State state, const std::string& why) {
    logf(LogLevel::Warning, "PeerConnection: %s", why.c_str());
    if (!changeState(state)) return;
    closeTransports();
    closeChannels();
    closeTracks();
}

void PeerConnection::close() {
    changeState(State::Closed);
    closeTransports();
    closeChannels();
    closeTracks();
}

void PeerConnection::resetCallbacks() {
    stateChangeCallback = nullptr;
    gatheringStateChangeCallback = nullptr;
    dataChannelCallback = nullptr;
}

void PeerConnection::closeTransports() {
    std::shared_ptr<GlibLoop> loop;
    std::shared_ptr<IceTransport> ice;
    std::shared_ptr<DtlsTransport> dtls;
    std::shared_ptr<SctpTransport> sctp;
    GSource* timer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        loop = std::move(loop_);
        ice = std::move(ice_);
        dtls = std::move(dtls_);
        sctp = std::move(sctp_);
        timer = connectTimer_;
        connectTimer_ = nullptr;
    }
    GlibLoop::cancel(timer);
    if (!loop) return;
    // In order on the loop: the ABORT and close_notify still go out over ICE.
    loop->post([ice, dtls, sctp] {
        if (sctp) sctp->stop();
        if (dtls) dtls->stop();
        if (ice) ice->stop();
    });
}

void PeerConnection::closeChannels() {
    std::vector<std::shared_ptr<DataChannel>> channels;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        channels.swap(pending_);
        for (auto& entry : channels_) channels.push_back(std::move(entry.second));
        channels_.clear();
    }
    for (const auto& channel : channels) channel->transportClosed();
}

}  // namespace rtc::impl
