#include "streamer/now_micros.h"

#include <sys/time.h>

int64_t nowMicros() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + static_cast<int64_t>(tv.tv_usec);
}
