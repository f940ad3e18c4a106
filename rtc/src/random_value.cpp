#include "random_value.h"

#include <chrono>
#include <random>

namespace rtc::impl {
namespace {

std::mt19937 makeGenerator() {
    try {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937(seed);
    } catch (...) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        return std::mt19937(static_cast<std::mt19937::result_type>(now));
    }
}

}  // namespace

uint32_t randomValue() {
    thread_local std::mt19937 generator = makeGenerator();
    return static_cast<uint32_t>(generator());
}

}  // namespace rtc::impl
