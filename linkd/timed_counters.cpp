#include "linkd/timed_counters.h"

#include <map>
#include <memory>
#include <mutex>

#include "common/logger.h"

namespace {
constexpr int kPeriodMs = 1000;
}

TimedCounter& timedCounter(const std::string& name) {
    static std::mutex mutex;
    static auto* counters = new std::map<std::string, std::unique_ptr<TimedCounter>>();
    std::lock_guard<std::mutex> lock(mutex);
    auto& slot = (*counters)[name];
    if (!slot) slot = std::make_unique<TimedCounter>(name, kPeriodMs);
    return *slot;
}

void countEvent(TimedCounter& counter) {
    if (counter.emit()) return;
    yovapp::Logger::log(yovapp::level::debug, "Timed counter '%s': %d", counter.id().c_str(),
                        static_cast<int>(counter.count()));
    counter.reset();
}
