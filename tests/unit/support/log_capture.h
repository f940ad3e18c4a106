// A logging backend for tests: installs itself for its lifetime and keeps every line.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/logger.h"

class LogCapture : public yovapp::LoggerBackend {
public:
    LogCapture() {
        std::lock_guard<std::mutex> lock(yovapp::Logger::_mutex);
        previous_ = yovapp::Logger::_ilogger;
        yovapp::Logger::_ilogger = this;
    }
    ~LogCapture() override {
        std::lock_guard<std::mutex> lock(yovapp::Logger::_mutex);
        yovapp::Logger::_ilogger = previous_;
    }

    int log(yovapp::level lvl, const char* text) noexcept override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(lvl, text);
        return 0;
    }
    void flush() noexcept override { ++flushes_; }

    std::vector<std::pair<yovapp::level, std::string>> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // The texts of the lines at `lvl`.
    std::vector<std::string> at(yovapp::level lvl) const {
        std::vector<std::string> texts;
        for (const auto& [l, text] : lines()) {
            if (l == lvl) texts.push_back(text);
        }
        return texts;
    }
    size_t count(const std::string& text) const {
        const auto all = lines();
        return static_cast<size_t>(std::count_if(
            all.begin(), all.end(), [&](const auto& line) { return line.second == text; }));
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    int flushes() const { return flushes_; }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<yovapp::level, std::string>> lines_;
    yovapp::LoggerBackend* previous_ = nullptr;
    int flushes_ = 0;
};
