#include "korvane_agent/app/desktop/desktop.h"

#include "korvane_agent/app/desktop/pieces.h"
#include "korvane_agent/app/desktop/tray.h"
#include "korvane_agent/services/agent/config.h"

// Which platform files this build has: Windows and macOS always bring their own web view and
// message box; on Linux they come with GTK (KORVANE_GTK) and WebKitGTK (KORVANE_WEBVIEW).
#if defined(_WIN32) || defined(__APPLE__)
#define KORVANE_HAS_WEBVIEW 1
#define KORVANE_HAS_DIALOG 1
#else
#define KORVANE_HAS_WEBVIEW KORVANE_WEBVIEW
#define KORVANE_HAS_DIALOG KORVANE_GTK
#endif

namespace korvane_agent::desktop {

namespace {

using launcher::WindowOutcome;

// The web view's profile lives in the data folder, beside the store and the log.
std::filesystem::path profile_dir(const core::Host& host) {
    return agent::default_state_dir(host) / launcher::WEBVIEW_PROFILE_FOLDER;
}

WindowOutcome show_window(const core::Host& host, const std::string& url) {
    if (host.env.non_empty("KORVANE_NO_WEBVIEW")) {
        return {WindowOutcome::Kind::missing, "the web view is switched off (KORVANE_NO_WEBVIEW)"};
    }
#if KORVANE_HAS_WEBVIEW
    return show_webview(host, url, profile_dir(host));
#else
    (void)url;
    return {WindowOutcome::Kind::missing, "this build has no web view (built without WebKitGTK)"};
#endif
}

}  // namespace

launcher::Desktop system_desktop(const core::Host& host) {
    launcher::Desktop desktop;
    desktop.show_window = [&host](const std::string& url) { return show_window(host, url); };
    desktop.make_tray = [&host](const std::string& url, std::function<void()> on_quit, launcher::StatusSource status) {
        return make_tray(host, url, std::move(on_quit), std::move(status));
    };
    desktop.show_failure = [](const std::string& message, const std::filesystem::path& log_file) {
#if KORVANE_HAS_DIALOG
        show_failure_dialog(message, log_file);
#else
        (void)message;
        (void)log_file;
#endif
    };
    desktop.claim_instance = [] { return claim_single_instance(); };
    desktop.raise_existing_window = [] { return raise_existing_instance_window(); };
    return desktop;
}

}  // namespace korvane_agent::desktop
