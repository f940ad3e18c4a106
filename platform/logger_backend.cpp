// The logging backend: spdlog to standard error and, when the parameter file names one, to a
// log file. The front end (common/logger.h) serialises every call under Logger::_mutex, so
// the sinks need no locks of their own.
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/globals.h"
#include "common/logger.h"

namespace yovapp {

LoggerBackend* Logger::_ilogger = nullptr;
std::mutex Logger::_mutex;

namespace {

spdlog::level::level_enum toSpdlog(level lvl) {
    switch (lvl) {
        case level::verbose: return spdlog::level::trace;
        case level::debug: return spdlog::level::debug;
        case level::info: return spdlog::level::info;
        case level::warning: return spdlog::level::warn;
        case level::error: return spdlog::level::err;
        default: return spdlog::level::critical;  // fatal, none and any other library level
    }
}

class SpdlogBackend final : public LoggerBackend {
public:
    SpdlogBackend(const std::string& name, const std::string& file, level lowest) {
        std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::stderr_sink_st>()};
        if (!file.empty()) {
            try {
                sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_st>(file));
            } catch (const std::exception& e) {
                std::fprintf(stderr, "[FALLBACK] cannot open log file '%s': %s\n", file.c_str(),
                             e.what());
            }
        }
        logger_ = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
        logger_->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v");
        logger_->set_level(toSpdlog(lowest));
        logger_->flush_on(spdlog::level::warn);
    }

    int log(level lvl, const char* text) noexcept override {
        try {
            logger_->log(toSpdlog(lvl), spdlog::string_view_t(text));
        } catch (...) {
            return -1;
        }
        return 0;
    }

    void flush() noexcept override {
        try {
            logger_->flush();
        } catch (...) {
        }
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
};

// Lines without decoration, for LoggerType::Stderr.
class StderrBackend final : public LoggerBackend {
public:
    explicit StderrBackend(level lowest) : lowest_(lowest) {}
    int log(level lvl, const char* text) noexcept override {
        if (static_cast<int>(lvl) < static_cast<int>(lowest_)) return 0;
        std::fprintf(stderr, "%s\n", text);
        return 0;
    }
    void flush() noexcept override { std::fflush(stderr); }

private:
    level lowest_;
};

void flushAtExit() { Logger::flush(); }

}  // namespace

void Logger::init_cleanup(const std::string& name, const std::string& secondName,
                          LoggerType type, level lvl) {
    const std::string fullName = secondName.empty() ? name : name + "." + secondName;
    LoggerBackend* backend = nullptr;
    if (type == LoggerType::Stderr) {
        backend = new StderrBackend(lvl);
    } else {
        backend = new SpdlogBackend(fullName, Globals::m_parameters.logFile(), lvl);
    }
    std::lock_guard<std::mutex> lock(_mutex);
    // A backend installed before stays alive: threads may still hold lines for it.
    const bool first = _ilogger == nullptr;
    _ilogger = backend;
    if (first) std::atexit(flushAtExit);
}

void Logger::flush() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_ilogger != nullptr) _ilogger->flush();
}

}  // namespace yovapp
