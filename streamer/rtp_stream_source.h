// The camera's RTP packets as a stream source: one UDP datagram per sample.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/udp_socket.h"
#include "streamer/rtp_sample_clock.h"
#include "streamer/stream_source.h"

// Receives on a UDP port (the address is not used) and hands each packet on with its SSRC set
// to kSsrc, every other byte as the camera sent it. The socket has no receive timeout:
// readNextSample waits for the next datagram, readNextSampleUntil until a deadline. Sample
// times: RtpSampleClock, restarted by start(); the duration is the difference to the previous
// packet's time.
class RtpStreamSource final : public StreamSource {
public:
    static constexpr uint32_t kSsrc = 42;         // the video track's announced SSRC
    static constexpr unsigned kMaxDatagram = 2048;  // bytes taken of one datagram
    static constexpr int kReceiveBuffer = 4 * 1024 * 1024;  // about 8 s of 4 Mbit/s video

    // Creates the socket on port, closed. clockRate: the RTP clock of the video medium.
    RtpStreamSource(std::string ip, int port,
                    uint32_t clockRate = RtpSampleClock::kDefaultClockRate);
    ~RtpStreamSource();

    // Opens the socket (a failure shows only as failed reads) and starts a new time line: the
    // kept packet, if any, lies at 0 of it, due at once; the next datagram is anchored at its
    // arrival.
    void start() override;
    void stop() override;  // closes the socket; the packet, time and duration stay
    // Waits for a datagram of at least 12 bytes (a shorter one is logged and dropped, the
    // previous packet staying current) and makes it the packet. A receive error or a closed
    // socket logs "recv from %s:%u with error: %i", pauses 10 ms and keeps the packet.
    void readNextSample() override;
    // The same, waiting (in poll) only until deadlineMicros on the wall clock: false when no
    // datagram of 12 bytes or more came by then (shorter ones are logged and dropped as above),
    // the packet, time and duration unchanged. A failed receive is handled as above: true.
    bool readNextSampleUntil(int64_t deadlineMicros) override;
    uint64_t sampleTimeUs() override;
    uint64_t sampleDurationUs() override;
    std::vector<std::byte> currentSample() override;
    void interrupt() override;  // closes the socket from any thread

    // One received datagram, arrivalUs after start(): false (logged) when it is shorter than
    // the RTP fixed header, else it becomes the packet with its SSRC set to kSsrc.
    bool acceptDatagram(const std::byte* data, size_t size, int64_t arrivalUs);
    // The socket's local port once open (the configured one before).
    int port() const;

private:
    // A receive that gave `result` (below 1): nothing when interrupted, else the error line
    // and the 10 ms pause.
    void failedReceive(int result);

    std::vector<std::byte> packet;
    std::unique_ptr<ServerUdp> socket;
    uint64_t packetDuration = 0;
    uint64_t packetTime = 0;
    RtpSampleClock clock;
    int64_t startMicros = 0;
    std::atomic<bool> interrupted{false};
};
