// The job queue: order, clearing while a job runs, destruction with pending jobs, jobs that
// post to their own queue, and the pending count.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "streamer/dispatch_queue.h"

namespace {

// A gate a job waits at until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
    }
    void waitEntered() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return entered_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
};

// Counts the destructions of the jobs that capture it.
struct Tracker {
    std::atomic<int> destroyed{0};
    std::shared_ptr<int> token(Tracker* self) {
        return std::shared_ptr<int>(new int(0), [self](int* p) {
            ++self->destroyed;
            delete p;
        });
    }
};

void drain(DispatchQueue& queue) {
    std::promise<void> done;
    queue.post([&done] { done.set_value(); });
    done.get_future().wait();
}

TEST(DispatchQueueTest, RunsJobsInOrderEachAfterThePrevious) {
    DispatchQueue queue("Main", 1);
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    bool overlapped = false;
    for (int i = 0; i < 3; ++i) {
        queue.post([&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(i);
            }
            running.fetch_sub(1);
        });
    }
    drain(queue);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(overlapped);
}

TEST(DispatchQueueTest, PendingCountExcludesTheRunningJob) {
    DispatchQueue queue("Main", 1);
    Gate gate;
    queue.post([&] { gate.wait(); });
    queue.post([] {});
    queue.post([] {});
    gate.waitEntered();
    EXPECT_EQ(queue.pendingCount(), 2u);
    gate.open();
    drain(queue);
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST(DispatchQueueTest, ClearPendingWhileAJobRuns) {
    DispatchQueue queue("StreamQueue", 1);
    Gate gate;
    Tracker tracker;
    std::atomic<bool> runningFinished{false};
    std::atomic<int> cleared_ran{0};
    queue.post([&] {
        gate.wait();
        runningFinished = true;
    });
    gate.waitEntered();
    for (int i = 0; i < 4; ++i) {
        queue.post([&, t = tracker.token(&tracker)] { ++cleared_ran; });
    }
    queue.clearPending();
    EXPECT_EQ(tracker.destroyed.load(), 4);  // destroyed by clearPending, not later
    EXPECT_EQ(queue.pendingCount(), 0u);
    gate.open();
    drain(queue);
    EXPECT_TRUE(runningFinished);
    EXPECT_EQ(cleared_ran.load(), 0);
}

TEST(DispatchQueueTest, DestructionFinishesTheRunningJobAndDropsFivePending) {
    Tracker tracker;
    std::atomic<int> ran{0};
    std::atomic<bool> sixthFinished{false};
    auto gate = std::make_shared<Gate>();
    auto queue = std::make_unique<DispatchQueue>("Main", 1);
    queue->post([&, gate] {
        gate->wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sixthFinished = true;
    });
    gate->waitEntered();
    for (int i = 0; i < 5; ++i) queue->post([&, t = tracker.token(&tracker)] { ++ran; });
    std::thread opener([gate] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate->open();
    });
    queue.reset();  // returns only after the worker has ended
    opener.join();
    EXPECT_TRUE(sixthFinished);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(tracker.destroyed.load(), 5);
}

TEST(DispatchQueueTest, AJobPostedFromAJobRunsAfterEverythingPostedBefore) {
    DispatchQueue queue("StreamQueue", 1);
    Gate gate;
    std::mutex mutex;
    std::vector<std::string> order;
    auto record = [&](const char* what) {
        std::lock_guard<std::mutex> lock(mutex);
        order.emplace_back(what);
    };
    queue.post([&] {
        gate.wait();
        queue.post([&] { record("posted-by-job"); });
        record("first");
    });
    gate.waitEntered();
    queue.post([&] { record("second"); });
    gate.open();
    drain(queue);
    drain(queue);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "posted-by-job"}));
}

TEST(DispatchQueueTest, SeveralWorkersServeOneQueue) {
    DispatchQueue queue("pool", 3);
    std::atomic<int> done{0};
    for (int i = 0; i < 100; ++i) queue.post([&] { ++done; });
    while (done.load() < 100) std::this_thread::yield();
    EXPECT_EQ(queue.pendingCount(), 0u);
}

}  // namespace
