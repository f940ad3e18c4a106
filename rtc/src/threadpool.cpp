#include "threadpool.h"

#include <openssl/crypto.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "constants.h"
#include "logging.h"

namespace rtc::impl {
namespace {

std::atomic<unsigned> gLiveThreads{0};

// Work that has ended but still frees its resources: threads detached by ~IoPool and
// IoPool::Ending objects. Leaked, since exit() waits on them.
std::mutex* gEndingMutex = new std::mutex();
std::condition_variable* gEnding = new std::condition_variable();
unsigned gEndingCount = 0;
thread_local bool tDetached = false;

void addEnding() {
    std::lock_guard<std::mutex> lock(*gEndingMutex);
    ++gEndingCount;
}

void removeEnding() {
    std::lock_guard<std::mutex> lock(*gEndingMutex);
    --gEndingCount;
    gEnding->notify_all();
}

// At exit, before OPENSSL_cleanup: an ended connection's last handlers and a detached thread
// free their TLS objects and OpenSSL thread state, which OPENSSL_cleanup would leave behind.
void waitForEnding() {
    std::unique_lock<std::mutex> lock(*gEndingMutex);
    gEnding->wait_for(lock, kIoThreadExitWait, [] { return gEndingCount == 0; });
}

void registerExitWait() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_crypto(0, nullptr);  // its atexit handler first, so it runs after ours
        std::atexit(waitForEnding);
    });
}

// Each thread holds the io_context, so a thread detached by ~IoPool finishes with it.
void runContext(std::shared_ptr<boost::asio::io_context> context) {
    while (true) {
        try {
            context->run();
            break;
        } catch (const std::exception& e) {
            logf(LogLevel::Error, "Exception on an I/O thread: %s", e.what());
        } catch (...) {
            logf(LogLevel::Error, "Unknown exception on an I/O thread");
        }
    }
    context.reset();
    OPENSSL_thread_stop();  // this thread's random generators and error queue, now
    --gLiveThreads;
    if (tDetached) removeEnding();
}

}  // namespace

std::shared_ptr<IoPool> IoPool::get() {
    static std::mutex* mutex = new std::mutex();  // leaked with the holder below
    static std::weak_ptr<IoPool>* current = new std::weak_ptr<IoPool>();
    std::lock_guard<std::mutex> lock(*mutex);
    std::shared_ptr<IoPool> pool = current->lock();
    if (!pool) {
        pool = std::make_shared<IoPool>();
        *current = pool;
    }
    return pool;
}

unsigned IoPool::liveThreads() { return gLiveThreads.load(); }

void IoPool::Ending::mark() {
    if (marked_) return;
    marked_ = true;
    addEnding();
}

IoPool::Ending::~Ending() {
    if (marked_) removeEnding();
}

IoPool::IoPool()
    : context_(std::make_shared<boost::asio::io_context>(kIoThreads)),
      work_(boost::asio::make_work_guard(*context_)) {
    registerExitWait();
    try {
        for (unsigned i = 0; i < kIoThreads; ++i) {
            ++gLiveThreads;
            threads_.emplace_back(runContext, context_);
        }
    } catch (...) {
        --gLiveThreads;  // the thread that failed to start
        stopAndJoin();
        throw;
    }
}

IoPool::~IoPool() { stopAndJoin(); }

void IoPool::stopAndJoin() {
    work_.reset();
    context_->stop();
    if (onPoolThread()) {
        addEnding();
        tDetached = true;
    }
    for (std::thread& thread : threads_) {
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else if (thread.joinable()) {
            thread.join();
        }
    }
}

bool IoPool::onPoolThread() const {
    for (const std::thread& thread : threads_) {
        if (thread.get_id() == std::this_thread::get_id()) return true;
    }
    return false;
}

}  // namespace rtc::impl
