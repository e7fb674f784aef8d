/*
 * Builds and drives a throwaway agent installation for end-to-end tests: it writes the
 * configuration as TOML, assembles each run's environment, forges a game folder, runs the agent
 * once or as a daemon, finds the interface port in the log, and reads the log and the database
 * back. The daemon's state lives in m_agent, m_log_mark and m_ui_port, which start_agent resets
 * together. Calls go in order: start_agent, then wait_for_ui, then get or post, since those use
 * port 0 until wait_for_ui has found one.
 */
#include "support/agent_home.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <regex>
#include <stdexcept>

#include "korvane_agent/state/store.h"
#include "support/eventually.h"

namespace test_support {

namespace fs = std::filesystem;

namespace {

std::string toml_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
                    out += escaped;
                } else {
                    out += c;  // UTF-8 goes as it is
                }
        }
    }
    return out + "\"";
}

// The alternatives are tried in variant order, so the final std::get can only meet the list of
// strings.
std::string toml_value(const ConfigValue& value) {
    if (const bool* flag = std::get_if<bool>(&value)) {
        return *flag ? "true" : "false";
    }
    if (const int* number = std::get_if<int>(&value)) {
        return std::to_string(*number);
    }
    if (const double* number = std::get_if<double>(&value)) {
        char text[32];
        // to_chars gives the shortest text that reads back to the same double: 0.2 gives "0.2" and
        // 2.0 gives "2".
        auto end = std::to_chars(text, text + sizeof text, *number).ptr;
        std::string out(text, end);
        // Without a point or an exponent TOML would read an integer.
        return out.find_first_of(".en") == std::string::npos ? out + ".0" : out;
    }
    if (const std::string* text = std::get_if<std::string>(&value)) {
        return toml_string(*text);
    }
    std::string out = "[";
    for (const std::string& item : std::get<std::vector<std::string>>(value)) {
        // out.size() > 1 is true once an item follows "[", so {"a", "b"} gives ["a", "b"].
        out += (out.size() > 1 ? ", " : "") + toml_string(item);
    }
    return out + "]";
}

// `assignments` with `assignment` in place of a variable of the same name, or added at the end.
void assign(std::vector<std::string>& assignments, const std::string& assignment) {
    // The name keeps its '=', so "HOME=x" replaces "HOME=..." but not "HOMEDIR=...". The replaced
    // variable moves to the end.
    std::string name = assignment.substr(0, assignment.find('=') + 1);
    std::erase_if(assignments, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    assignments.push_back(assignment);
}

}  // namespace

// Keys are written bare, without quotes or escapes; only values go through toml_value.
std::string toml_text(const ConfigEntries& entries) {
    std::string out;
    for (const auto& [key, value] : entries) {
        out += key + " = " + toml_value(value) + "\n";
    }
    return out;
}

// m_dir and m_refusing are declared before m_first_ui_port, so both exist when the port run is
// sought and when m_env is built in the body.
AgentHome::AgentHome() : m_first_ui_port(free_port_run(10)) {
    if (m_first_ui_port == 0) {
        throw std::runtime_error("no run of ten free loopback ports");
    }
    // With HOME set to the home folder, dava() lies where the agent's scan looks.
    m_env = {"HOME=" + path().string(), "XDG_DATA_HOME=" + (m_dir / "data").string(),
             "KORVANE_BACKEND_URL=" + refused_backend_url()};
    write_config();
}

// Members are destroyed in reverse order of declaration, so m_agent goes before m_refusing and
// m_dir.
AgentHome::~AgentHome() = default;

fs::path AgentHome::dava() const { return m_dir / ".local/share/Steam/steamapps/compatdata/444200/pfx/DAVAProject"; }

// Each call rewrites the whole file from the three defaults, so entries from an earlier call are
// dropped. A default keeps its position when replaced. When `entries` names a key twice, the later
// value wins.
void AgentHome::write_config(const ConfigEntries& entries) {
    ConfigEntries all = {{"state_db", db().string()}, {"poll_interval_s", 0.2}, {"ui_port", m_first_ui_port}};
    for (const auto& entry : entries) {
        auto same = std::find_if(all.begin(), all.end(), [&](const auto& e) { return e.first == entry.first; });
        if (same != all.end()) {
            same->second = entry.second;
        } else {
            all.push_back(entry);
        }
    }
    write_text(config(), toml_text(all));
}

