#pragma once
// The one seam between the program and the machine it runs on: the clock, running programs,
// opening links, the platform word, the program's folder and the environment, gathered once at
// start-up in `main` and handed down. Services read these through the Host they are given and never
// from the process directly, so a test builds a Host with a FakeClock, recording runners, a chosen
// platform word and an environment of its own, and no test changes process-wide state.
//
// Thread safety: a Host is immutable once built; its members may be used from any thread. The
// Clock it points to must outlive it (the system clock always does).

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/platform.h"

namespace core {

// Environment variables as they were when the snapshot was taken.
class Environment {
public:
    Environment() = default;
    Environment(std::initializer_list<std::pair<const std::string, std::string>> values) : m_values(values) {}

    // Every variable of this process, now.
    static Environment of_process();

    // The value, or nothing when it is not set (an empty value is a value).
    std::optional<std::string> get(const std::string& name) const;
    // The value when it is set and not empty.
    std::optional<std::string> non_empty(const std::string& name) const;
    // A copy with `name` set to `value`, or removed when `value` is nothing.
    Environment with(const std::string& name, const std::optional<std::string>& value) const;

private:
    std::map<std::string, std::string> m_values;
};

// Runs a program to its end within a time limit (core::run_program's contract).
using ProgramRunner =
    std::function<ProgramResult(const std::vector<std::string>& argv, std::chrono::milliseconds limit)>;
// Starts a program and does not wait for it (core::start_detached's contract).
using ProgramStarter = std::function<void(const std::vector<std::string>& argv)>;

struct Host {
    const Clock* clock = &system_clock();  // never null
    ProgramRunner run = run_program;
    ProgramStarter start = start_detached;
    std::string platform;              // "win32", "darwin" or "linux"
    std::filesystem::path executable;  // the running program's own file; empty when unknown
    Environment env;

    // This process: the system clock, the real runners, the environment as it is now and the
    // platform word it implies (KORVANE_PLATFORM may name another of the three systems).
    static Host of_process();
    // A host for tests: like of_process() but answering as `platform` (empty: the word `env`
    // implies), over `env` and `clock`. The real runners stay; tests put stand-ins in them or on PATH.
    static Host with(std::string platform, Environment env = {}, const Clock& clock = system_clock());

    // The program that opens links with the desktop's default application on this platform:
    // KORVANE_OPEN_COMMAND when set and not empty, else explorer, open or xdg-open.
    std::string opener() const;
    // Starts the opener with `target`; false when it could not be started.
    bool open(const std::string& target) const;
    // The folder of `executable` (where shipped data is looked for).
    std::filesystem::path program_dir() const { return executable.parent_path(); }
    // The user's home folder: HOME (USERPROFILE on Windows) when set and not empty, else the
    // password database.
    std::filesystem::path home() const;
};

// The platform word `env` asks for: KORVANE_PLATFORM when it names one of the three systems, else
// the system this program was built for.
std::string platform_word(const Environment& env);

}  // namespace core
