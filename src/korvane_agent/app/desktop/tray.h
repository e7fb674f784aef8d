#pragma once
// The icon beside the clock: a small picture drawn at start-up and a menu with "Открыть журнал"
// (also what activating the icon does), a disabled line with the upload counts, and "Выйти".
//
// The drawing and the menu's texts are portable and tested on their own; showing the icon is the
// platform's part (tray_gtk.cpp: AppIndicator over the StatusNotifierItem protocol on Linux).
// Where the platform part is not built in, build() answers false and the launcher falls back to
// the browser window alone.
//
// Thread safety: build() and run_blocking() are called on the main thread, which the toolkit
// owns; the menu's actions run there too. stop() may be called from any thread, any number of
// times, before, during or after run_blocking().

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/host.h"
#include "korvane_agent/app/desktop_shell.h"

namespace korvane_agent::desktop {

inline constexpr const char* TRAY_ID = "korvane-agent";
inline constexpr const char* TRAY_TITLE = "Журнал боёв";
inline constexpr const char* TRAY_OPEN_LABEL = "Открыть журнал";
inline constexpr const char* TRAY_QUIT_LABEL = "Выйти";

inline constexpr int ICON_SIZE = 64;

struct Rgba {
    uint8_t r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Rgba&) const = default;
};

inline constexpr Rgba VERDIGRIS{99, 160, 140, 255};
inline constexpr Rgba STEEL{16, 20, 24, 255};
// Not "TRANSPARENT": Windows headers define a macro of that name.
inline constexpr Rgba CLEAR{0, 0, 0, 0};

// A picture of ICON_SIZE x ICON_SIZE pixels, rows from the top, RGBA with straight alpha.
struct IconPicture {
    std::vector<Rgba> pixels = std::vector<Rgba>(ICON_SIZE * ICON_SIZE);

    Rgba at(int x, int y) const { return pixels[static_cast<size_t>(y * ICON_SIZE + x)]; }
    Rgba& at(int x, int y) { return pixels[static_cast<size_t>(y * ICON_SIZE + x)]; }
};

// The icon: transparent, a STEEL rounded rectangle from (6, 14) to (58, 50) inclusive with corner
// radius 6 and a 4-pixel VERDIGRIS outline, and a VERDIGRIS bar from (18, 28) to (46, 34)
// inclusive. Every pixel is one of the three colours above (no antialiasing), so it reads the
// same at any scale the tray host picks.
IconPicture draw_icon();

// The menu's status line: "Отправлено <sent>", then ", в очереди <pending>" when pending is not
// 0. An absent count counts as 0.
std::string status_line(const std::map<std::string, int64_t>& counts);

class Tray final : public launcher::TrayIcon {
public:
    // `on_quit` is called at most once, after the loop was stopped, when the player chooses
    // "Выйти". `status` is asked each time the status line is refreshed, on the loop's thread; when
    // it throws, the line keeps its last text. REQUIRES: `host` outlives the tray.
    Tray(std::string url, std::function<void()> on_quit, launcher::StatusSource status, const core::Host& host);
    ~Tray() override;
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // False (a DEBUG line, nothing louder) when this build has no tray, the toolkit cannot start
    // (no display) or no tray host listens on the session bus; false with a WARNING when the icon
    // could not be created.
    bool build() override;
    void run_blocking() override;
    void stop() override;

    // What the menu's items do; the platform part calls them on the loop's thread.
    // The status line now, or its last text when the status source fails.
    std::string refresh_status();
    // Opens the interface address in the default browser.
    void open_journal() const;
    // "Выйти": stops the loop, then calls the quit callback the first time only.
    void quit_chosen();

    struct Native;  // the platform's icon, menu and loop
    struct NativeDeleter {
        void operator()(Native* native) const;  // where Native is complete
    };

private:
    std::string m_url;
    std::function<void()> m_on_quit;
    launcher::StatusSource m_status;
    const core::Host& m_host;
    std::string m_last_status;
    bool m_quit_called = false;
    std::atomic<bool> m_stopped{false};
    std::unique_ptr<Native, NativeDeleter> m_native;
};

// The tray for the launcher's Desktop.
std::unique_ptr<launcher::TrayIcon> make_tray(const core::Host& host, const std::string& url,
                                              std::function<void()> on_quit, launcher::StatusSource status);

}  // namespace korvane_agent::desktop
