#include "core/log.h"

#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace core::log {

namespace {

// spdlog names levels in lower case; our lines carry the upper-case names padded to 7.
class LevelName final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace:
            case spdlog::level::debug: name = "DEBUG  "; break;
            case spdlog::level::info: name = "INFO   "; break;
            case spdlog::level::warn: name = "WARNING"; break;
            default: name = "ERROR  "; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

spdlog::level::level_enum to_spd(Level level) {
    switch (level) {
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warning: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

std::mutex g_mutex;
std::shared_ptr<spdlog::logger> g_sink_logger;  // one sink for every named logger

std::vector<std::string>* g_capture = nullptr;  // guarded by g_mutex

const char* level_name(Level level) {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warning: return "WARNING";
        case Level::error: return "ERROR";
    }
    return "INFO";
}

std::shared_ptr<spdlog::logger> current() {
    std::lock_guard lock(g_mutex);
    return g_sink_logger;
}

}  // namespace

void setup_stderr(Level threshold) {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelName>('*').set_pattern("%H:%M:%S %* %v");
    sink->set_formatter(std::move(formatter));
    auto logger = std::make_shared<spdlog::logger>("korvane", sink);
    logger->set_level(to_spd(threshold));
    logger->flush_on(spdlog::level::trace);
    std::lock_guard lock(g_mutex);
    g_sink_logger = std::move(logger);
}

bool Logger::enabled(Level level) const {
    auto logger = current();
    return logger && logger->should_log(to_spd(level));
}

void capture(std::vector<std::string>* lines) {
    std::lock_guard lock(g_mutex);
    g_capture = lines;
}

void Logger::write(Level level, std::string_view message) const {
    {
        std::lock_guard lock(g_mutex);
        if (g_capture != nullptr) {
            g_capture->push_back(std::string(level_name(level)) + " " + std::string(message));
        }
    }
    if (auto logger = current()) {
        logger->log(to_spd(level), "{}", message);
    }
}

void Logger::exception(std::string_view message, const std::exception& failure) const {
    exception(Level::error, message, failure);
}

void Logger::exception(Level level, std::string_view message, const std::exception& failure) const {
    std::string text(message);
    text += "\nTraceback: ";
    text += failure.what();
    write(level, text);
}

}  // namespace core::log
