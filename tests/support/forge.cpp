#include "support/forge.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "korvane-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

ScopedWorkingDir::ScopedWorkingDir(const fs::path& folder) : m_previous(fs::current_path()) {
    fs::current_path(folder);
}

ScopedWorkingDir::~ScopedWorkingDir() {
    std::error_code ec;
    fs::current_path(m_previous, ec);
}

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

RunResult run_shell(const std::string& command) {
    static TempDir scratch;
    static int counter = 0;
    fs::path out = scratch / ("out" + std::to_string(counter));
    fs::path err = scratch / ("err" + std::to_string(counter++));
    std::string line = "(" + command + ") >" + shell_quote(out.string()) + " 2>" + shell_quote(err.string());
    int raw = std::system(line.c_str());
    RunResult result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = slurp(out);
    result.err = slurp(err);
    return result;
}

void forge(const std::vector<std::string>& args) {
    std::string command = "python3 " + shell_quote(std::string(KORVANE_SOURCE_DIR) + "/tools/forge/forge.py");
    for (const std::string& arg : args) {
        command += " " + shell_quote(arg);
    }
    RunResult result = run_shell(command);
    if (result.status != 0) {
        throw std::runtime_error("forge failed (" + std::to_string(result.status) + "): " + command + "\n" + result.err);
    }
}

const fs::path& fixtures() {
    static TempDir dir;
    static bool made = false;
    if (!made) {
        forge({"fixtures", "--out", dir.path().string()});
        made = true;
    }
    return dir.path();
}

void write_text(const fs::path& path, const std::string& text) {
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
    if (sqlite3_open_v2(db.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(connection);
        throw std::runtime_error("cannot open " + db.string());
    }
    sqlite3_busy_timeout(connection, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(connection, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        std::string error = sqlite3_errmsg(connection);
        sqlite3_close(connection);
        throw std::runtime_error(error);
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        out.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
    }
    sqlite3_finalize(stmt);
    sqlite3_close(connection);
    return out;
}

RunResult run_agent(const std::vector<std::string>& args, const std::vector<std::string>& env) {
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
