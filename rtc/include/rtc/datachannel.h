#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "rtc/channel.h"
#include "rtc/common.h"

namespace rtc {

namespace impl {
class DataChannel;
}

// How a data channel delivers (RFC 8831 section 6.1): in order or not, and with retransmissions
// bounded by count or by time (at most one of the two).
struct Reliability {
    bool unordered = false;
    std::optional<std::chrono::milliseconds> maxPacketLifeTime;
    std::optional<unsigned> maxRetransmits;
};

struct DataChannelInit {
    Reliability reliability;
    // true: both sides create the channel themselves on the same stream id, no DCEP.
    bool negotiated = false;
    // The SCTP stream; by default one of ours by DTLS role (RFC 8832 section 6).
    std::optional<uint16_t> id;
    std::string protocol;
};

// A data channel (RFC 8831) opened with DCEP (RFC 8832). It opens when the peer acknowledges
// it (onOpen), or at once when the peer opened it. Destroying it closes the channel.
class DataChannel final : public Channel {
public:
    explicit DataChannel(std::shared_ptr<impl::DataChannel> impl);  // made by PeerConnection
    ~DataChannel() override;

    std::string label() const;
    std::string protocol() const;
    Reliability reliability() const;
    // The SCTP stream id, once the DTLS role is known (after the remote description).
    std::optional<uint16_t> stream() const;
    std::optional<uint16_t> id() const { return stream(); }

    // Resets our side of the stream (RFC 8831 section 6.7); onClosed follows when the peer has
    // reset its side.
    void close() override;
    bool send(message_variant data) override;
    bool send(const std::byte* data, size_t size) override;
    bool isOpen() const override;
    bool isClosed() const override;
    size_t maxMessageSize() const override;
    size_t bufferedAmount() const override;

private:
    std::shared_ptr<impl::DataChannel> impl_;
};

}  // namespace rtc
