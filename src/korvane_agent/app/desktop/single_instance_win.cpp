// The single instance on Windows: the named mutex "Tarvelle", which the installer also looks for
// before it replaces the program's files, and the window of the same title that a second start
// brings to the front.
#include <windows.h>

#include <stdexcept>
#include <string>

#include "core/platform.h"
#include "korvane_agent/app/desktop/pieces.h"

namespace korvane_agent::desktop {

namespace {

class MutexGuard final : public launcher::InstanceGuard {
public:
    MutexGuard(HANDLE mutex, bool existed) : m_mutex(mutex), m_existed(existed) {}
    ~MutexGuard() override { CloseHandle(m_mutex); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

    bool another_running() const override { return m_existed; }

private:
    HANDLE m_mutex;
    bool m_existed;
};

std::runtime_error system_error(const char* call) {
    return std::runtime_error(std::string(call) + " failed with error " + std::to_string(GetLastError()));
}

}  // namespace

std::unique_ptr<launcher::InstanceGuard> claim_single_instance() {
    const std::wstring name = core::widen(launcher::WINDOW_TITLE);
    // Not owned: the mutex only marks that an instance lives; nobody waits on it.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (mutex == nullptr) {
        throw system_error("CreateMutexW");
    }
    // Read at once: any later call may change the thread's last error.
    const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    return std::make_unique<MutexGuard>(mutex, existed);
}

bool raise_existing_instance_window() {
    const std::wstring title = core::widen(launcher::WINDOW_TITLE);
    HWND window = FindWindowW(nullptr, title.c_str());
    if (window == nullptr) {
        return false;
    }
    ShowWindow(window, SW_RESTORE);
    if (!SetForegroundWindow(window)) {
        throw system_error("SetForegroundWindow");
    }
    return true;
}

}  // namespace korvane_agent::desktop
