// The daemon's rate statistics: one TimedCounter of period 1000 per name, made on first use
// and kept for the life of the process.
#pragma once

#include <string>

#include "common/timed_counter.h"

TimedCounter& timedCounter(const std::string& name);
// Counts one event; when the period is over, logs "Timed counter '%s': %d" and resets.
void countEvent(TimedCounter& counter);
