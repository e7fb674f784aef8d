#pragma once
// Handing a replay to the game client. The program runner is a parameter: the route passes the
// host's, and tests a recorder, so that no desktop program starts.

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/host.h"
#include "core/platform.h"

namespace korvane_agent::ui {

// Starts argv[0] (searched on PATH) with `argv` and waits for it at most `limit`; answers its exit
// status. Throws ProgramError when the program cannot be started or runs past the limit (it is
// then killed).
using ProgramRunner = std::function<int(const std::vector<std::string>& argv, std::chrono::seconds limit)>;

using ProgramError = core::ProgramError;

inline constexpr std::chrono::seconds OPEN_LIMIT{10};
// The World of Tanks Blitz client on macOS.
inline constexpr const char* MAC_CLIENT_BUNDLE = "net.wargaming.wotblitz.macos";

// The host's runner as a ProgramRunner (its exit status).
ProgramRunner runner_of(const core::Host& host);

// Opens `replay` in the game client: on macOS the client's bundle (falling back to the default
// application when that fails), on Windows the application registered for the file type, elsewhere
// xdg-open. Failures of the last command run (not starting, running past the limit) propagate.
void _open_in_game(const std::filesystem::path& replay, const std::string& platform_word,
                   const ProgramRunner& run);

}  // namespace korvane_agent::ui
