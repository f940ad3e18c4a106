#include "callback_executor.h"

#include <exception>
#include <system_error>
#include <thread>

#include "constants.h"
#include "logging.h"

namespace rtc::impl {

CallbackPool& CallbackPool::instance() {
    static CallbackPool* pool = new CallbackPool();  // leaked on purpose, see header
    return *pool;
}

void CallbackPool::post(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    // Every queued task needs an idle thread of its own, else one is started.
    if (tasks_.size() > idle_) {
        startThread();
    } else {
        cv_.notify_one();
    }
}

size_t CallbackPool::threadCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
}

size_t CallbackPool::idleCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_;
}

// Called with mutex_ held. When no thread can be started, the task waits for a running one.
void CallbackPool::startThread() {
    try {
        std::thread([this] { workerLoop(); }).detach();
        ++threads_;
    } catch (const std::system_error& e) {
        logf(LogLevel::Error, "Cannot start a callback thread: %s", e.what());
        cv_.notify_one();
    }
}

void CallbackPool::workerLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        if (tasks_.empty()) {
            ++idle_;
            bool woken =
                cv_.wait_for(lock, kCallbackThreadIdleExit, [this] { return !tasks_.empty(); });
            --idle_;
            if (!woken) break;
        }
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        runGuarded(task);
        task = nullptr;  // captures are released outside the lock
        lock.lock();
    }
    --threads_;
}

std::shared_ptr<SerialQueue> SerialQueue::create() {
    return std::shared_ptr<SerialQueue>(new SerialQueue());
}

void SerialQueue::post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    if (scheduled_) return;
    scheduled_ = true;
    CallbackPool::instance().post([self = shared_from_this()] { self->drain(); });
}

size_t SerialQueue::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
}

void SerialQueue::drain() {
    while (true) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (tasks_.empty()) {
                scheduled_ = false;
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        runGuarded(task);
    }
}

bool runGuarded(const std::function<void()>& task) noexcept {
    try {
        task();
        return true;
    } catch (const std::exception& e) {
        logf(LogLevel::Error, "Exception in callback: %s", e.what());
    } catch (...) {
        logf(LogLevel::Error, "Unknown exception in callback");
    }
    return false;
}

}  // namespace rtc::impl
