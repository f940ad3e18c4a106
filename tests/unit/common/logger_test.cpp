// The logging front end: buffer limits, error texts, the standard-error fallback, whole
// lines under concurrency, and no heap allocation per call.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/logger.h"

namespace {

thread_local bool countAllocations = false;
std::atomic<int> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    if (countAllocations) ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using yovapp::level;
using yovapp::Logger;

constexpr char kBackendError[] = "Log message formatting error - message too long or invalid";

class RecordingBackend : public yovapp::LoggerBackend {
public:
    int log(level lvl, const char* text) noexcept override {
        if (inside.fetch_add(1) != 0) overlapped = true;
        std::this_thread::yield();
        lines.emplace_back(lvl, text);
        inside.fetch_sub(1);
        return 0;
    }
    void flush() noexcept override {}

    std::vector<std::pair<level, std::string>> lines;
    std::atomic<int> inside{0};
    bool overlapped = false;
};

// Keeps the last line in a fixed array, so that the backend itself allocates nothing.
class FixedBackend : public yovapp::LoggerBackend {
public:
    int log(level, const char* text) noexcept override {
        std::snprintf(last, sizeof last, "%s", text);
        return 0;
    }
    void flush() noexcept override {}
    char last[64] = {};
};

class LoggerTest : public ::testing::Test {
protected:
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
    // The backends are locals of the tests; TearDown uninstalls them before they go.
    void install(yovapp::LoggerBackend* backend) { Logger::_ilogger = backend; }
#pragma GCC diagnostic pop
    void TearDown() override { Logger::_ilogger = nullptr; }
};

TEST_F(LoggerTest, LineLengthAtTheBufferLimit) {
    RecordingBackend backend;
    install(&backend);
    const struct {
        size_t length;
        bool whole;
    } cases[] = {{1, true}, {4095, true}, {4096, false}, {4097, false}, {10000, false}};
    for (const auto& c : cases) {
        backend.lines.clear();
        const std::string text(c.length, 'x');
        Logger::log(level::info, "%s", text.c_str());
        ASSERT_EQ(backend.lines.size(), 1u) << c.length;
        EXPECT_EQ(backend.lines[0].second, c.whole ? text : kBackendError) << c.length;
        EXPECT_EQ(backend.lines[0].first, level::info);
    }
}

TEST_F(LoggerTest, EmptyResultGivesTheErrorText) {
    RecordingBackend backend;
    install(&backend);
    Logger::log(level::warning, "");
    Logger::log(level::warning, "%s", "");
    ASSERT_EQ(backend.lines.size(), 2u);
    EXPECT_EQ(backend.lines[0].second, kBackendError);
    EXPECT_EQ(backend.lines[1].second, kBackendError);
}

TEST_F(LoggerTest, PercentSignsInAnArgumentArePrintedUnchanged) {
    RecordingBackend backend;
    install(&backend);
    Logger::log(level::error, "Error: %s", "100% of %s and %d %n");
    ASSERT_EQ(backend.lines.size(), 1u);
    EXPECT_EQ(backend.lines[0].second, "Error: 100% of %s and %d %n");
}

TEST_F(LoggerTest, ConversionsOfTheCallers) {
    RecordingBackend backend;
    install(&backend);
    Logger::log(level::debug, "%s %d %i %u %llu", "a", -5, 7, 3u, 18446744073709551615ull);
    ASSERT_EQ(backend.lines.size(), 1u);
    EXPECT_EQ(backend.lines[0].second, "a -5 7 3 18446744073709551615");
}

TEST_F(LoggerTest, FallbackWithoutBackendPrintsNoLevel) {
    testing::internal::CaptureStderr();
    Logger::log(level::debug, "Clients: %u", 3u);
    Logger::log(level::error, "");
    Logger::log(level::info, "%s", std::string(4096, 'y').c_str());
    Logger::log(level::info, "%s", std::string(4095, 'z').c_str());
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "[FALLBACK] Clients: 3\n"
                   "[FALLBACK] Log message formatting error\n"
                   "[FALLBACK] Log message formatting error\n"
                   "[FALLBACK] " + std::string(4095, 'z') + "\n");
}

TEST_F(LoggerTest, TwoThreadsNeverEnterTheBackendTogether) {
    RecordingBackend backend;
    install(&backend);
    const std::string a(3000, 'a'), b(3000, 'b');
    auto writer = [](const std::string& text) {
        for (int i = 0; i < 2000; ++i) Logger::log(level::info, "%s", text.c_str());
    };
    std::thread t1(writer, std::cref(a)), t2(writer, std::cref(b));
    t1.join();
    t2.join();
    EXPECT_FALSE(backend.overlapped);
    ASSERT_EQ(backend.lines.size(), 4000u);
    for (const auto& line : backend.lines) ASSERT_TRUE(line.second == a || line.second == b);
}

TEST_F(LoggerTest, ALogCallAllocatesNothing) {
    FixedBackend backend;
    install(&backend);
    const std::string argument(2000, 'q');
    Logger::log(level::info, "warm %s", "up");
    allocations = 0;
    countAllocations = true;
    Logger::log(level::info, "value %d %s", 42, argument.c_str());
    Logger::log(level::info, "%s", std::string(10, 'r').c_str() + 10);  // empty: error text
    countAllocations = false;
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_STREQ(backend.last, kBackendError);

    install(nullptr);
    testing::internal::CaptureStderr();
    Logger::log(level::info, "warm %s", "up");
    allocations = 0;
    countAllocations = true;
    Logger::log(level::info, "fallback %d", 1);
    countAllocations = false;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(allocations.load(), 0);
}

}  // namespace
