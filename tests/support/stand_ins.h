#pragma once
// Stand-ins for the system tools a test must not run for real (hdiutil, spctl, codesign, open,
// xdg-open, explorer): small shell scripts put first on PATH that log every call and then do what
// the test scripted (print, fail, hang). And an environment variable set for one test's span.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/forge.h"

namespace test_support {

// Sets (or, with nothing, removes) an environment variable; the old state comes back at the end.
class EnvOverride {
public:
    EnvOverride(std::string name, const std::optional<std::string>& value);
    ~EnvOverride();
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

class ToolStandIns {
public:
    ToolStandIns();  // an empty folder, put first on PATH until the object goes
    ~ToolStandIns();
    ToolStandIns(const ToolStandIns&) = delete;
    ToolStandIns& operator=(const ToolStandIns&) = delete;

    // Defines the tool `name`: a /bin/sh script that logs its call and then runs `body` (its
    // arguments are "$@"; "exit 3", "sleep 30", "echo accepted >&2" …). Redefining replaces it.
    void define(const std::string& name, const std::string& body);
    // Every logged call in order: the tool's name followed by its arguments.
    std::vector<std::vector<std::string>> calls() const;
    // The calls of one tool, arguments only.
    std::vector<std::vector<std::string>> calls_of(const std::string& name) const;
    const std::filesystem::path& dir() const { return m_dir.path(); }

private:
    TempDir m_dir;
    std::filesystem::path m_log;
    EnvOverride m_path;
};

}  // namespace test_support
