#include "common/timed_counter.h"

#include <algorithm>
#include <utility>

TimedCounter::TimedCounter(std::string id, int periodMs)
    : id_(std::move(id)),
      period_(std::chrono::milliseconds(std::max(periodMs, 0))),
      start_(Clock::now()) {}

bool TimedCounter::emit() {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    return now - start_ < period_;
}

uint64_t TimedCounter::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

void TimedCounter::reset() {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    count_ = 0;
    start_ = now;
}
