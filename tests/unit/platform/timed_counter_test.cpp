#include "common/timed_counter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(TimedCounterTest, CountsWhileThePeriodRunsAndReportsOnceItHasPassed) {
    TimedCounter counter("SendToFC", 200);
    EXPECT_EQ(counter.id(), "SendToFC");
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_TRUE(counter.emit());
    EXPECT_TRUE(counter.emit());
    EXPECT_EQ(counter.count(), 2u);
    std::this_thread::sleep_for(250ms);
    EXPECT_FALSE(counter.emit());  // counted all the same
    EXPECT_FALSE(counter.emit());  // and false until reset
    EXPECT_EQ(counter.count(), 4u);
}

TEST(TimedCounterTest, ResetClearsTheCountAndRestartsThePeriod) {
    TimedCounter counter("MavlinkHandler", 200);
    counter.emit();
    std::this_thread::sleep_for(250ms);
    ASSERT_FALSE(counter.emit());
    counter.reset();
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_TRUE(counter.emit());
    EXPECT_EQ(counter.count(), 1u);
    std::this_thread::sleep_for(250ms);
    EXPECT_FALSE(counter.emit());
}

// The period runs from the last reset, not from the first event after it.
TEST(TimedCounterTest, PeriodStartsAtResetNotAtTheFirstEvent) {
    TimedCounter counter("threadUDPListenerServer", 200);
    std::this_thread::sleep_for(250ms);
    EXPECT_FALSE(counter.emit());
    counter.reset();
    std::this_thread::sleep_for(250ms);
    EXPECT_FALSE(counter.emit());
}

TEST(TimedCounterTest, PeriodOfZeroOrLessHasAlwaysPassed) {
    for (int period : {0, -1, -1000}) {
        TimedCounter counter("x", period);
        EXPECT_FALSE(counter.emit()) << period;
        EXPECT_EQ(counter.count(), 1u);
    }
}

TEST(TimedCounterTest, CountsEveryEventFromManyThreads) {
    TimedCounter counter("RC_CHANNELS_OVERRIDE", 1000000);
    constexpr int kThreads = 8;
    constexpr int kEvents = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&counter] {
            for (int i = 0; i < kEvents; ++i) counter.emit();
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(counter.count(), static_cast<uint64_t>(kThreads) * kEvents);
}
