/*
 * EnvOverride sets or removes one environment variable and restores its earlier state when
 * destroyed. ToolStandIns writes shell scripts into a temporary folder that its own EnvOverride
 * puts first on PATH. Each script appends one line per call to a shared log, which calls() and
 * calls_of() read back.
 */
#include "support/stand_ins.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/platform.h"

namespace test_support {

namespace fs = std::filesystem;

EnvOverride::EnvOverride(std::string name, const std::optional<std::string>& value)
    : m_name(std::move(name)), m_old(core::env(m_name.c_str())) {
    if (value) {
        ::setenv(m_name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(m_name.c_str());
    }
}

EnvOverride::~EnvOverride() {
    if (m_old) {
        ::setenv(m_name.c_str(), m_old->c_str(), 1);
    } else {
        ::unsetenv(m_name.c_str());
    }
}

ToolStandIns::ToolStandIns()
    : m_log(m_dir / "calls.log"),
      m_path("PATH", m_dir.path().string() + ":" + core::env("PATH").value_or("/usr/bin:/bin")) {}

ToolStandIns::~ToolStandIns() = default;

void ToolStandIns::define(const std::string& name, const std::string& body) {
    fs::path script = m_dir / name;
    // One line per call: the name and each argument, tab-separated; appended in one write.
    write_text(script, "#!/bin/sh\n"
                       "line=" + shell_quote(name) + "\n"
                       "for a in \"$@\"; do line=\"$line\t$a\"; done\n"
                       "printf '%s\\n' \"$line\" >> " + shell_quote(m_log.string()) + "\n" +
                       body + "\n");
    ::chmod(script.c_str(), 0755);
}

std::vector<std::vector<std::string>> ToolStandIns::calls() const {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(m_log);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> words;
        std::stringstream fields(line);
        std::string word;
        while (std::getline(fields, word, '\t')) {
            words.push_back(word);
        }
        calls.push_back(words);
    }
    return calls;
}

std::vector<std::vector<std::string>> ToolStandIns::calls_of(const std::string& name) const {
    std::vector<std::vector<std::string>> out;
    for (auto& call : calls()) {
        if (!call.empty() && call[0] == name) {
            // Drops the tool name, leaving only the arguments.
            out.emplace_back(call.begin() + 1, call.end());
        }
    }
    return out;
}

}  // namespace test_support
