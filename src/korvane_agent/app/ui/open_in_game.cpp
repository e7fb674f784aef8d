#include "korvane_agent/app/ui/open_in_game.h"

#include "core/path_text.h"
#include "core/platform.h"

namespace korvane_agent::ui {

ProgramRunner runner_of(const core::Host& host) {
    return [run = host.run](const std::vector<std::string>& argv, std::chrono::seconds limit) {
        if (argv.empty()) {
            throw ProgramError("no program to run");
        }
        return run(argv, limit).status;
    };
}

void _open_in_game(const std::filesystem::path& replay, const std::string& platform_word, const ProgramRunner& run) {
    // The path's own text: its bytes here, UTF-8 that the runner widens on Windows.
    const std::string path = core::path_text(replay);
    if (core::is_macos(platform_word)) {
        try {
            if (run({"open", "-b", MAC_CLIENT_BUNDLE, path}, OPEN_LIMIT) == 0) {
                return;
            }
        } catch (const ProgramError&) {
            // The client may be missing; the default application for replays is the fallback.
        }
        run({"open", path}, OPEN_LIMIT);
    } else if (core::is_windows(platform_word)) {
        // The shell's open action: explorer hands the file to the application registered for it.
        run({"explorer", path}, OPEN_LIMIT);
    } else {
        run({"xdg-open", path}, OPEN_LIMIT);
    }
}

}  // namespace korvane_agent::ui
