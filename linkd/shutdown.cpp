#include "linkd/shutdown.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/globals.h"
#include "common/logger.h"

std::unique_ptr<BrevoxClient> linkClient;
std::shared_ptr<RGBLedI2C::CtlI> ledControl;

namespace {

std::atomic<int> receivedSignal{0};
std::atomic<bool> shutdownGuard{false};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the exit-signal handler may only touch lock-free atomics");

// SIGINT, SIGTERM: on whatever thread the system picks, possibly inside a log call.
void onExitSignal(int signal) {
    int expected = 0;
    receivedSignal.compare_exchange_strong(expected, signal);
    yovapp::Globals::m_threads_started.store(false);
}

// On the faulting thread: nothing here may wait for a lock that thread could hold.
void onSegmentationFault(int signal) {
    const int savedErrno = errno;
    if (!shutdownGuard.exchange(true)) {
        char line[160];
        const int n = std::snprintf(line, sizeof line, "Exit with code: %s(%i)",
                                    std::strerror(savedErrno), signal);
        if (yovapp::Logger::_mutex.try_lock()) {
            if (yovapp::LoggerBackend* backend = yovapp::Logger::_ilogger) {
                backend->log(yovapp::level::warning, line);
                backend->flush();
            } else {
                std::fprintf(stderr, "[FALLBACK] %s\n", line);
            }
            yovapp::Logger::_mutex.unlock();
        } else if (n > 0) {
            (void)!::write(STDERR_FILENO, line, static_cast<size_t>(n));
            (void)!::write(STDERR_FILENO, "\n", 1);
        }
    }
    _exit(signal);
}

}  // namespace

void installSignalHandling() {
    struct sigaction exitAction {};
    exitAction.sa_handler = onExitSignal;
    sigemptyset(&exitAction.sa_mask);
    sigaddset(&exitAction.sa_mask, SIGINT);
    sigaddset(&exitAction.sa_mask, SIGTERM);
    exitAction.sa_flags = SA_RESTART;
    sigaction(SIGINT, &exitAction, nullptr);
    sigaction(SIGTERM, &exitAction, nullptr);

    struct sigaction faultAction {};
    faultAction.sa_handler = onSegmentationFault;
    sigemptyset(&faultAction.sa_mask);
    faultAction.sa_flags = SA_RESETHAND;
    sigaction(SIGSEGV, &faultAction, nullptr);
}

int pendingSignal() { return receivedSignal.load(); }

void exitIfSignalled() {
    if (const int signal = pendingSignal()) handleExitSignal(signal);
}

void setRunFlagUnlessShuttingDown() {
    // Either this sees the signal, or the handler's clear comes after this store.
    yovapp::Globals::m_threads_started.store(true);
    if (pendingSignal() != 0) yovapp::Globals::m_threads_started.store(false);
}

void handleExitSignal(int signal) {
    const int savedErrno = errno;
    if (shutdownGuard.exchange(true)) {
        // The sequence is already running on another path; this one only waits for its end.
        while (true) pause();
    }
    yovapp::Logger::log(yovapp::level::warning, "Exit with code: %s(%i)",
                        std::strerror(savedErrno), signal);
    if (linkClient) linkClient->Stop();
    std::unique_ptr<BrevoxClient> client = std::move(linkClient);
    client.reset();
    ledControl.reset();
    yovapp::Logger::flush();
    std::exit(signal);
}
