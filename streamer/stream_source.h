// What the stream pulls its samples from: one sample at a time, each with a time in
// microseconds on the stream's time line (0 at the stream's start).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "streamer/now_micros.h"

// Not safe for concurrent use: the stream runs every operation on its queue thread or under its
// mutex. The one exception is interrupt().
class StreamSource {
public:
    virtual void start() = 0;
    virtual void stop() = 0;
    // Makes the next sample current. A failed read keeps the time; what it leaves as the sample
    // is the source's own (see each source).
    virtual void readNextSample() = 0;
    virtual uint64_t sampleTimeUs() = 0;
    virtual uint64_t sampleDurationUs() = 0;
    virtual std::vector<std::byte> currentSample() = 0;  // a copy
    // Safe from any thread while another runs the other operations: ends a read that waits for
    // input (either kind), and makes later reads return at once, without a log line, until
    // start.
    // Used by the stream's destruction. Sources that never wait need not override it.
    virtual void interrupt() {}
    // readNextSample, waiting for input only until the wall clock (nowMicros) reaches
    // deadlineMicros: false when nothing came by then, the state unchanged. Sources that never
    // wait keep this default: the plain read, true.
    virtual bool readNextSampleUntil(int64_t deadlineMicros) {
        (void)deadlineMicros;
        readNextSample();
        return true;
    }

protected:
    // Sources are owned through shared references made for their concrete type, which
    // destroy them as that type: no virtual destructor.
    ~StreamSource() = default;
};
