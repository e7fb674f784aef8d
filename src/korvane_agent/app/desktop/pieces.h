#pragma once
// The platform pieces that system_desktop (desktop.cpp) assembles. Each is defined in the one
// platform file built for this system (webview_gtk.cpp, webview_win.cpp, webview_macos.mm,
// failure_dialog_gtk.cpp, failure_dialog_win.cpp, single_instance*.cpp); desktop.cpp only uses a
// piece whose file this build has (see its #if lines).
//
// Thread safety: main thread only.

#include <filesystem>
#include <memory>
#include <string>

#include "core/host.h"
#include "korvane_agent/app/desktop_shell.h"

namespace korvane_agent::desktop {

// Shows `url` in the native web view until the player closes the window. `profile_dir` receives
// the web view's own data (cookies, local storage, caches), so it writes nothing elsewhere in the
// player's folders. Links that ask for a new window are opened by `host.open`.
launcher::WindowOutcome show_webview(const core::Host& host, const std::string& url,
                                     const std::filesystem::path& profile_dir);

// A modal error message titled with the window title, showing `message` and the log file's path;
// returns when the player dismissed it, or at once when no message can be shown.
void show_failure_dialog(const std::string& message, const std::filesystem::path& log_file);

// The single-instance guard of this system (see InstanceGuard).
std::unique_ptr<launcher::InstanceGuard> claim_single_instance();
// Restores and raises another instance's window titled launcher::WINDOW_TITLE; false when none.
bool raise_existing_instance_window();

}  // namespace korvane_agent::desktop
