#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "channel_impl.h"
#include "dcep.h"
#include "rtc/datachannel.h"
#include "sctp_transport.h"

// The state behind rtc::DataChannel: its stream, its DCEP handshake (RFC 8832) and its close
// by stream reset (RFC 8831 section 6.7). The peer connection routes its stream's messages here.
namespace rtc::impl {

class DataChannel final : public Channel {
public:
    enum class State { Connecting, Open, Closing, Closed };

    // A channel of ours. Throws std::invalid_argument for an impossible init.
    DataChannel(std::shared_ptr<SerialQueue> queue, std::string label, DataChannelInit init);
    // A channel the peer opened on stream with its DATA_CHANNEL_OPEN.
    DataChannel(std::shared_ptr<SerialQueue> queue, uint16_t stream, const dcep::Open& open);

    std::string label() const { return label_; }
    std::string protocol() const { return protocol_; }
    Reliability reliability() const { return reliability_; }
    bool negotiated() const { return negotiated_; }
    std::optional<uint16_t> requestedStream() const { return requested_; }
    std::optional<uint16_t> stream() const;
    State state() const { return state_.load(); }

    // --- by the peer connection ---
    void assignStream(uint16_t stream);
    // SCTP is up: sends DATA_CHANNEL_OPEN, or opens a negotiated channel at once. A channel the
    // peer opened acknowledges it here. remoteMaxMessageSize 0: no limit.
    void attach(const std::shared_ptr<SctpTransport>& sctp, size_t remoteMaxMessageSize);
    void incoming(SctpTransport::PayloadType type, binary data);  // loop thread
    void remoteReset();       // the peer reset its side of our stream
    void transportClosed();   // the association is gone

    // --- by the user ---
    bool send(message_variant message);
    void close();
    size_t maxMessageSize() const;
    size_t bufferedAmount() const;

private:
    SctpTransport::Reliability sctpReliability() const;
    void setClosed();

    const std::string label_;
    const std::string protocol_;
    const Reliability reliability_;
    const bool negotiated_;
    const std::optional<uint16_t> requested_;
    const bool remoteOpened_;

    std::atomic<State> state_{State::Connecting};
    mutable std::mutex mutex_;  // guards the members below
    std::optional<uint16_t> stream_;
    std::weak_ptr<SctpTransport> sctp_;
    bool attached_ = false;
    size_t remoteMaxMessageSize_ = 0;
};

}  // namespace rtc::impl
