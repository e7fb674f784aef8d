#pragma once
// Test fixtures made by the fixture generator (tools/forge), which writes battle-results
// messages, pickle streams and replay containers with independent encoders (CPython's pickle and
// zipfile, the protobuf library), and a way to run the built program.

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// A fresh temporary folder, removed when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// Makes `folder` the working folder while it lives, for code that keeps files there until it is
// told otherwise; the previous one comes back after.
class ScopedWorkingDir {
public:
    explicit ScopedWorkingDir(const std::filesystem::path& folder);
    ~ScopedWorkingDir();
    ScopedWorkingDir(const ScopedWorkingDir&) = delete;
    ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

private:
    std::filesystem::path m_previous;
};

// Runs `tools/forge/forge.py ARGS...` under Debian's python3 (the one with the protobuf bindings,
// found when the build is configured); fails the test (throws) when it does not exit 0.
// `game` folders are forged once per distinct set of arguments in a process and copied after,
// with the files' modification times set as `--age` asks, from the moment of the copy.
// Thread-safe.
void forge(const std::vector<std::string>& args);

// The folder written once per test run by `forge.py fixtures`.
const std::filesystem::path& fixtures();

// A battle file and the text `--parse` printed for it when the case was recorded
// (tests/data/parse/NAME.expected.json). The record's text must not change: uploads, the store and
// people diffing the output read it.
struct ParseCase {
    std::filesystem::path file;
    std::filesystem::path expected;
};

// The fixtures' full, minimal and simulated battles (a results file, a replay with meta, a Lesta
// replay without it), and files forged once per process from the inputs kept in tests/data/parse:
// odd values in every field, a Lesta replay with odd meta values, an author missing from the
// roster. Thread-safe.
const std::vector<ParseCase>& parse_cases();

// Writes `text` to `path` (creating folders).
void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the built korvane-agent with `args` and optional extra environment ("NAME=value").
RunResult run_agent(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// The first column of every row `sql` selects from the SQLite file `db` (NULL as "NULL"),
// read through a connection of its own.
std::vector<std::string> sql_column(const std::filesystem::path& db, const std::string& sql);

// Runs `statement` on the SQLite file `db` through a connection of its own; throws when it fails.
void sql_exec(const std::filesystem::path& db, const std::string& statement);

// `arg` as one word of a /bin/sh command line.
std::string shell_quote(const std::string& arg);

// Runs a command line through /bin/sh and returns its status and output.
RunResult run_shell(const std::string& command);

}  // namespace test_support
