#pragma once
// The agent's configuration record, its loader and the per-user data folder.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/host.h"

namespace korvane_agent::agent {

// A configuration file that cannot be used; the command line ends with its message and status 1.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The built-in backend address; a setting (`backend_url`, KORVANE_BACKEND_URL) replaces it.
inline constexpr const char* DEFAULT_BACKEND_URL = "https://api.korvane.app/api/wotb/battles";

struct Config {
    std::string backend_url;
    std::string api_token;
    double poll_interval_s = 10.0;
    double settle_s = 3.0;
    bool send_raw = true;
    bool notify_session = true;
    bool telemetry = true;
    std::string ui_lang;
    std::string server;
    int64_t ui_port = 8420;
    bool open_browser = true;
    // Folders as stored texts (core::stored_path_text): a name that is not UTF-8 is kept escaped.
    std::vector<std::string> replay_dirs;
    std::vector<std::string> results_dirs;
    // The path's text (core::path_text).
    std::string state_db;
    // Keep a copy of every replay the scan queues a battle from, in the archive beside the store,
    // and how many mebibytes of copies older than a day may stay there.
    bool archive_replays = true;
    int64_t archive_max_mb = 2048;

    // Defaults (with KORVANE_BACKEND_URL, KORVANE_BACKEND_TOKEN and KORVANE_SERVER as the process
    // had them at start), then the top-level keys of the TOML file at `path` named like a field.
    // A missing file keeps the defaults; a file that is not valid TOML, or a value of the wrong
    // type, throws ConfigError. An empty `state_db` becomes "agent.db" in `state_dir`, by default
    // the data folder of this process (default_state_dir()).
    static Config load(const std::optional<std::filesystem::path>& path,
                       const std::optional<std::filesystem::path>& state_dir = std::nullopt);
};

// The one configuration record of a run, shared by the scan loop and the interface's request
// threads. Every change replaces whole field values under the mutex, and readers take a copy, so
// no reader ever sees a half-written value. Never hold it across disk or network waits: take a
// copy, do the slow work, then update.
class SharedConfig {
public:
    explicit SharedConfig(Config initial) : m_config(std::move(initial)) {}

    Config get() const {
        std::lock_guard lock(m_mutex);
        return m_config;
    }

    template <typename Change>
    void update(Change&& change) {
        std::lock_guard lock(m_mutex);
        change(m_config);
    }

private:
    mutable std::mutex m_mutex;
    Config m_config;  // guarded by m_mutex
};

// The data folder "KorvaneAgent": under APPDATA (or AppData/Roaming) on Windows, under
// Library/Application Support on macOS, under XDG_DATA_HOME (or .local/share) elsewhere. It only
// computes the path; whoever writes there creates it.
std::filesystem::path default_state_dir();
// The same for the machine `host` describes (its platform word, home and environment).
std::filesystem::path default_state_dir(const core::Host& host);
std::filesystem::path default_state_dir(const std::string& platform_word, const std::filesystem::path& home,
                                        const std::optional<std::string>& appdata,
                                        const std::optional<std::string>& xdg_data_home);

}  // namespace korvane_agent::agent
