/*
 * Builds environment snapshots and the Host. Host::with fills in the platform word, the executable
 * and the environment. opener, open and home answer from those members rather than from the
 * process.
 */
#include "core/host.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>

#include <cwchar>

#include "core/platform.h"
#else
extern char** environ;
#endif

namespace core {

Environment Environment::of_process() {
    Environment snapshot;
    std::map<std::string, std::string>& values = snapshot.m_values;
    auto add = [&values](const std::string& text) {
        // Searching from index 1 keeps a leading '=' in the name. "PATH=/bin" gives PATH and /bin;
        // an entry with no '=' is skipped.
        std::size_t eq = text.find('=', text.empty() ? 0 : 1);  // Windows keeps "=C:=..." entries
        if (eq != std::string::npos) {
            // emplace keeps the first value when a name repeats.
            values.emplace(text.substr(0, eq), text.substr(eq + 1));
        }
    };
#ifdef _WIN32
    // The wide block, as UTF-8: the ANSI one loses every character its code page lacks (a
    // Cyrillic user name in USERPROFILE on a Western system).
    if (wchar_t* block = GetEnvironmentStringsW(); block != nullptr) {
        // The block is a run of NUL-terminated strings that ends with an empty one, so each step
        // moves past one terminator.
        for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            add(narrow(entry));
        }
        FreeEnvironmentStringsW(block);
    }
#else
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        add(*entry);
    }
#endif
    return snapshot;
}

std::optional<std::string> Environment::get(const std::string& name) const {
    auto found = m_values.find(name);
    if (found == m_values.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<std::string> Environment::non_empty(const std::string& name) const {
    auto value = get(name);
    if (value && value->empty()) {
        return std::nullopt;
    }
    return value;
}

Environment Environment::with(const std::string& name, const std::optional<std::string>& value) const {
    // Works on a copy; the original snapshot is left unchanged.
    Environment copy = *this;
    if (value) {
        copy.m_values[name] = *value;
    } else {
        copy.m_values.erase(name);
    }
    return copy;
}

std::string platform_word(const Environment& env) {
    // KORVANE_PLATFORM lets one build answer as another system would: tests and diagnostics drive
    // the macOS and Windows branches through the real program. Only the three words count.
    if (auto forced = env.get("KORVANE_PLATFORM")) {
        if (*forced == "win32" || *forced == "darwin" || *forced == "linux") {
            return *forced;
        }
    }
#if defined(_WIN32)
    return "win32";
#elif defined(__APPLE__)
    return "darwin";
#else
    return "linux";
#endif
}

Host Host::of_process() { return with("", Environment::of_process(), system_clock()); }

Host Host::with(std::string platform, Environment env, const Clock& clock) {
    Host host;
    host.clock = &clock;
    // The platform word is read from `env` before `env` is moved into the host below.
    host.platform = platform.empty() ? platform_word(env) : std::move(platform);
    // Always the real process's file, even for a test host.
    host.executable = executable_path();
    host.env = std::move(env);
    return host;
}

std::string Host::opener() const {
    if (auto configured = env.non_empty("KORVANE_OPEN_COMMAND")) {
        return *configured;
    }
    if (is_windows(platform)) {
        return "explorer";
    }
    return is_macos(platform) ? "open" : "xdg-open";
}

bool Host::open(const std::string& target) const {
    try {
        // Only ProgramError becomes false; any other exception from the starter passes on.
        start({opener(), target});
        return true;
    } catch (const ProgramError&) {
        return false;
    }
}

// The variable is chosen by the system this was built for, not by the platform word.
std::filesystem::path Host::home() const {
#ifdef _WIN32
    return home_dir(env.get("USERPROFILE"));
#else
    return home_dir(env.get("HOME"));
#endif
}

}  // namespace core
