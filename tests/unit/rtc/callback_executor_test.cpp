#include "rtc/src/callback_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rtc/common.h"
#include "rtc/global.h"
#include "ws_test_support.h"

namespace {

using rtc::impl::SerialQueue;
using rtc_test::eventually;
using namespace std::chrono_literals;

TEST(SerialQueue, RunsTasksOneAtATimeInOrder) {
    auto queue = SerialQueue::create();
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 200; ++i) {
        queue->post([&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(i);
            }
            running.fetch_sub(1);
        });
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size() == 200;
    }));
    EXPECT_FALSE(overlapped);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

// A task that blocks stalls only its own queue: another queue's tasks still run, and the
// blocked queue goes on in order once released.
TEST(SerialQueue, BlockingTaskStallsOnlyItsQueue) {
    auto blocked = SerialQueue::create();
    auto other = SerialQueue::create();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> blockedDone{0};
    std::atomic<int> otherDone{0};
    blocked->post([released, &blockedDone] {
        released.wait();
        ++blockedDone;
    });
    blocked->post([&blockedDone] { blockedDone += 10; });
    for (int i = 0; i < 5; ++i) other->post([&otherDone] { ++otherDone; });
    EXPECT_TRUE(eventually([&] { return otherDone == 5; }));
    EXPECT_EQ(blockedDone, 0);
    EXPECT_EQ(blocked->pending(), 1u);
    release.set_value();
    EXPECT_TRUE(eventually([&] { return blockedDone == 11; }));
}

// Tasks that throw are logged at Error and the queue goes on.
TEST(SerialQueue, ExceptionIsLoggedAndQueueGoesOn) {
    auto lines = std::make_shared<rtc_test::LineLog>();
    rtc::InitLogger(rtc::LogLevel::Error, [lines](rtc::LogLevel level, std::string message) {
        if (level == rtc::LogLevel::Error) lines->add(message);
    });
    auto queue = SerialQueue::create();
    std::atomic<bool> after{false};
    queue->post([] { throw std::runtime_error("boom"); });
    queue->post([] { throw 42; });
    queue->post([&after] { after = true; });
    EXPECT_TRUE(eventually([&] { return after.load(); }));
    EXPECT_TRUE(lines->waitFor("Exception in callback: boom").has_value());
    EXPECT_TRUE(lines->waitFor("Unknown exception in callback").has_value());
    rtc::InitLogger(rtc::LogLevel::Error);
}

// A task may post to its own queue and drop the last reference to it.
TEST(SerialQueue, TaskMayPostToItselfAndDropTheQueue) {
    auto queue = SerialQueue::create();
    std::atomic<int> step{0};
    std::weak_ptr<SerialQueue> weak = queue;
    auto holder = std::make_shared<std::shared_ptr<SerialQueue>>(queue);
    queue.reset();
    (*holder)->post([holder, &step] {
        ++step;
        (*holder)->post([&step] { ++step; });
        holder->reset();  // the last owner outside the queue's own drain
    });
    EXPECT_TRUE(eventually([&] { return step == 2; }));
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

// Many tasks that block at once each get a thread; none waits for another.
TEST(CallbackPool, StartsAThreadWhenNoIdleOneIsFree) {
    constexpr int kBlocking = 12;
    std::atomic<int> arrived{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<std::shared_ptr<SerialQueue>> queues;
    for (int i = 0; i < kBlocking; ++i) {
        queues.push_back(SerialQueue::create());
        queues.back()->post([&arrived, released] {
            ++arrived;
            released.wait();
        });
    }
    EXPECT_TRUE(eventually([&] { return arrived == kBlocking; }));
    EXPECT_GE(rtc::impl::CallbackPool::instance().threadCount(), size_t{kBlocking});
    release.set_value();
}

// Idle threads end after a few seconds, so a burst leaves nothing running.
TEST(CallbackPool, IdleThreadsEnd) {
    auto queue = SerialQueue::create();
    std::atomic<bool> ran{false};
    queue->post([&ran] { ran = true; });
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
    EXPECT_TRUE(eventually([] { return rtc::impl::CallbackPool::instance().threadCount() == 0; },
                           15s));
}

TEST(SynchronizedCallback, CallReturnsFalseWhenEmpty) {
    rtc::synchronized_callback<int> callback;
    EXPECT_FALSE(callback(1));
    int got = 0;
    callback = [&got](int v) { got = v; };
    EXPECT_TRUE(callback(7));
    EXPECT_EQ(got, 7);
    rtc::synchronized_callback<int> copy(callback);
    callback = nullptr;
    EXPECT_FALSE(callback(1));
    EXPECT_TRUE(copy(9));
    EXPECT_EQ(got, 9);
}

// A callback that replaces itself while it runs keeps running on its own captures.
TEST(SynchronizedCallback, CallbackMayReplaceItselfWhileRunning) {
    rtc::synchronized_callback<> callback;
    auto text = std::make_shared<std::string>("still here");
    std::string seen;
    callback = [&callback, &seen, text] {
        callback = nullptr;  // destroys the stored function, not the running copy
        seen = *text;
    };
    text.reset();
    EXPECT_TRUE(callback());
    EXPECT_EQ(seen, "still here");
    EXPECT_FALSE(callback());
}

}  // namespace
