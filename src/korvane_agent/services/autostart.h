#pragma once
// Start-on-play: the trigger that starts the packaged application in the background by itself.
//
// On macOS a per-user launchd login agent watches the game's replay and battle_results folders and
// starts the application with "--background" when the game writes a file there. On Windows a value
// in the current user's Run key starts it with "--background" at every login. Other systems have no
// autostart. The trigger's state lives only in the system (the property-list file, the registry
// value): nothing here caches it.
//
// Everything that branches on the system takes an Environment, whose platform word, folders and
// Run key are values, so the macOS and Windows branches run in tests on any system.
//
// Thread safety: the functions share no state of their own; they may run on any thread. The
// process-wide packaged-executable record is guarded by a mutex.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/host.h"
#include "core/json.h"
#include "korvane_agent/services/agent/config.h"

namespace korvane_agent::paths {
class Discovery;
}

namespace korvane_agent::autostart {

namespace fs = std::filesystem;

inline constexpr const char* LABEL = "quenvale.watch";
inline constexpr const char* PLIST_NAME = "quenvale.watch.plist";
inline constexpr const char* RUN_KEY_PATH = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* RUN_VALUE_NAME = "Tarvelle";
// Alternatives of an extended regular expression matched against whole command lines.
inline constexpr const char* GAME_PROCESS_PATTERN = "World of Tanks Blitz|net.wargaming.wotblitz|Tanks Blitz.app";
inline constexpr std::chrono::seconds LAUNCHCTL_LIMIT{10};
inline constexpr std::chrono::seconds PROCESS_CHECK_LIMIT{5};

// The registry cannot be written or read (the message carries the system's reason).
class RegistryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The current user's Run key: string values by name.
class RunKey {
public:
    virtual ~RunKey() = default;
    virtual std::optional<std::string> get(const std::string& name) = 0;  // nothing when missing; throws RegistryError
    virtual void set(const std::string& name, const std::string& data) = 0;  // throws RegistryError
    virtual bool remove(const std::string& name) = 0;  // false when it was missing; throws RegistryError
};

// A Run key in memory: on systems without a registry, and in tests, which can make it fail.
class MemoryRunKey : public RunKey {
public:
    std::optional<std::string> get(const std::string& name) override;
    void set(const std::string& name, const std::string& data) override;
    bool remove(const std::string& name) override;

    bool fail_reads = false;    // get throws RegistryError
    bool fail_writes = false;   // set and remove throw RegistryError
    std::map<std::string, std::string> values;
    mutable std::mutex mutex;  // guards the two members above against concurrent requests
};

// This system's Run key: the registry's HKEY_CURRENT_USER\...\Run on Windows (autostart_win.cpp);
// elsewhere a process-wide MemoryRunKey.
RunKey& system_run_key();

// What the module reads from the system, as values.
struct Environment {
    std::string platform;                    // the platform word
    std::optional<fs::path> app_executable;  // the packaged application's executable, if this is one
    bool msix = false;                       // running from a Microsoft Store package
    fs::path launch_agent_dir;               // where the login agent's property list goes
    fs::path self_executable;                // the running program's own file
    RunKey* run_key = nullptr;               // REQUIRES: not null when the platform is Windows
    paths::Discovery* discovery = nullptr;   // folder discovery for the watch folders; null: the process's

    // The machine `host` describes, with this process's packaged-executable record and Run key.
    static Environment current(const core::Host& host);
};

// Records that this process is the packaged application, whose executable autostart starts; the
// launcher calls it first thing. Nothing (the default) means the command line, where autostart is
// unsupported.
void set_app_executable(const std::optional<fs::path>& executable);
std::optional<fs::path> app_executable();


// KORVANE_LAUNCHAGENT_DIR of the host's environment when set and not empty, else
// ~/Library/LaunchAgents of its home.
fs::path launch_agent_dir(const core::Host& host);
fs::path plist_path(const Environment& env);

bool supported(const Environment& env);
std::string mechanism(const Environment& env);  // "launchd-watchpaths", "registry-run" or "none"
bool is_enabled(const Environment& env);

// The replay folders, then the battle_results folders, of the configuration (configured, else
// discovered), keeping only existing folders, each once.
std::vector<std::string> watch_paths(const agent::Config& config, const Environment& env);

// {"supported", "enabled", "platform", "mechanism", "watch_paths"}.
core::Json status(const agent::Config& config, const Environment& env);
// {"ok": true, ...status} or {"ok": false, "error": "unsupported" | "no_game_dirs" |
// "registry_write_failed"}.
core::Json enable(const agent::Config& config, const Environment& env);
// Always {"ok": true, ...status}; problems are logged at DEBUG.
core::Json disable(const agent::Config& config, const Environment& env);

// The login agent's property list (Apple's XML format, keys sorted) for `executable`, else
// app_executable, else the running program. Writes nothing. Throws std::invalid_argument for a
// path holding a control character, which XML 1.0 cannot carry.
std::string build_plist(const agent::Config& config, const Environment& env,
                        const std::optional<fs::path>& executable = std::nullopt);

// The Run value's data: the executable in double quotes, then " --background".
std::string run_value(const fs::path& executable);

// True when a game process is found: `tasklist` on Windows, `pgrep` elsewhere, run through the
// host's runner on the host's platform word. False when the check cannot be made.
bool is_game_running(const core::Host& host);

}  // namespace korvane_agent::autostart
