#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "rtc/channel.h"
#include "rtc/description.h"
#include "rtc/mediahandler.h"

namespace rtc {

namespace impl {
class Track;
}

// A send-only media track of a peer connection (one m= section of the offer), made by
// PeerConnection::addTrack before the offer.
//
// It opens (onOpen) once DTLS is up and the SRTP keys are exported. send() passes one binary
// message through the track's chain of media handlers (from the root that setMediaHandler
// gave), then protects each resulting packet with SRTP (RTP) or SRTCP (RTCP) and sends it on
// the peer connection's ICE transport, all on the calling thread. RTCP from the peer for this
// track's SSRCs is unprotected and passed up the chain (NACK, PLI, receiver reports).
class Track final : public Channel {
public:
    explicit Track(std::shared_ptr<impl::Track> impl);  // made by PeerConnection
    ~Track() override;

    std::string mid() const;
    Description::Direction direction() const;
    Description::Media description() const;

    void setMediaHandler(std::shared_ptr<MediaHandler> handler);
    std::shared_ptr<MediaHandler> getMediaHandler() const;

    void close() override;
    // Throws std::runtime_error when the track is not open. True when every packet that the
    // chain produced was sent.
    bool send(message_variant data) override;
    bool send(const std::byte* data, size_t size) override;
    bool isOpen() const override;
    bool isClosed() const override;
    size_t maxMessageSize() const override;
    size_t bufferedAmount() const override;

private:
    std::shared_ptr<impl::Track> impl_;
};

}  // namespace rtc
