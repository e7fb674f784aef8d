#pragma once
// Named loggers behind a small interface, so that only log.cpp pulls in spdlog.
//
// Levels are DEBUG, INFO, WARNING and ERROR. Until a sink is set up, records go nowhere.

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace core::log {

enum class Level { debug, info, warning, error };

// The command line's sink: standard error, "%H:%M:%S LEVEL   message" (level padded to 7).
void setup_stderr(Level threshold);

// Records also go, one line each as "LEVEL message", to `lines` (tests read what was logged).
// Passing nullptr stops it. REQUIRES: `lines` outlives the capture; read it only while no other
// thread logs.
void capture(std::vector<std::string>* lines);

class Logger {
public:
    explicit Logger(std::string name) : m_name(std::move(name)) {}

    void debug(std::string_view message) const { write(Level::debug, message); }
    void info(std::string_view message) const { write(Level::info, message); }
    void warning(std::string_view message) const { write(Level::warning, message); }
    void error(std::string_view message) const { write(Level::error, message); }
    // An error record followed by the failure's text as its trace line.
    void exception(std::string_view message, const std::exception& failure) const;
    // The same at another level (failures that are expected and only worth a debug line).
    void exception(Level level, std::string_view message, const std::exception& failure) const;

    void write(Level level, std::string_view message) const;
    bool enabled(Level level) const;

private:
    std::string m_name;
};

}  // namespace core::log