// The change lasts for every later run; env() leaves m_env untouched.
void AgentHome::set_env(const std::string& assignment) { assign(m_env, assignment); }

std::vector<std::string> AgentHome::env(const std::vector<std::string>& extra) const {
    std::vector<std::string> out = m_env;
    for (const std::string& assignment : extra) {
        assign(out, assignment);
    }
    return out;
}

std::string AgentHome::refused_backend_url() const { return m_refusing.url("/api/wotb/battles"); }

void AgentHome::game(int replays, int results, const std::vector<std::string>& more) const {
    std::vector<std::string> args = {
        "game", "--out", dava().string(), "--replays", std::to_string(replays), "--results", std::to_string(results)};
    args.insert(args.end(), more.begin(), more.end());
    forge(args);
}

RunResult AgentHome::run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) const {
    std::vector<std::string> all = {"--config", config().string()};
    all.insert(all.end(), args.begin(), args.end());
    return run_agent(all, env(extra_env));
}

// Stopping first keeps at most one daemon per home.
Process& AgentHome::start_agent(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                                const std::optional<fs::path>& binary) {
    stop_agent();
    std::vector<std::string> argv = {binary.value_or(KORVANE_AGENT_BINARY).string(), "--config", config().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::error_code ec;
    // m_log_mark lets wait_for_ui skip lines from earlier daemons. On error file_size gives
    // (uintmax_t)-1, which wait_for_ui treats like an emptied log and reads in full.
    m_log_mark = fs::exists(log()) ? fs::file_size(log(), ec) : 0;
    // Cleared so get and post do not reach the previous daemon's port.
    m_ui_port = 0;
    m_agent = std::make_unique<Process>(argv, env(extra_env), log().string());
    return *m_agent;
}

int AgentHome::stop_agent(int signal) {
    if (!m_agent) {
        return -1;
    }
    m_agent->signal(signal);
    int status = m_agent->wait();
    // Resetting makes agent() return nullptr and lets the next stop_agent return -1.
    m_agent.reset();
    return status;
}

int AgentHome::wait_for_ui() {
    // Static, so the pattern is compiled once for every call.
    static const std::regex address(R"(UI: http://127\.0\.0\.1:(\d+)/)");
    m_ui_port = 0;
    eventually([&] {
        std::string text = log_text();
        // Only what the daemon started last wrote (all of it when the log was emptied since).
        text = m_log_mark <= text.size() ? text.substr(m_log_mark) : text;
        std::smatch match;
        if (std::regex_search(text, match, address)) {
            m_ui_port = std::stoi(match[1]);
            return true;
        }
        // The failure line ends the wait at once, with m_ui_port still 0.
        return text.find("UI не поднялся") != std::string::npos;
    });
    return m_ui_port;
}

RawResponse AgentHome::get(const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& headers) const {
    return http(m_ui_port, "GET", target, headers);
}

RawResponse AgentHome::post(const std::string& target, const std::optional<std::string>& body,
                            const std::vector<std::pair<std::string, std::string>>& headers) const {
    return http(m_ui_port, "POST", target, headers, body);
}

std::string AgentHome::log_text() const { return fs::exists(log()) ? read_text(log()) : ""; }

std::size_t AgentHome::log_count(const std::string& needle) const {
    std::string text = log_text();
    std::size_t count = 0;
    // Searching again from at + 1 counts overlapping matches: "aa" occurs twice in "aaa".
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// m_log_mark may now lie past the end, which wait_for_ui handles by reading the whole log.
void AgentHome::clear_log() const { write_text(log(), ""); }

std::vector<std::string> AgentHome::sql(const std::string& query) const { return sql_column(db(), query); }

void AgentHome::execute(const std::string& statement) const { sql_exec(db(), statement); }

int AgentHome::battles() const {
    // An agent starting up makes the file a moment before its tables: no table yet is no battle yet.
    if (!fs::exists(db()) ||
        sql("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'battles'")[0] == "0") {
        return 0;
    }
    return std::stoi(sql("SELECT count(*) FROM battles")[0]);
}

std::unique_ptr<korvane_agent::state::Store> AgentHome::store() const {
    return std::make_unique<korvane_agent::state::Store>(db());
}

}  // namespace test_support
