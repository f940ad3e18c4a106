// The daemon's process-wide objects and its one shutdown sequence.
//
// SIGINT and SIGTERM are caught by a handler that only records the first signal and clears
// the run flag (lock-free atomics: nothing else is safe in a handler). No thread blocks them,
// so the processes the daemon starts (systemctl, the modem's proxy) begin with the usual
// signal mask; every blocking call of the common library resumes after EINTR. The sequence
// itself runs on the main thread, which no sequence joins and which holds no lock when it
// gets there (it checks between its start-up steps, and Start returns once the flag is
// clear). SIGSEGV is handled on the faulting thread: the log line (without waiting for the
// logging lock), the flush when the lock is free, and status 11.
#pragma once

#include <memory>

#include "common/led.h"
#include "linkd/brevox_client.h"

extern std::unique_ptr<BrevoxClient> linkClient;
extern std::shared_ptr<RGBLedI2C::CtlI> ledControl;

// Installs the handlers of SIGINT, SIGTERM and SIGSEGV.
void installSignalHandling();
// The first signal received, 0 when none.
int pendingSignal();
// If a signal has been received, runs the shutdown sequence with it (does not return).
void exitIfSignalled();
// Sets the run flag, unless a signal has been received: then it stays clear.
void setRunFlagUnlessShuttingDown();
// The shutdown sequence; runs once per process and ends it with `signal` as its status.
[[noreturn]] void handleExitSignal(int signal);
