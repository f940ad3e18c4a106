#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "rtc/mediahandler.h"

namespace rtc {

// Keeps a copy of each of the last maxStoredPacketCount outgoing RTP packets, in a ring that
// evicts the oldest (storing costs one copy into a reused buffer, no allocation). On an incoming
// generic NACK (RFC 4585 section 6.2.1) it resends, through `send`, a copy of each stored packet
// that the NACK names whose SSRC is the NACK's media SSRC: once per NACK, in the order the NACK
// names them, the newest when a number was sent twice. Numbers that it no longer holds are
// ignored; at most 1024 numbers of one NACK are looked up. Incoming messages pass on unchanged.
// Safe to use from the sending thread and the receiving thread at once.
class RtcpNackResponder : public MediaHandler {
  public:
    static constexpr size_t kDefaultMaxStoredPacketCount = 512;

    // 0 keeps nothing; more than 65536 is cut to 65536 (one per sequence number).
    explicit RtcpNackResponder(size_t maxStoredPacketCount = kDefaultMaxStoredPacketCount);

    void incoming(message_vector& messages, const message_callback& send) override;
    void outgoing(message_vector& messages, const message_callback& send) override;

    size_t storedPacketCount() const;

  private:
    struct Slot {
        binary packet;
        uint16_t seq = 0;
        uint32_t ssrc = 0;
    };

    void store(const binary& packet, uint16_t seq, uint32_t ssrc);
    const Slot* find(uint16_t seq, uint32_t ssrc) const;  // the newest such; under mutex_
    void collect(const std::vector<uint16_t>& lost, uint32_t ssrc, std::vector<binary>& out) const;

    mutable std::mutex mutex_;
    std::vector<Slot> ring_;  // in the order stored
    size_t next_ = 0;         // where the next packet goes: the oldest once the ring is full
    size_t count_ = 0;        // slots in use
};

}  // namespace rtc
