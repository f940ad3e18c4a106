#pragma once

#include <memory>
#include <mutex>

#include "rtc/message.h"

namespace rtc {

// One link of a track's chain of media handlers. The chain starts at its root (the handler that
// the track holds) and each handler holds the next.
//
// - Outgoing messages pass from the root to the end: each handler's outgoing() may change,
//   add or remove messages in the vector; what is left at the end is what the track sends.
// - Incoming messages (RTCP from the peer) pass from the end back to the root, the way they
//   come up from the network; each handler's incoming() may change or remove them, and what is
//   left reaches the track.
// - In both directions `send` lets a handler emit a packet of its own (a retransmission, a
//   report): that packet passes the outgoing() of the handlers after it, then goes to the sink
//   that the caller of the chain gave. `send` is valid during the hook's call only.
//
// A plain MediaHandler passes everything through unchanged (the root of a chain whose packets
// are already RTP). Exceptions thrown by a hook reach the caller of the chain.
class MediaHandler : public std::enable_shared_from_this<MediaHandler> {
  public:
    MediaHandler() = default;
    virtual ~MediaHandler() = default;
    MediaHandler(const MediaHandler&) = delete;
    MediaHandler& operator=(const MediaHandler&) = delete;

    virtual void incoming(message_vector& messages, const message_callback& send);
    virtual void outgoing(message_vector& messages, const message_callback& send);

    // Appends handler (with the chain that follows it) at the end of this chain. A null
    // handler, or one that would make a loop, is refused with a log line.
    void addToChain(std::shared_ptr<MediaHandler> handler);
    std::shared_ptr<MediaHandler> next() const;

    // Runs this handler and those after it. `sink` receives the packets that handlers emit
    // through `send`; the caller sends what is left in `messages` (outgoing) or delivers it
    // (incoming).
    void outgoingChain(message_vector& messages, const message_callback& sink);
    void incomingChain(message_vector& messages, const message_callback& sink);

  private:
    // A packet that this handler emits: through the handlers after it, then to the sink.
    void emitAfterThis(Message message, const message_callback& sink);

    mutable std::mutex mutex_;  // guards next_
    std::shared_ptr<MediaHandler> next_;
};

}  // namespace rtc
