#pragma once
// A player's machine for the tests that run the built program: a temporary home folder with the
// game's folder where Steam's compatibility layer puts it, the agent's configuration file, its
// database and its log, and the verbs a test needs around them: write the configuration, forge a
// game, run the program once, start it as a daemon, wait for its interface, talk to it, and read
// the log and the database back.
//
// Nothing is shared between two homes: every path is inside the home's own temporary folder and
// every port comes from test_support's allocator, so tests may run in several processes at once.
// Not thread-safe: one test drives its home from one thread.

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/backend_double.h"
#include "support/forge.h"
#include "support/process.h"
#include "support/raw_http.h"

namespace korvane_agent::state {
class Store;
}

namespace test_support {

// One value of the configuration file: a string (paths included), a number, a switch or a list of
// strings.
using ConfigValue = std::variant<bool, int, double, std::string, std::vector<std::string>>;
using ConfigEntries = std::vector<std::pair<std::string, ConfigValue>>;

// `entries` as TOML lines "key = value" in the order given, every string written as a basic
// string with its quotes, backslashes and control characters escaped.
std::string toml_text(const ConfigEntries& entries);

class AgentHome {
public:
    // Makes the folder and writes the default configuration (see write_config).
    AgentHome();
    // Kills a daemon that still runs.
    ~AgentHome();
    AgentHome(const AgentHome&) = delete;
    AgentHome& operator=(const AgentHome&) = delete;

    const std::filesystem::path& path() const { return m_dir.path(); }
    std::filesystem::path operator/(const std::string& name) const { return m_dir / name; }
    // The game's DAVAProject folder, where the agent's scan of a Linux home finds it.
    std::filesystem::path dava() const;
    std::filesystem::path db() const { return m_dir / "agent.db"; }
    std::filesystem::path config() const { return m_dir / "config.toml"; }
    std::filesystem::path log() const { return m_dir / "agent.log"; }

    // The first of ten consecutive loopback ports that were free when the home was made; the
    // default configuration gives it to the interface, which moves up the run when one is taken.
    int first_ui_port() const { return m_first_ui_port; }

    // Writes the configuration file: the database in the home, passes every 0.2 s and the
    // interface on first_ui_port(), then `entries`. An entry named like one of those defaults
    // takes its place.
    void write_config(const ConfigEntries& entries = {});

    // The environment of every run: HOME and XDG_DATA_HOME in the home, and an upload address that
    // refuses every connection (uploads fail at once and stay queued). `assignment` ("NAME=value")
    // is added for every later run, replacing a variable of the same name.
    void set_env(const std::string& assignment);
    // The run's environment, with `extra` replacing variables of the same name.
    std::vector<std::string> env(const std::vector<std::string>& extra = {}) const;
    // The upload address of the default environment.
    std::string refused_backend_url() const;

    // Forges a game folder in dava() with `replays` replays and `results` battle-results files;
    // `more` goes to the forger as it is ("--first-arena", "1000000001", ...).
    void game(int replays, int results, const std::vector<std::string>& more = {}) const;

    // Runs the program to its end with "--config config()" and then `args`.
    RunResult run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) const;

    // Starts the daemon in the background with "--config config()" and `args`, its output
    // appended to log(). Starting while one runs stops that one first (as stop_agent does).
    // `binary` replaces the built program when given.
    Process& start_agent(const std::vector<std::string>& args = {}, const std::vector<std::string>& extra_env = {},
                         const std::optional<std::filesystem::path>& binary = std::nullopt);
    // The running daemon, or nullptr.
    Process* agent() { return m_agent.get(); }
    // Sends `signal` to the daemon, waits for it to end and returns its exit status; -1 when none
    // runs.
    int stop_agent(int signal = SIGTERM);

    // Waits until the daemon started last logs its interface address and returns the port (also
    // kept for get and post), or 0 when it logs that the interface did not come up or nothing
    // comes within the wait.
    int wait_for_ui();
    int ui_port() const { return m_ui_port; }
    RawResponse get(const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) const;
    RawResponse post(const std::string& target, const std::optional<std::string>& body = std::string(),
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) const;

    // The whole log ("" before the first line) and how many times `needle` occurs in it.
    std::string log_text() const;
    std::size_t log_count(const std::string& needle) const;
    // Empties the log, for a test that looks at one run's lines only.
    void clear_log() const;

    // The first column of every row `query` selects from the database (see sql_column).
    std::vector<std::string> sql(const std::string& query) const;
    // Runs `statement` on the database through a connection of the test's own; throws when it fails.
    void execute(const std::string& statement) const;
    // The battles queued, 0 before the database exists.
    int battles() const;
    // A connection of the test's own to the database.
    std::unique_ptr<korvane_agent::state::Store> store() const;

private:
    TempDir m_dir;
    RefusingPort m_refusing;
    int m_first_ui_port = 0;
    std::vector<std::string> m_env;
    std::unique_ptr<Process> m_agent;
    std::uintmax_t m_log_mark = 0;  // the log's size when the daemon started last
    int m_ui_port = 0;
};

}  // namespace test_support
