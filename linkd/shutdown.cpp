#include "linkd/shutdown.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/globals.h"
#include "common/logger.h"

std::unique_ptr<BrevoxClient> linkClient;
std::shared_ptr<RGBLedI2C::CtlI> ledControl;

namespace {

std::atomic<int> receivedSignal{0};
std::atomic<bool> shutdownGuard{false};

sigset_t exitSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void signalThread() {
    const sigset_t set = exitSignals();
    while (true) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        int expected = 0;
        receivedSignal.compare_exchange_strong(expected, signal);
        yovapp::Globals::m_threads_started.store(false);
    }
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
    const sigset_t set = exitSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(signalThread).detach();
    struct sigaction action {};
    action.sa_handler = onSegmentationFault;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGSEGV, &action, nullptr);
}

int pendingSignal() { return receivedSignal.load(); }

void exitIfSignalled() {
    if (const int signal = pendingSignal()) handleExitSignal(signal);
}

void setRunFlagUnlessShuttingDown() {
    // Either this sees the signal, or the signal thread's clear comes after this store.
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
