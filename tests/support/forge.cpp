/*
 * Builds the test helpers on a shell runner: run_shell wraps a command so its output and error
 * land in numbered files in a process-wide scratch folder, and run_forge and run_agent assemble
 * quoted command lines for it. forge sends `game` requests through a per-process cache that forges
 * each distinct argument set once and then copies it. fixtures and parse_cases build their files
 * on first call and return the same results afterwards. The SQLite helpers open a connection per
 * call and close it before returning or throwing.
 */
#include "support/forge.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace test_support {

namespace fs = std::filesystem;

// mkdtemp rewrites the trailing XXXXXX in place, so the buffer must be writable (pattern.data())
// and afterwards holds the created folder's name.
TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "korvane-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

// The error_code overload keeps a failed removal from throwing out of a destructor.
TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

// The previous folder is captured in the initializer list before the switch; if switching throws,
// the object never exists and its destructor does not run.
ScopedWorkingDir::ScopedWorkingDir(const fs::path& folder) : m_previous(fs::current_path()) {
    fs::current_path(folder);
}

ScopedWorkingDir::~ScopedWorkingDir() {
    std::error_code ec;
    fs::current_path(m_previous, ec);
}

// Inside single quotes /bin/sh takes every character literally, so only an embedded quote needs
// work: it closes, adds an escaped quote and reopens, e.g. it's becomes 'it'\''s'.
std::string shell_quote(const std::string& arg) {
    std::string out = "'";
    for (char c : arg) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

namespace {

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace

// scratch and counter are function statics, so successive calls write out0/err0, then out1/err1,
// and the files stay until the process ends. The parentheses make both redirections apply to the
// whole command line, even a compound one.
RunResult run_shell(const std::string& command) {
    static TempDir scratch;
    static int counter = 0;
    fs::path out = scratch / ("out" + std::to_string(counter));
    fs::path err = scratch / ("err" + std::to_string(counter++));
    std::string line = "(" + command + ") >" + shell_quote(out.string()) + " 2>" + shell_quote(err.string());
    int raw = std::system(line.c_str());
    RunResult result;
    // A command ended by a signal reports -1 rather than a shell exit status.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = slurp(out);
    result.err = slurp(err);
    return result;
}

namespace {

// Every word is quoted, so paths with spaces stay one argument; a failure's message carries the
// status, the full command and forge.py's standard error.
void run_forge(const std::vector<std::string>& args) {
    std::string command = shell_quote(KORVANE_PYTHON) + " " +
                          shell_quote(std::string(KORVANE_SOURCE_DIR) + "/tools/forge/forge.py");
    for (const std::string& arg : args) {
        command += " " + shell_quote(arg);
    }
    RunResult result = run_shell(command);
    if (result.status != 0) {
        throw std::runtime_error("forge failed (" + std::to_string(result.status) + "): " + command + "\n" + result.err);
    }
}

// forge.py's default for `game --age`: how long ago the game's files were written.
constexpr double kDefaultGameAge = 600.0;

// A game folder depends on nothing but its arguments, so each distinct one is forged once per
// test process and copied after. The copy's files get the age the arguments ask for, counted from
// the copy, as a fresh forge would give them.
void forge_game(const std::vector<std::string>& args) {
    // made maps an argument key to the cache folder its first forge wrote, numbered by the map's
    // size (0, 1, ...); mutex guards both.
    static std::mutex mutex;
    static TempDir cache;
    static std::map<std::vector<std::string>, fs::path> made;

    fs::path out;
    double age = kDefaultGameAge;
    std::vector<std::string> key;
    // --out and --age and their values are left out of the key because the cached content does not
    // depend on them: `game X --out A --age 60` and `game X --out B` share the key {game, X}. A
    // trailing --out with no value stays in the key.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--out" && i + 1 < args.size()) {
            out = args[++i];
        } else if (args[i] == "--age" && i + 1 < args.size()) {
            age = std::stod(args[++i]);
        } else {
            key.push_back(args[i]);
        }
    }
    // With no folder to copy into, the original arguments go straight to forge.py, and its failure
    // throws.
    if (out.empty()) {
        run_forge(args);  // let forge.py refuse it
        return;
    }

    // The lock is held across forging and copying, so two threads asking for the same key forge it
    // only once.
    std::lock_guard lock(mutex);
    auto found = made.find(key);
    if (found == made.end()) {
        fs::path folder = cache / std::to_string(made.size());
        std::vector<std::string> forged = key;
        // The cached forge runs without --age; the copy's times are reset below in any case.
        forged.insert(forged.end(), {"--out", folder.string()});
        run_forge(forged);
        found = made.emplace(key, folder).first;
    }
    fs::create_directories(out);
    fs::copy(found->second, out, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // The write time is now minus `age` seconds, e.g. 600 gives ten minutes before this copy,
    // converted to the file clock's duration.
    auto written = fs::file_time_type::clock::now() -
                   std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::duration<double>(age));
    // Walking the cached folder rather than `out` touches only the files that came from the cache;
    // other files already in `out` keep their times.
    for (const auto& entry : fs::recursive_directory_iterator(found->second)) {
        if (entry.is_regular_file()) {
            fs::last_write_time(out / fs::relative(entry.path(), found->second), written);
        }
    }
}

}  // namespace

