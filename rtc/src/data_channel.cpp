#include "data_channel.h"

#include <limits>
#include <stdexcept>

#include "logging.h"
#include "peer_constants.h"

namespace rtc::impl {
namespace {

Reliability reliabilityOf(const dcep::Open& open) {
    Reliability reliability;
    reliability.unordered = open.unordered;
    if (open.channelType == dcep::ChannelType::PartialReliableRexmit) {
        reliability.maxRetransmits = open.reliabilityParameter;
    } else if (open.channelType == dcep::ChannelType::PartialReliableTimed) {
        reliability.maxPacketLifeTime = std::chrono::milliseconds(open.reliabilityParameter);
    }
    return reliability;
}

const DataChannelInit& checked(const std::string& label, const DataChannelInit& init) {
    if (init.reliability.maxPacketLifeTime && init.reliability.maxRetransmits) {
        throw std::invalid_argument("maxPacketLifeTime and maxRetransmits are exclusive");
    }
    if (label.size() > 0xFFFF || init.protocol.size() > 0xFFFF) {
        throw std::invalid_argument("Data channel label or protocol too long");
    }
    if (init.negotiated && !init.id) {
        throw std::invalid_argument("A negotiated data channel needs an id");
    }
    return init;
}

}  // namespace

DataChannel::DataChannel(std::shared_ptr<SerialQueue> queue, std::string label,
                         DataChannelInit init)
    : Channel(std::move(queue)), label_(std::move(label)),
      protocol_(checked(label_, init).protocol), reliability_(init.reliability),
      negotiated_(init.negotiated), requested_(init.id), remoteOpened_(false) {}

DataChannel::DataChannel(std::shared_ptr<SerialQueue> queue, uint16_t stream,
                         const dcep::Open& open)
    : Channel(std::move(queue)), label_(open.label), protocol_(open.protocol),
      reliability_(reliabilityOf(open)), negotiated_(false), requested_(stream),
      remoteOpened_(true), stream_(stream) {}

std::optional<uint16_t> DataChannel::stream() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_;
}

void DataChannel::assignStream(uint16_t stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    stream_ = stream;
}

void DataChannel::attach(const std::shared_ptr<SctpTransport>& sctp,
                         size_t remoteMaxMessageSize) {
    uint16_t stream;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stream_ || state_ != State::Connecting || attached_) return;
        attached_ = true;
        sctp_ = sctp;
        remoteMaxMessageSize_ = remoteMaxMessageSize;
        stream = *stream_;
    }
    using Type = SctpTransport::PayloadType;
    if (remoteOpened_) {
        sctp->send(stream, Type::Control, dcep::encodeAck(), {});  // RFC 8832 section 6
        state_ = State::Open;  // the peer connection announces it
    } else if (negotiated_) {
        state_ = State::Open;
        triggerOpen();
    } else {
        dcep::Open open;
        open.unordered = reliability_.unordered;
        if (reliability_.maxRetransmits) {
            open.channelType = dcep::ChannelType::PartialReliableRexmit;
            open.reliabilityParameter = *reliability_.maxRetransmits;
        } else if (reliability_.maxPacketLifeTime) {
            open.channelType = dcep::ChannelType::PartialReliableTimed;
            auto lifetime = reliability_.maxPacketLifeTime->count();
            open.reliabilityParameter = static_cast<uint32_t>(lifetime);
        }
        open.label = label_;
        open.protocol = protocol_;
        // DCEP goes reliable and ordered, ahead of any message (RFC 8832 section 6).
        sctp->send(stream, Type::Control, dcep::encodeOpen(open), {});
    }
}

void DataChannel::incoming(SctpTransport::PayloadType type, binary data) {
    if (type == SctpTransport::PayloadType::Control) {
        std::optional<dcep::Message> message = dcep::decode(data.data(), data.size());
        if (!message || message->type != dcep::MessageType::Ack) {
            logf(LogLevel::Warning, "DataChannel %s: unexpected DCEP message", label_.c_str());
            return;
        }
        State expected = State::Connecting;
        if (state_.compare_exchange_strong(expected, State::Open)) triggerOpen();
        return;
    }
    // User data before the ACK means the peer has the channel open (RFC 8832 section 6).
    State expected = State::Connecting;
    if (state_.compare_exchange_strong(expected, State::Open)) triggerOpen();
    if (state_ == State::Closed) return;
    if (type == SctpTransport::PayloadType::String) {
        triggerMessage(std::string(reinterpret_cast<const char*>(data.data()), data.size()));
    } else {
        triggerMessage(std::move(data));
    }
}

