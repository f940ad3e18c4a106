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
// It opens (onOpen, once) when DTLS is up, the SRTP keys are exported and the answer took its
// section. An answer that rejects the section (port 0), leaves it out or makes it inactive
// closes the track at once: it never opens. It closes (onClosed, once) when the peer connection
// closes, fails or is destroyed, on close(), or when this object is destroyed.
//
// send() passes one binary message through the track's chain of media handlers (from the root
// that setMediaHandler gave), then protects a copy of each resulting packet with SRTP (RTP) or
// SRTCP (RTCP) and sends it on the peer connection's ICE transport, all on the calling thread;
// without a handler the bytes go out as they are (an RTP packet). Calls from several threads
// are taken one at a time. RTCP from the peer that concerns this track's SSRCs is unprotected
// and passed up the chain on the library's I/O thread (a NACK responder resends from there);
// what the chain leaves reaches onMessage as binary. RTP from the peer is dropped.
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
    // Throws std::runtime_error when the track is not open or the message is larger than
    // maxMessageSize(), std::invalid_argument for text; what a handler throws passes through.
    // True when every packet that the chain produced was sent.
    bool send(message_variant data) override;
    bool send(const std::byte* data, size_t size) override;
    bool isOpen() const override;
    bool isClosed() const override;
    size_t maxMessageSize() const override;  // 65535: the largest UDP payload
    size_t bufferedAmount() const override;  // always 0: nothing is queued

private:
    std::shared_ptr<impl::Track> impl_;
};

}  // namespace rtc
