// The adaptive-bitrate controller: the record layout, the documented computation over a
// sequence of windows, ignored reports, the callback's thread and failures, timed windows,
// destruction, and concurrent reporters.
#include "common/bitrate_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/logger.h"

namespace {

using Controller = AdaptiveBitrateController;
using Info = AdaptiveBitrateController::BitrateInfo;
using yovapp::level;
using yovapp::Logger;
using namespace std::chrono_literals;

// Long enough that no timed window closes during a test: only flushForTest closes windows.
constexpr auto kNoTimedWindows = std::chrono::hours(1);

Info report(std::int32_t available, std::int32_t incoming, std::uint8_t lead = 1) {
    return Info(Controller::BitrateInfoData{lead, available, incoming});
}

struct Result {
    std::uint8_t lead;
    std::int32_t available;
    std::int32_t incoming;
    std::thread::id thread;
};

// Collects the results the callback gets, with the thread each came on.
class Recorder {
public:
    Controller::Callback callback() {
        return [this](const Info& info) {
            std::lock_guard<std::mutex> lock(mutex_);
            results_.push_back(
                {info.lead(), info.available(), info.incoming(), std::this_thread::get_id()});
            cv_.notify_all();
        };
    }
    // Waits until `count` results have come, or a generous bound passes.
    bool waitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, 10s, [&] { return results_.size() >= count; });
    }
    std::vector<Result> results() {
        std::lock_guard<std::mutex> lock(mutex_);
        return results_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Result> results_;
};

// Keeps every log line; the front end calls it with Logger::_mutex held.
class RecordingBackend : public yovapp::LoggerBackend {
public:
    int log(level lvl, const char* text) noexcept override {
        lines_.emplace_back(lvl, text);
        return 0;
    }
    void flush() noexcept override {}
    std::vector<std::pair<level, std::string>> lines() {
        std::lock_guard<std::mutex> lock(Logger::_mutex);
        return lines_;
    }

private:
    std::vector<std::pair<level, std::string>> lines_;
};

class BitrateControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> lock(Logger::_mutex);
        Logger::_ilogger = &backend_;
    }
    void TearDown() override {
        std::lock_guard<std::mutex> lock(Logger::_mutex);
        Logger::_ilogger = nullptr;
    }

    RecordingBackend backend_;
    Recorder recorder_;
};

TEST(BitrateInfoTest, FirstNineBytesAreTheRecordLittleEndian) {
    const Info info(Controller::BitrateInfoData{1, 0x01020304, -2});
    unsigned char bytes[9];
    std::memcpy(bytes, &info, sizeof bytes);  // what the streamer does with a result
    const unsigned char expected[9] = {1, 0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof bytes));
    EXPECT_EQ(static_cast<const void*>(&info.data()), static_cast<const void*>(&info));
}

struct Window {
    std::vector<std::pair<std::int32_t, std::int32_t>> reports;  // (available, incoming)
    std::int32_t available;                                      // expected result
    std::int32_t incoming;
};
struct Scenario {
    const char* name;
    std::vector<Window> windows;  // in order, on one controller
};

TEST_F(BitrateControllerTest, ComputesTheDocumentedTargetWindowByWindow) {
    const Scenario scenarios[] = {
        {"first window takes A", {{{{2000, 1900}}, 2000, 1900}}},
        {"first window clamped high", {{{{50000, 50000}}, 20000, 50000}}},
        {"first window clamped low", {{{{100, 100}}, 300, 100}}},
        {"incoming at exactly 80 % is no congestion", {{{{2000, 1600}}, 2000, 1600}}},
        {"incoming just below 80 % is congestion", {{{{2000, 1599}}, 1599, 1599}}},
        {"congestion never goes below the minimum", {{{{5000, 0}}, 300, 0}}},
        {"several reports in a window: the minima, possibly of different viewers",
         {{{{9000, 8000}, {2500, 2450}, {3000, 2400}}, 2500, 2400}}},
        {"slow increase by 5 %, then capped by A, then A equal to the target",
         {{{{2000, 2000}}, 2000, 2000},
          {{{5000, 2000}}, 2100, 2000},
          {{{2150, 2100}}, 2150, 2100},
          {{{2150, 2100}}, 2150, 2100}}},
        {"fast decrease to A",
         {{{{8000, 8000}}, 8000, 8000}, {{{1000, 1000}}, 1000, 1000}, {{{250, 250}}, 300, 250}}},
        {"slow increase by at least 50 kbit/s",
         {{{{400, 400}}, 400, 400}, {{{1000, 400}}, 450, 400}, {{{1000, 450}}, 500, 450}}},
        {"congestion after an increase falls to I",
         {{{{4000, 4000}}, 4000, 4000}, {{{9000, 3000}}, 3000, 3000}}},
        {"no increase past the maximum",
         {{{{19990, 19990}}, 19990, 19990}, {{{60000, 60000}}, 20000, 60000}}},
    };
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        Recorder recorder;
        Controller controller(kNoTimedWindows);
        controller.onCalculated(recorder.callback());
        for (std::size_t i = 0; i < scenario.windows.size(); ++i) {
            SCOPED_TRACE("window " + std::to_string(i));
            for (const auto& r : scenario.windows[i].reports) {
                controller.addBitrate(report(r.first, r.second));
            }
            ASSERT_TRUE(controller.flushForTest());
            const auto results = recorder.results();
            ASSERT_EQ(results.size(), i + 1);
            EXPECT_EQ(results[i].lead, 1);
            EXPECT_EQ(results[i].available, scenario.windows[i].available);
            EXPECT_EQ(results[i].incoming, scenario.windows[i].incoming);
        }
    }
}

