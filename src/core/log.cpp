/*
 * Sends every Logger's records to one shared sink, which setup_stderr or setup_file installs and
 * close_sink removes, and can also copy each record into a vector a test supplies. install swaps
 * the sink under g_mutex and sets the sink itself to take every level, so g_threshold is the only
 * level filter. Logger::write appends to the capture list whatever the threshold or sink, then
 * copies the sink pointer under the lock and logs after releasing it, so a concurrent set-up or
 * close cannot destroy the sink during a call. RotatingFile keeps a running byte count of its file
 * to decide when to rotate.
 */
#include "core/log.h"

#include <atomic>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <typeinfo>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace core::log {

namespace {

// spdlog names levels in lower case; our lines carry the upper-case names padded to 7.
class LevelName final : public spdlog::custom_flag_formatter {
public:
    // trace and debug both print as DEBUG; critical, off and anything else fall to ERROR. Every
    // name is seven characters, so the messages after it line up.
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
    // The flag keeps no state, so a fresh instance is a full copy.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

// The return after the switch covers a Level value outside the four enumerators.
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
// The one sink every named logger writes to, and the lowest level it takes. Each record is handed
// to the sink with the name of the Logger that wrote it, so the file's lines can say who wrote them.
std::shared_ptr<spdlog::sinks::sink> g_sink;  // guarded by g_mutex
// Atomic rather than under g_mutex, so enabled() and write() can test the level without locking.
std::atomic<int> g_threshold{static_cast<int>(spdlog::level::info)};

// Points at the caller's vector; only the caller of capture owns it.
std::vector<std::string>* g_capture = nullptr;  // guarded by g_mutex

// spdlog's own rotating sink names its copies "agent.1.log"; ours are "agent.log.1", which is what
// players and support look for. Rotation happens before a record that would take the file past the
// limit, never in the middle of one, and never leaves an empty copy behind.
class RotatingFile final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Counting starts from the size already on disk, so an appended file rotates at the same limit
    // after a restart; an unreadable size counts as 0.
    RotatingFile(std::filesystem::path path, std::uintmax_t max_bytes, int copies)
        : m_path(std::move(path)), m_max_bytes(max_bytes), m_copies(copies) {
        open();
        std::error_code ec;
        std::uintmax_t size = std::filesystem::file_size(m_path, ec);
        m_size = ec ? 0 : size;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        // The m_size > 0 test keeps an empty file from rotating, so one record larger than the
        // limit is written whole. Example: limit 1000000, 999900 bytes written, a 200-byte record
        // gives 1000100, so the file rotates first and the new one holds 200 bytes.
        if (m_size > 0 && m_size + formatted.size() > m_max_bytes) {
            rotate();
        }
        m_file.write(formatted.data(), static_cast<std::streamsize>(formatted.size()));
        m_file.flush();
        m_size += formatted.size();
    }
    void flush_() override { m_file.flush(); }

private:
    // path += appends to the whole name, so "agent.log" with index 2 gives "agent.log.2".
    std::filesystem::path copy(int index) const {
        std::filesystem::path name = m_path;
        name += "." + std::to_string(index);
        return name;
    }

    void open() {
        m_file.open(m_path, std::ios::binary | std::ios::app);
        if (!m_file) {
            throw std::system_error(errno, std::generic_category(), "cannot open log file " + m_path.string());
        }
    }

    // The oldest copy goes first and the renames run from the highest index down, so no rename
    // lands on a copy not yet moved: with 3 copies, drop .3, .2 to .3, .1 to .2, the file to .1.
    // Errors are ignored so a missing copy does not stop rotation.
    void rotate() {
        m_file.close();
        std::error_code ignored;
        std::filesystem::remove(copy(m_copies), ignored);
        for (int index = m_copies - 1; index >= 1; --index) {
            std::filesystem::rename(copy(index), copy(index + 1), ignored);
        }
        std::filesystem::rename(m_path, copy(1), ignored);
        m_file.clear();
        // trunc starts the new file empty; if the rename of the live file failed, its contents are
        // discarded here.
        m_file.open(m_path, std::ios::binary | std::ios::trunc);
        m_size = 0;
    }

    const std::filesystem::path m_path;
    const std::uintmax_t m_max_bytes;
    const int m_copies;
    std::ofstream m_file;
    std::uintmax_t m_size = 0;
};

// The threshold is stored before the sink is swapped in.
void install(std::shared_ptr<spdlog::sinks::sink> sink, Level threshold) {
    sink->set_level(spdlog::level::trace);
    g_threshold.store(static_cast<int>(to_spd(threshold)));
    std::lock_guard lock(g_mutex);
    g_sink = std::move(sink);
}

// Registers LevelName as the '*' flag, which both patterns use for the padded level.
std::unique_ptr<spdlog::pattern_formatter> formatter(const std::string& pattern) {
    auto made = std::make_unique<spdlog::pattern_formatter>();
    made->add_flag<LevelName>('*').set_pattern(pattern);
    return made;
}

// The unpadded names used for captured lines.
const char* level_name(Level level) {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warning: return "WARNING";
        case Level::error: return "ERROR";
    }
    return "INFO";
}

// Returns a copy of the pointer, which keeps the sink alive while it is used after the lock is
// released.
std::shared_ptr<spdlog::sinks::sink> current() {
    std::lock_guard lock(g_mutex);
    return g_sink;
}

}  // namespace

void setup_stderr(Level threshold) {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_formatter(formatter("%H:%M:%S %* %v"));
    install(std::move(sink), threshold);
}

void setup_file(const std::filesystem::path& path, Level threshold) {
    auto sink = std::make_shared<RotatingFile>(path, LOG_FILE_MAX_BYTES, LOG_FILE_COPIES);
    sink->set_formatter(formatter("%Y-%m-%d %H:%M:%S,%e %* %n %v"));
    install(std::move(sink), threshold);
}

void close_sink() {
    std::lock_guard lock(g_mutex);
    g_sink.reset();
}

// Answers false with no sink installed, even though write would still capture the record.
bool Logger::enabled(Level level) const { return current() && static_cast<int>(to_spd(level)) >= g_threshold.load(); }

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
    // The sink's own mutex serialises its writes; g_mutex is not held here.
    if (auto sink = current(); sink && static_cast<int>(to_spd(level)) >= g_threshold.load()) {
        spdlog::details::log_msg record(spdlog::string_view_t(m_name.data(), m_name.size()), to_spd(level),
                                        spdlog::string_view_t(message.data(), message.size()));
        sink->log(record);
    }
}

void Logger::exception(std::string_view message, const std::exception& failure) const {
    exception(Level::error, message, failure);
}

// The record spans two lines: the message, then "Traceback: " and the failure's what() text.
void Logger::exception(Level level, std::string_view message, const std::exception& failure) const {
    std::string text(message);
    text += "\nTraceback: ";
    text += failure.what();
    write(level, text);
}

}  // namespace core::log
