#include "rtc/src/logging.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "rtc/global.h"
#include "ws_test_support.h"

namespace {

using rtc::LogLevel;
using namespace std::chrono_literals;

const LogLevel kAll[] = {LogLevel::Fatal, LogLevel::Error, LogLevel::Warning,
                         LogLevel::Info,  LogLevel::Debug, LogLevel::Verbose};

class LoggerThreshold : public ::testing::TestWithParam<LogLevel> {
  protected:
    void TearDown() override { rtc::InitLogger(LogLevel::Error); }
};

// Each threshold passes its own level and every more severe one, in order, and nothing else.
TEST_P(LoggerThreshold, PassesLevelAndMoreSevere) {
    const LogLevel threshold = GetParam();
    auto lines = std::make_shared<rtc_test::LineLog>();
    rtc::InitLogger(threshold, [lines](LogLevel level, std::string message) {
        lines->add(std::to_string(static_cast<int>(level)) + ":" + message);
    });
    for (LogLevel level : kAll) rtc::impl::log(level, "line");
    rtc::impl::log(LogLevel::Fatal, "end");
    ASSERT_TRUE(lines->waitFor("1:end").has_value());
    std::vector<std::string> expected;
    for (LogLevel level : kAll) {
        if (static_cast<int>(level) <= static_cast<int>(threshold)) {
            expected.push_back(std::to_string(static_cast<int>(level)) + ":line");
        }
    }
    expected.push_back("1:end");
    EXPECT_EQ(lines->all(), expected);
}

INSTANTIATE_TEST_SUITE_P(Levels, LoggerThreshold,
                         ::testing::Values(LogLevel::Fatal, LogLevel::Error, LogLevel::Warning,
                                           LogLevel::Info, LogLevel::Debug, LogLevel::Verbose));

TEST(Logger, NoneSilencesEverything) {
    auto lines = std::make_shared<rtc_test::LineLog>();
    rtc::InitLogger(LogLevel::None, [lines](LogLevel, std::string m) { lines->add(m); });
    for (LogLevel level : kAll) rtc::impl::log(level, "line");
    EXPECT_FALSE(rtc::impl::logEnabled(LogLevel::Fatal));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(lines->count(""), 0u);
    rtc::InitLogger(LogLevel::Error);
}

// The callback runs on a library thread, not the logging one; a callback that throws loses
// its line and logging goes on. Format characters in the text stay as they are.
TEST(Logger, CallbackRunsElsewhereAndMayThrow) {
    auto lines = std::make_shared<rtc_test::LineLog>();
    const std::thread::id caller = std::this_thread::get_id();
    rtc::InitLogger(LogLevel::Info, [lines, caller](LogLevel, std::string message) {
        if (message == "throw") throw std::runtime_error("from the log callback");
        lines->add((std::this_thread::get_id() == caller ? "same " : "other ") + message);
    });
    rtc::impl::log(LogLevel::Info, "throw");
    rtc::impl::log(LogLevel::Info, "%s %d");
    rtc::impl::logf(LogLevel::Info, "n=%d s=%s", 5, "x");
    EXPECT_TRUE(lines->waitFor("other %s %d").has_value());
    EXPECT_TRUE(lines->waitFor("other n=5 s=x").has_value());
    EXPECT_EQ(lines->count("same"), 0u);
    rtc::InitLogger(LogLevel::Error);
}

}  // namespace
