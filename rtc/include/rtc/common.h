#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace rtc {

using binary = std::vector<std::byte>;
using message_variant = std::variant<binary, std::string>;

// A function holder guarded by its own recursive lock, taken around every replacement and every
// call. A call runs a copy of the function, so a callback may replace or clear itself (or have
// its owner destroyed) while it runs. The lock is recursive, so a callback may set callbacks of
// the same holder from inside its call; another thread that replaces the function waits until
// the running call has returned.
template <typename... Args>
class synchronized_callback {
  public:
    using function = std::function<void(Args...)>;

    synchronized_callback() = default;
    synchronized_callback(function func) : func_(std::move(func)) {}
    synchronized_callback(const synchronized_callback& other) : func_(other.get()) {}
    ~synchronized_callback() = default;

    synchronized_callback& operator=(const synchronized_callback& other) {
        if (this != &other) set(other.get());
        return *this;
    }
    synchronized_callback& operator=(function func) {
        set(std::move(func));
        return *this;
    }

    void set(function func) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        func_ = std::move(func);
    }

    // Calls the function; false when none is set. Exceptions of the function reach the caller.
    bool operator()(Args... args) const {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!func_) return false;
        function copy = func_;
        copy(std::forward<Args>(args)...);
        return true;
    }

    explicit operator bool() const {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return static_cast<bool>(func_);
    }

  private:
    function get() const {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return func_;
    }

    function func_;
    mutable std::recursive_mutex mutex_;
};

}  // namespace rtc