TEST_F(BitrateControllerTest, WindowWithoutReportsGivesNothingAndKeepsTheTarget) {
    Controller controller(kNoTimedWindows);
    controller.onCalculated(recorder_.callback());
    EXPECT_FALSE(controller.flushForTest());
    controller.addBitrate(report(2000, 2000));
    ASSERT_TRUE(controller.flushForTest());
    EXPECT_FALSE(controller.flushForTest());
    controller.addBitrate(report(9000, 9000));
    ASSERT_TRUE(controller.flushForTest());
    const auto results = recorder_.results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].available, 2100);  // a slow increase from 2000, not a first result
}

TEST_F(BitrateControllerTest, IgnoresReportsWithAWrongLeadByteOrNoAvailableBandwidth) {
    Controller controller(kNoTimedWindows);
    controller.onCalculated(recorder_.callback());
    controller.addBitrate(report(500, 500, 0));
    controller.addBitrate(report(500, 500, 2));
    controller.addBitrate(report(0, 500));
    controller.addBitrate(report(-1, 500));
    EXPECT_FALSE(controller.flushForTest());
    EXPECT_TRUE(recorder_.results().empty());

    // Mixed with a valid report, the ignored ones do not lower the minima.
    controller.addBitrate(report(400, 100, 2));
    controller.addBitrate(report(3000, 2900));
    controller.addBitrate(report(-5, -5));
    ASSERT_TRUE(controller.flushForTest());
    const auto results = recorder_.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].available, 3000);
    EXPECT_EQ(results[0].incoming, 2900);

    // One debug line per window that ignored reports, not one per report.
    std::vector<std::string> ignoredLines;
    for (const auto& line : backend_.lines()) {
        if (line.second.find("ignored") != std::string::npos) {
            EXPECT_EQ(line.first, level::debug);
            ignoredLines.push_back(line.second);
        }
    }
    ASSERT_EQ(ignoredLines.size(), 2u);
    EXPECT_EQ(ignoredLines[0].rfind("AdaptiveBitrateController: 4 reports ignored", 0), 0u);
    EXPECT_EQ(ignoredLines[1].rfind("AdaptiveBitrateController: 2 reports ignored", 0), 0u);
}

TEST_F(BitrateControllerTest, TimedWindowsCallBackOnTheControllersOwnThread) {
    Controller controller(50ms);
    controller.onCalculated(recorder_.callback());
    controller.addBitrate(report(2000, 2000));
    ASSERT_TRUE(recorder_.waitFor(1));
    controller.addBitrate(report(1000, 1000));
    ASSERT_TRUE(recorder_.waitFor(2));
    const auto results = recorder_.results();
    ASSERT_EQ(results.size(), 2u);  // windows between and after the reports gave nothing
    EXPECT_EQ(results[0].available, 2000);
    EXPECT_EQ(results[1].available, 1000);
    EXPECT_NE(results[0].thread, std::this_thread::get_id());
    EXPECT_EQ(results[1].thread, results[0].thread);
}

TEST_F(BitrateControllerTest, TimedWindowsWithoutReportsGiveNothing) {
    Recorder recorder;
    {
        Controller controller(10ms);
        controller.onCalculated(recorder.callback());
        std::this_thread::sleep_for(200ms);  // some twenty empty windows
    }
    EXPECT_TRUE(recorder.results().empty());
}