// Only a first argument of "game" goes through the cache; anything else runs forge.py on every
// call.
void forge(const std::vector<std::string>& args) {
    if (!args.empty() && args.front() == "game") {
        forge_game(args);
    } else {
        run_forge(args);
    }
}

// made is set only after forge returns, so a throw leaves it false and the next call forges again.
const fs::path& fixtures() {
    static TempDir dir;
    static bool made = false;
    if (!made) {
        forge({"fixtures", "--out", dir.path().string()});
        made = true;
    }
    return dir.path();
}

const std::vector<ParseCase>& parse_cases() {
    // The lambda runs once under static initialization; if it throws, `cases` stays uninitialized
    // and the next call runs it again.
    static const std::vector<ParseCase> cases = [] {
        const fs::path data = fs::path(KORVANE_SOURCE_DIR) / "tests" / "data" / "parse";
        static TempDir dir;
        // args is taken by value, so appending --out changes only this copy; the returned path is
        // where forge.py wrote the file.
        auto forged = [&](const std::string& name, std::vector<std::string> args) {
            fs::path out = dir / name;
            args.insert(args.end(), {"--out", out.string()});
            forge(args);
            return out;
        };
        std::vector<fs::path> files;
        for (const char* name : {"12345678901234567_full.dat", "battle.wotbreplay", "battle_nometa.tbreplay",
                                 "empty_message_full.dat", "sim_clutch.wotbreplay"}) {
            files.push_back(fixtures() / name);
        }
        const std::string odd = (data / "odd_values.battle.json").string();
        files.push_back(forged("odd_values_full.dat", {"results", "--battle", odd}));
        files.push_back(
            forged("odd_meta.tbreplay", {"replay", "--battle", odd, "--meta", (data / "odd_meta.meta.json").string()}));
        const std::string lone = (data / "no_author_row.battle.json").string();
        files.push_back(forged("no_author_row.wotbreplay",
                               {"replay", "--battle", lone, "--meta", (data / "no_author_row.meta.json").string()}));
        std::vector<ParseCase> out;
        for (const fs::path& file : files) {
            // Each record is named after the file plus .expected.json in tests/data/parse, e.g.
            // battle.wotbreplay pairs with battle.wotbreplay.expected.json.
            out.push_back({file, data / (file.filename().string() + ".expected.json")});
        }
        return out;
    }();
    return cases;
}

void write_text(const fs::path& path, const std::string& text) {
    // A bare file name has no parent, so no folder is created and the file goes into the working
    // folder.
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string read_text(const fs::path& path) { return slurp(path); }

std::vector<std::string> sql_column(const fs::path& db, const std::string& sql) {
    sqlite3* connection = nullptr;
    std::vector<std::string> out;
    // sqlite3_open_v2 can hand back a handle even when it fails, so it is closed before throwing.
    if (sqlite3_open_v2(db.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(connection);
        throw std::runtime_error("cannot open " + db.string());
    }
    // Waits up to 5000 ms for another connection's lock instead of failing at once with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(connection, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(connection, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        std::string error = sqlite3_errmsg(connection);
        sqlite3_close(connection);
        throw std::runtime_error(error);
    }
    // Any step result other than a row, whether done or an error, ends the list.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        // SQL NULL comes back as a null pointer and is recorded as the text "NULL", so it reads
        // the same as a stored 'NULL' string.
        out.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
    }
    sqlite3_finalize(stmt);
    sqlite3_close(connection);
    return out;
}

void sql_exec(const fs::path& db, const std::string& statement) {
    sqlite3* connection = nullptr;
    std::string error;
    if (sqlite3_open_v2(db.c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        error = "cannot open " + db.string();
    } else {
        sqlite3_busy_timeout(connection, 5000);
        char* message = nullptr;
        // The message is allocated by SQLite and must go through sqlite3_free; the error is kept
        // so the connection is closed on every path before throwing.
        if (sqlite3_exec(connection, statement.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            error = message != nullptr ? message : "failed";
            sqlite3_free(message);
        }
    }
    sqlite3_close(connection);
    if (!error.empty()) {
        throw std::runtime_error(statement + ": " + error);
    }
}

RunResult run_agent(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    // Assignments go to env(1) ahead of the binary, e.g. {"A=1"} gives env 'A=1' 'BINARY' ARGS...;
    // with none, the binary is run directly.
    std::string command = env.empty() ? "" : "env ";
    for (const std::string& assignment : env) {
        command += shell_quote(assignment) + " ";
    }
    command += shell_quote(KORVANE_AGENT_BINARY);
    for (const std::string& arg : args) {
        command += " " + shell_quote(arg);
    }
    return run_shell(command);
}

}  // namespace test_support