void DataChannel::remoteReset() {
    State previous = state_.exchange(State::Closed);
    if (previous == State::Closed) return;
    if (previous != State::Closing) {
        std::shared_ptr<SctpTransport> sctp;
        std::optional<uint16_t> stream;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sctp = sctp_.lock();
            stream = stream_;
        }
        if (sctp && stream) sctp->resetStream(*stream);  // our side follows the peer's
    }
    triggerClosed();
}

void DataChannel::transportClosed() { setClosed(); }

void DataChannel::setClosed() {
    if (state_.exchange(State::Closed) != State::Closed) triggerClosed();
}

bool DataChannel::send(message_variant message) {
    if (state_ != State::Open) throw std::runtime_error("DataChannel is not open");
    std::shared_ptr<SctpTransport> sctp;
    uint16_t stream;
    size_t limit;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sctp = sctp_.lock();
        if (!sctp || !stream_) throw std::runtime_error("DataChannel is not open");
        stream = *stream_;
        limit = remoteMaxMessageSize_;
    }
    size_t size = std::visit([](const auto& data) { return data.size(); }, message);
    if (limit > 0 && size > limit) throw std::runtime_error("Message size exceeds limit");
    if (auto* text = std::get_if<std::string>(&message)) {
        auto* bytes = reinterpret_cast<const std::byte*>(text->data());
        return sctp->send(stream, SctpTransport::PayloadType::String,
                          binary(bytes, bytes + text->size()), sctpReliability());
    }
    return sctp->send(stream, SctpTransport::PayloadType::Binary,
                      std::move(std::get<binary>(message)), sctpReliability());
}

void DataChannel::close() {
    State current = state_.load();
    if (current == State::Closed || current == State::Closing) return;
    std::shared_ptr<SctpTransport> sctp;
    std::optional<uint16_t> stream;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sctp = sctp_.lock();
        stream = stream_;
    }
    if (!sctp || !stream || !state_.compare_exchange_strong(current, State::Closing)) {
        setClosed();
        return;
    }
    sctp->resetStream(*stream);  // onClosed once the peer has reset its side
}

size_t DataChannel::maxMessageSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sctp_.expired()) return kDefaultRemoteMaxMessageSize;
    return remoteMaxMessageSize_ == 0 ? std::numeric_limits<size_t>::max() : remoteMaxMessageSize_;
}

size_t DataChannel::bufferedAmount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto sctp = sctp_.lock();
    return sctp ? sctp->bufferedAmount() : 0;
}

SctpTransport::Reliability DataChannel::sctpReliability() const {
    SctpTransport::Reliability result;
    result.unordered = reliability_.unordered;
    if (reliability_.maxRetransmits) result.maxRetransmits = *reliability_.maxRetransmits;
    if (reliability_.maxPacketLifeTime) {
        result.maxLifetimeMs = static_cast<uint32_t>(reliability_.maxPacketLifeTime->count());
    }
    return result;
}

}  // namespace rtc::impl

namespace rtc {

DataChannel::DataChannel(std::shared_ptr<impl::DataChannel> impl)
    : Channel(impl), impl_(std::move(impl)) {}

DataChannel::~DataChannel() {
    try {
        resetCallbacks();
        impl_->close();
    } catch (...) {
        // Destructors never throw.
    }
}

std::string DataChannel::label() const { return impl_->label(); }

std::string DataChannel::protocol() const { return impl_->protocol(); }

Reliability DataChannel::reliability() const { return impl_->reliability(); }

std::optional<uint16_t> DataChannel::stream() const { return impl_->stream(); }

void DataChannel::close() { impl_->close(); }

bool DataChannel::send(message_variant data) { return impl_->send(std::move(data)); }

bool DataChannel::send(const std::byte* data, size_t size) {
    return impl_->send(binary(data, data + size));
}

bool DataChannel::isOpen() const { return impl_->state() == impl::DataChannel::State::Open; }

bool DataChannel::isClosed() const { return impl_->state() == impl::DataChannel::State::Closed; }

size_t DataChannel::maxMessageSize() const { return impl_->maxMessageSize(); }

size_t DataChannel::bufferedAmount() const { return impl_->bufferedAmount(); }

}  // namespace rtc
