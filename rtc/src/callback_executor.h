#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

// Where user callbacks run: a process-wide elastic pool of threads, and one serial queue per
// object on top of it. No callback ever runs on an I/O thread.
namespace rtc::impl {

// Threads are started on demand: a task never waits for a busy thread, since a new thread is
// started when no idle one is free. Idle threads end after kCallbackThreadIdleExit.
class CallbackPool {
  public:
    static CallbackPool& instance();  // never destroyed: its threads may outlive main()

    void post(std::function<void()> task);
    size_t threadCount() const;  // running threads, busy or idle
    size_t idleCount() const;

  private:
    CallbackPool() = default;
    void startThread();
    void workerLoop();

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    size_t threads_ = 0;
    size_t idle_ = 0;
};

// Runs its tasks one at a time, in the order posted, on the pool. A task may block (only this
// queue waits), post to this queue, or drop the last reference to the queue's owner or to the
// queue itself. Exceptions of a task are caught and logged at Error.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
  public:
    static std::shared_ptr<SerialQueue> create();

    void post(std::function<void()> task);  // never blocks
    size_t pending() const;                 // tasks posted and not yet started

  private:
    SerialQueue() = default;
    void drain();

    mutable std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool scheduled_ = false;  // a drain is posted or running
};

// Runs a task and logs what it throws. Returns false when it threw.
bool runGuarded(const std::function<void()>& task) noexcept;

}  // namespace rtc::impl
