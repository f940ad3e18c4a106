#include "threadpool.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "constants.h"
#include "logging.h"

namespace rtc::impl {
namespace {

std::atomic<unsigned> gLiveThreads{0};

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
    --gLiveThreads;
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

IoPool::IoPool()
    : context_(std::make_shared<boost::asio::io_context>(kIoThreads)),
      work_(boost::asio::make_work_guard(*context_)) {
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
