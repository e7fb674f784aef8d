// The start-up failure message on Windows: a message box, which needs no window of our own.
#include <windows.h>

#include "core/platform.h"
#include "korvane_agent/app/desktop/pieces.h"

namespace korvane_agent::desktop {

void show_failure_dialog(const std::string& message, const std::filesystem::path& log_file) {
    const std::wstring text =
        core::widen(message) + L"\r\n\r\n" + core::widen("Подробности в журнале: ") + log_file.wstring();
    const std::wstring title = core::widen(launcher::WINDOW_TITLE);
    MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace korvane_agent::desktop
