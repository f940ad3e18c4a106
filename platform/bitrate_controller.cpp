// The adaptive-bitrate controller (see common/bitrate_controller.h for the computation).
// addBitrate only folds a report into the current window's minima under the mutex; the
// controller's thread closes windows, computes and calls back with the mutex released.
#include "common/bitrate_controller.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "common/logger.h"

using yovapp::level;
using yovapp::Logger;

namespace {

constexpr std::int32_t kIncreasePercent = 5;     // slow increase: 5 % of the target ...
constexpr std::int32_t kMinIncreaseKbps = 50;    // ... but at least 50 kbit/s per window
constexpr std::int32_t kCongestionPercent = 80;  // incoming below 80 % of the target

std::int32_t clampBitrate(std::int32_t kbps) {
    return std::clamp(kbps, AdaptiveBitrateController::kMinBitrateKbps,
                      AdaptiveBitrateController::kMaxBitrateKbps);
}

std::chrono::milliseconds checkedPeriod(std::chrono::milliseconds period) {
    if (period.count() > 0) return period;
    Logger::log(level::warning,
                "AdaptiveBitrateController: period %lld ms not positive, using %lld ms",
                static_cast<long long>(period.count()),
                static_cast<long long>(AdaptiveBitrateController::kDefaultPeriod.count()));
    return AdaptiveBitrateController::kDefaultPeriod;
}

}  // namespace

AdaptiveBitrateController::AdaptiveBitrateController()
    : AdaptiveBitrateController(kDefaultPeriod) {}

AdaptiveBitrateController::AdaptiveBitrateController(std::chrono::milliseconds period)
    : period_(checkedPeriod(period)) {
    start();
}

AdaptiveBitrateController::~AdaptiveBitrateController() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void AdaptiveBitrateController::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        thread_ = std::thread([this] { run(); });
        running_ = true;
    } catch (const std::system_error& e) {
        Logger::log(level::error, "AdaptiveBitrateController: cannot start thread: %s", e.what());
    }
}

void AdaptiveBitrateController::addBitrate(const BitrateInfo& report) {
    const bool accepted = report.lead() == kLeadByte && report.available() > 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!accepted) {
        ++window_.ignored;
        return;
    }
    if (window_.accepted == 0) {
        window_.minAvailable = report.available();
        window_.minIncoming = report.incoming();
    } else {
        window_.minAvailable = std::min(window_.minAvailable, report.available());
        window_.minIncoming = std::min(window_.minIncoming, report.incoming());
    }
    ++window_.accepted;
}

void AdaptiveBitrateController::onCalculated(Callback callback) {
    std::shared_ptr<const Callback> next;
    if (callback) next = std::make_shared<const Callback>(std::move(callback));
    std::lock_guard<std::mutex> lock(mutex_);
    callback_.swap(next);
    // the old callback, if no window holds it any more, goes with `next` after the unlock
}

bool AdaptiveBitrateController::flushForTest() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!running_) return false;
    const std::uint64_t ticket = ++flushRequested_;
    wake_.notify_all();
    flushed_.wait(lock, [&] { return flushServed_ >= ticket || !running_; });
    return flushServed_ >= ticket && lastFlushGaveResult_;
}

void AdaptiveBitrateController::run() noexcept {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + period_;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        const bool flush = wake_.wait_until(
            lock, deadline, [this] { return stopping_ || flushRequested_ > flushServed_; });
        if (stopping_) break;
        const std::uint64_t served = flushRequested_;
        if (!flush) {
            deadline += period_;
            const auto now = Clock::now();
            if (deadline <= now) deadline = now + period_;  // fell behind: no burst of windows
        }
        const Window window = std::exchange(window_, Window{});
        const std::shared_ptr<const Callback> callback = callback_;
        lock.unlock();
        const bool gaveResult = closeWindow(window, callback);
        lock.lock();
        if (flush) {
            flushServed_ = served;
            lastFlushGaveResult_ = gaveResult;
            flushed_.notify_all();
        }
    }
    running_ = false;
    flushed_.notify_all();
}

bool AdaptiveBitrateController::closeWindow(const Window& window,
                                            const std::shared_ptr<const Callback>& callback) {
    if (window.ignored > 0) {
        try {
            Logger::log(level::debug,
                        "AdaptiveBitrateController: %u reports ignored (lead byte not 1 or "
                        "available not positive)",
                        static_cast<unsigned>(window.ignored));
        } catch (...) {  // a failing log mutex must not end the thread
        }
    }
    if (window.accepted == 0) return false;
    const std::int32_t target = nextTarget(window.minAvailable, window.minIncoming);
    const BitrateInfo result(BitrateInfoData{kLeadByte, target, window.minIncoming});
    if (callback) deliver(*callback, result);
    return true;
}

std::int32_t AdaptiveBitrateController::nextTarget(std::int32_t available, std::int32_t incoming) {
    std::int32_t target = clampBitrate(available);
    if (target_ && available >= *target_) {
        const std::int32_t step = std::max(*target_ * kIncreasePercent / 100, kMinIncreaseKbps);
        target = clampBitrate(std::min(available, *target_ + step));
    }
    if (incoming < target * kCongestionPercent / 100) {
        target = clampBitrate(std::max(incoming, kMinBitrateKbps));
    }
    target_ = target;
    return target;
}

void AdaptiveBitrateController::deliver(const Callback& callback,
                                        const BitrateInfo& result) noexcept {
    try {
        try {
            callback(result);
        } catch (const std::exception& e) {
            Logger::log(level::error, "AdaptiveBitrateController: callback failed: %s", e.what());
        } catch (...) {
            Logger::log(level::error, "AdaptiveBitrateController: callback failed: %s",
                        "unknown exception");
        }
    } catch (...) {  // the error line itself failed (log mutex); the thread goes on
    }
}
