// A bounded wait for a condition that another thread makes true, for the unit tests.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

using namespace std::chrono_literals;
inline constexpr auto kWait = 10s;  // upper bound for anything that should happen

// Polls cond every `poll` until it holds (true) or timeout passes (false).
template <typename Cond>
bool eventually(Cond cond, std::chrono::milliseconds timeout = kWait,
                std::chrono::milliseconds poll = 10ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace test_support
