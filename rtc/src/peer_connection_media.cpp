// The media side of a peer connection: its tracks, the SRTP session they share (one DTLS
// association carries every section, RFC 8843), and the RTCP that reaches them.
#include <openssl/crypto.h>

#include <algorithm>
#include <stdexcept>

#include "logging.h"
#include "peer_connection_impl.h"

namespace rtc::impl {
namespace {

std::optional<SrtpProfile> profileNamed(const std::string& name) {
    for (SrtpProfile profile : {SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmSha1_80}) {
        if (name == srtpProfileName(profile)) return profile;
    }
    return std::nullopt;
}

// The SRTP session keyed from the DTLS exporter (RFC 5764 section 4.2); nullptr, with a log
// line, when DTLS chose no profile that we know or the export fails.
std::shared_ptr<SrtpSession> makeSrtp(const DtlsTransport& dtls) {
    const std::optional<std::string> name = dtls.srtpProfile();
    if (!name) {
        log(LogLevel::Error, "PeerConnection: the peer agreed no SRTP profile; no media");
        return nullptr;
    }
    const std::optional<SrtpProfile> profile = profileNamed(*name);
    if (!profile) {
        logf(LogLevel::Error, "PeerConnection: SRTP profile %s is not supported; no media",
             name->c_str());
        return nullptr;
    }
    std::vector<unsigned char> material(srtpKeyingMaterialSize(*profile));
    std::shared_ptr<SrtpSession> session;
    if (dtls.exportSrtpKeyingMaterial(material.data(), material.size())) {
        session = SrtpSession::create(*profile, reinterpret_cast<const std::byte*>(material.data()),
                                      material.size(), dtls.role() == DtlsTransport::Role::Client);
    } else {
        log(LogLevel::Error, "PeerConnection: exporting the SRTP keys failed; no media");
    }
    OPENSSL_cleanse(material.data(), material.size());
    if (session) logf(LogLevel::Info, "PeerConnection: SRTP with %s", name->c_str());
    return session;
}

// The answer takes our section when it has an RTP section of that mid with a port, in which we
// may send (RFC 8829 section 5.3.1; without a direction attribute it is sendrecv).
bool accepts(const Description& answer, const std::string& mid) {
    using Direction = Description::Direction;
    for (size_t i = 0; i < answer.mediaCount(); ++i) {
        const std::shared_ptr<Description::Entry> entry = answer.media(i);
        if (entry->mid() != mid) continue;
        if (entry->isRemoved() || !std::dynamic_pointer_cast<Description::Media>(entry)) {
            return false;
        }
        const Direction direction = entry->direction();
        return direction == Direction::RecvOnly || direction == Direction::SendRecv ||
               direction == Direction::Unknown;
    }
    return false;
}

}  // namespace

std::shared_ptr<Track> PeerConnection::addTrack(const Description::Media& description) {
    if (description.mid().empty()) throw std::invalid_argument("A track needs a mid");
    auto media = std::dynamic_pointer_cast<Description::Media>(description.clone());
    auto track = std::make_shared<Track>(queue_, weak_from_this(), media);
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::Closed) throw std::logic_error("PeerConnection is closed");
    if (local_) throw std::logic_error("The offer is made: renegotiation is not supported");
    for (const auto& entry : media_) {
        if (entry->mid() == media->mid()) {
            throw std::invalid_argument("Duplicate mid " + media->mid());
        }
    }
    media_.push_back(media);
    tracks_.push_back(track);
    return track;
}

void PeerConnection::settleTracks(const Description& answer) {
    std::vector<std::shared_ptr<Track>> refused;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto kept = std::stable_partition(tracks_.begin(), tracks_.end(), [&](const auto& track) {
            return accepts(answer, track->mid());
        });
        refused.assign(kept, tracks_.end());
        tracks_.erase(kept, tracks_.end());
    }
    for (const auto& track : refused) {
        logf(LogLevel::Warning, "Track %s: the answer refuses it", track->mid().c_str());
        track->transportClosed();
    }
}

void PeerConnection::openTracks(const DtlsTransport& dtls) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tracks_.empty()) return;
    }
    std::shared_ptr<SrtpSession> srtp = makeSrtp(dtls);
    std::vector<std::shared_ptr<Track>> tracks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!dtls_) return;  // closed meanwhile
        if (srtp) {
            srtp_ = srtp;
            tracks = tracks_;
        } else {
            tracks.swap(tracks_);  // they can never send
        }
    }
    for (const auto& track : tracks) {
        if (srtp) {
            track->open(srtp);
        } else {
            track->transportClosed();
        }
    }
}

void PeerConnection::onRtcp(const std::byte* data, size_t size) {
    std::shared_ptr<SrtpSession> srtp;
    std::vector<std::shared_ptr<Track>> tracks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        srtp = srtp_;
        tracks = tracks_;
    }
    if (!srtp) return;  // nothing to unprotect with yet
    // The loop thread's buffer, reused from packet to packet.
    thread_local binary clear;
    if (!srtp->unprotectRtcp(data, size, clear)) return;  // logged by the session
    const std::vector<uint32_t> ssrcs = rtcpMediaSsrcs(clear.data(), clear.size());
    for (const auto& track : tracks) {
        if (track->concerns(ssrcs)) track->incoming(clear.data(), clear.size());
    }
}

void PeerConnection::closeTracks() {
    std::vector<std::shared_ptr<Track>> tracks;
    std::shared_ptr<SrtpSession> srtp;  // a send in progress keeps its own reference
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tracks.swap(tracks_);
        srtp = std::move(srtp_);
    }
    for (const auto& track : tracks) track->transportClosed();
}

bool PeerConnection::sendMedia(const std::byte* data, size_t size) {
    std::shared_ptr<IceTransport> ice;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ice = ice_;
    }
    return ice && ice->send(data, size);
}

std::shared_ptr<DtlsTransport> PeerConnection::dtlsTransport() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dtls_;
}

}  // namespace rtc::impl
