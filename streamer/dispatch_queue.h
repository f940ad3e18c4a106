// A named serial executor: jobs run in the order posted, on the queue's own worker threads,
// with the queue's lock released while a job runs. Pending jobs are dropped, never run, when
// the queue is cleared or destroyed.
//
// Jobs must not let an exception escape. A job is destroyed with the queue's mutex held, so
// destroying what a job captured must not post to, count, clear or destroy the same queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class DispatchQueue {
public:
    // Starts `threadCount` workers; throws std::system_error when a worker cannot start.
    DispatchQueue(std::string name, unsigned threadCount);
    // Stops taking jobs, waits for the jobs being run, drops the pending ones. Must not be
    // called from one of the queue's own workers.
    ~DispatchQueue();

    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    // Appends the job (moved, not copied) and wakes one worker. Callable from any thread,
    // the queue's own workers included, until destruction begins.
    void post(std::function<void()>&& job);
    // Pending jobs, not counting those being run.
    size_t pendingCount();
    // Destroys every pending job unrun; a job being run is not affected.
    void clearPending();

    const std::string name;

private:
    void workerLoop();
    void stopWorkers();  // sets quit, wakes and joins every worker

    std::mutex mutex;
    std::vector<std::thread> threads;
    std::deque<std::function<void()>> jobs;
    std::condition_variable condition;
    bool quit = false;
};
