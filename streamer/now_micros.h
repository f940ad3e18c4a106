// The wall clock with which the stream records its start and paces its samples.
#pragma once

#include <cstdint>

// gettimeofday: seconds x 1 000 000 + microseconds. Follows the wall clock, jumps included.
int64_t nowMicros();
