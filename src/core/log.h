#pragma once
// Named loggers behind a small interface, so that only log.cpp pulls in spdlog.
//
// Levels are DEBUG, INFO, WARNING and ERROR. Until a sink is set up, records go nowhere.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace core::log {

enum class Level { debug, info, warning, error };

// The command line's sink: standard error, "%H:%M:%S LEVEL   message" (level padded to 7).
// Replaces the sink set up before.
void setup_stderr(Level threshold);

// The desktop application's sink, in place of the one set up before: the file at `path`, one line
// per record, "YYYY-MM-DD HH:MM:SS,mmm LEVEL   logger-name message" in local time (level padded to
// 7), the message's bytes as given (UTF-8). A record that would take the file past
// LOG_FILE_MAX_BYTES first rotates it: "<name>.2" becomes "<name>.3" (the old "<name>.3" is
// dropped), "<name>.1" becomes "<name>.2", the file becomes "<name>.1", and a new file starts.
// Every record is flushed as it is written, so the file says everything up to a crash. Throws
// std::system_error when the file cannot be opened; later write failures are dropped silently.
void setup_file(const std::filesystem::path& path, Level threshold);
inline constexpr std::uintmax_t LOG_FILE_MAX_BYTES = 1000000;
inline constexpr int LOG_FILE_COPIES = 3;

// Removes the sink (closing its file): records go nowhere again, as before any set-up.
void close_sink();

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
