#include "streamer/dispatch_queue.h"

#include <utility>

DispatchQueue::DispatchQueue(std::string queueName, unsigned threadCount)
    : name(std::move(queueName)), threads(threadCount) {
    try {
        for (auto& worker : threads) worker = std::thread(&DispatchQueue::workerLoop, this);
    } catch (...) {
        stopWorkers();  // the workers already started end before the exception leaves
        throw;
    }
}

void DispatchQueue::stopWorkers() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        quit = true;
    }
    condition.notify_all();
    for (auto& worker : threads) {
        if (worker.joinable()) worker.join();
    }
}

DispatchQueue::~DispatchQueue() {
    stopWorkers();
    // The pending jobs go with `jobs`, unrun, after the workers have ended.
}

void DispatchQueue::post(std::function<void()>&& job) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        jobs.push_back(std::move(job));
    }
    condition.notify_one();
}

size_t DispatchQueue::pendingCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return jobs.size();
}

void DispatchQueue::clearPending() {
    std::lock_guard<std::mutex> lock(mutex);
    jobs.clear();
}

void DispatchQueue::workerLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
        condition.wait(lock, [this] { return quit || !jobs.empty(); });
        if (quit) return;  // started jobs finish; pending ones are never started
        std::function<void()> job = std::move(jobs.front());
        jobs.pop_front();
        lock.unlock();
        job();
        lock.lock();
        job = nullptr;  // destroyed with the mutex held
    }
}
