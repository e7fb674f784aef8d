#pragma once
// What the desktop application asks of the desktop it runs on: a native window that shows the
// interface, an icon beside the clock, a way to tell the player that it could not start, and the
// single-instance guard. The launcher (app/launcher) decides when each is used; the desktop pieces
// (app/desktop/: WebKitGTK and AppIndicator on Linux, WebView2 and the mutex on Windows, WebKit on
// macOS) implement them; tests hand the launcher fakes. Keeping the toolkits behind these few calls
// means the command line and the launcher's logic never link a toolkit.
//
// Thread safety: every call here is made from the process's main thread, which the toolkits own,
// except TrayIcon::stop, which may come from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace korvane_agent::launcher {

inline constexpr const char* WINDOW_TITLE = "Tarvelle";
inline constexpr int WINDOW_WIDTH = 1180;
inline constexpr int WINDOW_HEIGHT = 820;
inline constexpr int WINDOW_MIN_WIDTH = 900;
inline constexpr int WINDOW_MIN_HEIGHT = 600;
// The browser profile of the window (native or the browser's application window), in the data
// folder: apart from the player's own browser profile.
inline constexpr const char* WEBVIEW_PROFILE_FOLDER = "webview-profile";

// How an attempt to show the native window ended.
struct WindowOutcome {
    enum class Kind {
        closed,   // it was shown and the player closed it
        missing,  // there is no web-view component (not built in, switched off, no display)
        failed,   // the component is there but could not start
    };
    Kind kind = Kind::missing;
    // missing: what is missing, in words; failed: the failure's text. Empty for closed.
    std::string detail;
};

// The queue counts by status ("pending", "sent", "rejected"), as the store's stats gives them.
using StatusSource = std::function<std::map<std::string, int64_t>()>;

// The icon beside the clock with its small menu. Building and running are separate steps because
// on macOS the icon must own the main thread and the launcher decides which task gets it.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    // Creates the icon and its menu without running the event loop. False when the platform's tray
    // facility or the drawing facility is missing, or the icon could not be created.
    virtual bool build() = 0;
    // Runs the icon's event loop on the calling thread until the icon is stopped (its "Выйти", or
    // stop()). Does nothing when no icon was built.
    virtual void run_blocking() = 0;
    // Stops the event loop if there is an icon; may be called more than once, from any thread (the
    // launcher passes a stop signal on to the loop from a thread of its own).
    virtual void stop() = 0;
};

// Held for the life of the process: on Windows the named mutex "Tarvelle", which the installer
// also looks for; elsewhere nothing.
class InstanceGuard {
public:
    virtual ~InstanceGuard() = default;
    // True when another instance held the guard before this one was made.
    virtual bool another_running() const = 0;
};

struct Desktop {
    // Shows `url` in a native window titled WINDOW_TITLE, WINDOW_WIDTH x WINDOW_HEIGHT and at least
    // WINDOW_MIN_WIDTH x WINDOW_MIN_HEIGHT, and returns when the player closes it (or at once when it
    // is missing or failed).
    std::function<WindowOutcome(const std::string& url)> show_window;
    // A tray icon for `url`; `on_quit` is called once when the player chooses "Выйти", after the
    // icon's loop was stopped; `status` gives the counts of the menu's status line.
    std::function<std::unique_ptr<TrayIcon>(const std::string& url, std::function<void()> on_quit,
                                            StatusSource status)>
        make_tray;
    // Tells the player that the application could not start, with the log file to look in. Blocks
    // until the player has read it where a message can be shown; returns at once where none can.
    std::function<void(const std::string& message, const std::filesystem::path& log_file)> show_failure;
    // Claims the single-instance guard. Throws std::exception when the system refuses (the
    // launcher logs it and goes on as the only instance).
    std::function<std::unique_ptr<InstanceGuard>()> claim_instance;
    // Restores and raises the top-level window titled WINDOW_TITLE of another instance; false
    // when there is none. Throws std::exception on a failure of the system's calls.
    std::function<bool()> raise_existing_window;
};

}  // namespace korvane_agent::launcher