TEST_F(BitrateControllerTest, OnCalculatedReplacesTheCallback) {
    Recorder first;
    Controller controller(kNoTimedWindows);
    controller.onCalculated(first.callback());
    controller.addBitrate(report(2000, 2000));
    ASSERT_TRUE(controller.flushForTest());
    controller.onCalculated(recorder_.callback());
    controller.addBitrate(report(2000, 2000));
    ASSERT_TRUE(controller.flushForTest());
    EXPECT_EQ(first.results().size(), 1u);
    EXPECT_EQ(recorder_.results().size(), 1u);

    // Without a callback the window still counts: the target moves on.
    controller.onCalculated(nullptr);
    controller.addBitrate(report(500, 500));
    EXPECT_TRUE(controller.flushForTest());
    controller.onCalculated(recorder_.callback());
    controller.addBitrate(report(9000, 9000));
    ASSERT_TRUE(controller.flushForTest());
    const auto results = recorder_.results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].available, 550);
}

TEST_F(BitrateControllerTest, CallbackMayReportAgainWithoutDeadlock) {
    Controller controller(kNoTimedWindows);
    std::vector<std::int32_t> seen;
    controller.onCalculated([&](const Info& info) {
        seen.push_back(info.available());
        if (seen.size() == 1) controller.addBitrate(report(700, 700));
    });
    controller.addBitrate(report(5000, 5000));
    ASSERT_TRUE(controller.flushForTest());
    ASSERT_TRUE(controller.flushForTest());  // the report from the callback: the next window
    EXPECT_EQ(seen, (std::vector<std::int32_t>{5000, 700}));
}

TEST_F(BitrateControllerTest, CallbackFailureIsLoggedAndTheThreadGoesOn) {
    Controller controller(kNoTimedWindows);
    int calls = 0;
    controller.onCalculated([&](const Info&) {
        ++calls;
        if (calls == 1) throw std::runtime_error("disk full");
        if (calls == 2) throw 42;
    });
    for (int i = 0; i < 3; ++i) {
        controller.addBitrate(report(2000, 2000));
        ASSERT_TRUE(controller.flushForTest());
    }
    EXPECT_EQ(calls, 3);
    std::vector<std::string> errors;
    for (const auto& line : backend_.lines()) {
        if (line.first == level::error) errors.push_back(line.second);
    }
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "AdaptiveBitrateController: callback failed: disk full",
                          "AdaptiveBitrateController: callback failed: unknown exception"}));
}

TEST_F(BitrateControllerTest, DestructionWithPendingReportsJoinsPromptlyAndCallsNothing) {
    std::atomic<int> calls{0};
    const auto begin = std::chrono::steady_clock::now();
    {
        Controller controller(kNoTimedWindows);
        controller.onCalculated([&](const Info&) { ++calls; });
        controller.flushForTest();  // the thread is waiting for the window's end
        controller.addBitrate(report(2000, 2000));
    }
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(calls.load(), 0);
    EXPECT_LT(took, 5s);  // far less than the hour-long window
}

TEST_F(BitrateControllerTest, DestructionWaitsForARunningCallback) {
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    {
        Controller controller(10ms);
        controller.onCalculated([&](const Info&) {
            entered = true;
            std::this_thread::sleep_for(100ms);
            finished = true;
        });
        controller.addBitrate(report(2000, 2000));
        while (!entered) std::this_thread::yield();
    }
    EXPECT_TRUE(finished);
}

TEST_F(BitrateControllerTest, ConcurrentReportersLoseNoMinimum) {
    Controller controller(kNoTimedWindows);
    controller.onCalculated(recorder_.callback());
    constexpr int kThreads = 8;
    constexpr int kReports = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&controller, t] {
            for (int i = 0; i < kReports; ++i) {
                // Each thread's minimum comes once, at a different point; the overall minima
                // come from two different threads.
                const bool low = i == (t * 251) % kReports;
                const std::int32_t available = low ? 4000 + t : 9000 + i % 7;
                const std::int32_t incoming = low ? 3900 - t : 8000 + i % 5;
                controller.addBitrate(report(available, incoming));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(controller.flushForTest());
    const auto results = recorder_.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].available, 4000);
    EXPECT_EQ(results[0].incoming, 3900 - (kThreads - 1));
}

TEST_F(BitrateControllerTest, NonPositivePeriodFallsBackToTheDefault) {
    Controller controller(0ms);
    controller.onCalculated(recorder_.callback());
    controller.addBitrate(report(2000, 2000));
    ASSERT_TRUE(controller.flushForTest());
    EXPECT_EQ(recorder_.results().size(), 1u);
    const auto lines = backend_.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].first, level::warning);
    EXPECT_EQ(lines[0].second,
              "AdaptiveBitrateController: period 0 ms not positive, using 1000 ms");
}

}  // namespace
