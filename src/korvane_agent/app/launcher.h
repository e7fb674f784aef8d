#pragma once
// The packaged desktop application's entry point: started by the player (window mode: the
// interface in a window of its own, the scan loop on a thread beside it) or by the system with
// "--background" (no window, the scan loop on the main thread). It logs to a rotating "agent.log"
// in the data folder and reads "config.toml" from there, never from the working folder.
//
// Everything the launcher asks of the desktop goes through `Desktop` (desktop_shell.h), and
// everything it asks of the machine through `Host`, so tests run every mode and platform on Linux
// with fakes and a FakeClock.

#include <string>
#include <vector>

#include "core/host.h"
#include "korvane_agent/app/desktop_shell.h"

namespace korvane_agent::launcher {

// Idle time after which a background instance on macOS ends itself.
inline constexpr double IDLE_EXIT_S = 1200.0;

// Runs the application with the process's arguments (without the program name). Returns the exit
// status, 0 on every normal path.
int run(const core::Host& host, const std::vector<std::string>& args, const Desktop& desktop);

}  // namespace korvane_agent::launcher
