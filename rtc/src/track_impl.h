#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channel_impl.h"
#include "rtc/description.h"
#include "rtc/mediahandler.h"

// The state behind rtc::Track: its media section, its chain of media handlers, and, once open,
// the SRTP session and the peer connection through which it sends.
//
// Threads: send() runs on the caller's thread, one call at a time per track; incoming() runs on
// the GLib loop thread and may run during a send (the NACK responder answers from there). Both
// protect on the peer connection's SRTP session, whose outbound side has its own short lock.
namespace rtc::impl {

class PeerConnection;
class SrtpSession;

class Track final : public Channel {
  public:
    enum class State { Pending, Open, Closed };

    Track(std::shared_ptr<SerialQueue> queue, std::weak_ptr<PeerConnection> pc,
          std::shared_ptr<const Description::Media> description);

    std::string mid() const { return description_->mid(); }
    Description::Direction direction() const { return description_->direction(); }
    Description::Media description() const { return *description_; }
    State state() const;

    void setMediaHandler(std::shared_ptr<MediaHandler> handler);
    std::shared_ptr<MediaHandler> getMediaHandler() const;

    // --- by the user ---
    // One message through the chain, then each resulting packet protected and sent. Throws
    // std::runtime_error when the track is not open or the message is larger than
    // kMaxMessageSize; what the handlers throw reaches the caller. True when every packet
    // was sent.
    bool send(binary data);
    void close();

    // --- by the peer connection ---
    // DTLS is up and the answer took the section: sending may start. Once; nothing once closed.
    void open(std::shared_ptr<SrtpSession> srtp);
    void transportClosed();
    // True when the compound RTCP packet names one of this track's SSRCs as its media source
    // (feedback, report blocks), or when the track's section lists no SSRC.
    bool concerns(const std::vector<uint32_t>& mediaSsrcs) const;
    // An unprotected compound RTCP packet from the peer, on the loop thread: up the chain (whose
    // packets go out as send's do), then what is left to the message callback. Never throws.
    void incoming(const std::byte* data, size_t size);

    static constexpr size_t kMaxMessageSize = 65535;  // the largest packet SRTP takes (a UDP
                                                      // payload)

  private:
    bool setClosed();  // true when this call closed it

    const std::weak_ptr<PeerConnection> pc_;
    const std::shared_ptr<const Description::Media> description_;
    const std::vector<uint32_t> ssrcs_;

    std::mutex sendMutex_;      // one send() at a time: a packetizer's state is not locked
    mutable std::mutex mutex_;  // guards the members below; never held around a chain
    State state_ = State::Pending;
    std::shared_ptr<SrtpSession> srtp_;
    std::shared_ptr<MediaHandler> handler_;
};

// The media SSRCs that a compound RTCP packet is about (RFC 3550 section 6.4, RFC 4585 section
// 6.1): the source of each report block and of each feedback message, in order.
std::vector<uint32_t> rtcpMediaSsrcs(const std::byte* data, size_t size);

}  // namespace rtc::impl
