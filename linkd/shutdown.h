// The daemon's process-wide objects and its one shutdown sequence.
//
// SIGINT and SIGTERM are blocked in every thread and taken by a signal thread of their own,
// which only records the first signal and clears the run flag; the sequence itself runs on
// the main thread, which no sequence joins and which holds no lock when it gets there (it
// checks between its start-up steps, and Start returns once the flag is clear). SIGSEGV is
// handled on the faulting thread: the log line (without waiting for the logging lock), the
// flush when the lock is free, and status 11.
#pragma once

#include <memory>

#include "common/led.h"
#include "linkd/brevox_client.h"

extern std::unique_ptr<BrevoxClient> linkClient;
extern std::shared_ptr<RGBLedI2C::CtlI> ledControl;

// Blocks SIGINT and SIGTERM, starts the signal thread and installs the SIGSEGV handler.
void installSignalHandling();
// The first signal received, 0 when none.
int pendingSignal();
// If a signal has been received, runs the shutdown sequence with it (does not return).
void exitIfSignalled();
// Sets the run flag, unless a signal has been received: then it stays clear.
void setRunFlagUnlessShuttingDown();
// The shutdown sequence; runs once per process and ends it with `signal` as its status.
[[noreturn]] void handleExitSignal(int signal);
