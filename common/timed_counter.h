// Counts events over a period, for rate statistics in the log. The period starts at
// construction and at each reset(). emit() counts one event and tells whether the period is
// still running; once it has passed, the caller reports and restarts:
//
//     if (!counter.emit()) {
//         yovapp::Logger::log(yovapp::level::debug, "Timed counter '%s': %d",
//                             counter.id().c_str(), static_cast<int>(counter.count()));
//         counter.reset();
//     }
//
// Thread-safe; the steady clock measures the period.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

class TimedCounter {
public:
    // `periodMs` in milliseconds; 0 or less means the period has always passed.
    TimedCounter(std::string id, int periodMs);

    // Counts one event. True while less than the period has passed since construction or
    // the last reset(), false from then on (every event is counted either way).
    bool emit();

    const std::string& id() const { return id_; }
    // Events counted since construction or the last reset().
    uint64_t count() const;
    // Count back to 0; the period starts again now.
    void reset();

private:
    using Clock = std::chrono::steady_clock;

    const std::string id_;
    const Clock::duration period_;
    mutable std::mutex mutex_;
    uint64_t count_ = 0;
    Clock::time_point start_;
};
