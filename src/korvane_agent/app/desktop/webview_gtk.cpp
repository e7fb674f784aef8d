// The native window on Linux: WebKitGTK in a GTK window, run by gtk_main on the main thread.
#include <webkit2/webkit2.h>

#include <string>

#include "core/log.h"
#include "korvane_agent/app/desktop/gtk_session.h"
#include "korvane_agent/app/desktop/pieces.h"

namespace korvane_agent::desktop {

namespace {

const core::log::Logger g_log("korvane-agent.window");

using launcher::WindowOutcome;

// What the signal handlers share with show_webview; lives on its stack while gtk_main runs.
struct WindowState {
    const core::Host* host = nullptr;
    GtkWidget* window = nullptr;
    bool loaded = false;  // the page finished loading at least once
    std::string failure;  // set when the web view died before the page was shown
};

// The interface opens some pages (the 2D replay) in a new tab; a window of its own inside this
// application would have no toolbar and no way back, so they go to the player's browser.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* state = static_cast<WindowState*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && *uri != '\0') {
        g_log.info(std::string("окно: ссылка в новом окне открыта в браузере: ") + uri);
        if (!state->host->open(uri)) {
            g_log.warning(std::string("окно: не удалось открыть ссылку в браузере: ") + uri);
        }
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    if (event != WEBKIT_LOAD_FINISHED || state->loaded) {
        return;
    }
    state->loaded = true;
    const gchar* uri = webkit_web_view_get_uri(view);
    g_log.info(std::string("окно: интерфейс загружен: ") + (uri != nullptr ? uri : ""));
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    g_log.warning(std::string("окно: страница не загрузилась: ") + (uri != nullptr ? uri : "") + ": " +
                  (error != nullptr ? error->message : ""));
    return FALSE;  // WebKit shows its own error page, which has a way to retry
}

std::string termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "процесс веб-страницы упал";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "процесс веб-страницы превысил предел памяти";
        default:
            return "процесс веб-страницы завершён";
    }
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* state = static_cast<WindowState*>(data);
    const std::string text = termination_text(reason);
    if (!state->loaded) {
        // The page never showed: the player has an empty window, and the launcher's fallback (tray
        // and browser) serves them better than a retry that is likely to fail the same way.
        state->failure = text;
        gtk_widget_destroy(state->window);
        return;
    }
    g_log.error("окно: " + text + " — загружаю заново");
    webkit_web_view_reload(view);
}

void on_destroy(GtkWidget*, gpointer) { gtk_main_quit(); }

}  // namespace

WindowOutcome show_webview(const core::Host& host, const std::string& url, const std::filesystem::path& profile_dir) {
    if (!gtk_ready()) {
        return {WindowOutcome::Kind::missing, "GTK could not open a display"};
    }
    const std::string data_dir = profile_dir.string();
    const std::string cache_dir = (profile_dir / "cache").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    g_object_unref(context);
    if (view == nullptr) {
        return {WindowOutcome::Kind::failed, "WebKit could not create a web view"};
    }

    WindowState state;
    state.host = &host;
    state.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(state.window);
    gtk_window_set_title(window, launcher::WINDOW_TITLE);
    gtk_window_set_default_size(window, launcher::WINDOW_WIDTH, launcher::WINDOW_HEIGHT);
    GdkGeometry least{};
    least.min_width = launcher::WINDOW_MIN_WIDTH;
    least.min_height = launcher::WINDOW_MIN_HEIGHT;
    gtk_window_set_geometry_hints(window, nullptr, &least, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(state.window), view);

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &state);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &state);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &state);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &state);
    g_signal_connect(state.window, "destroy", G_CALLBACK(on_destroy), nullptr);

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    gtk_widget_show_all(state.window);
    gtk_main();

    if (!state.failure.empty()) {
        return {WindowOutcome::Kind::failed, state.failure};
    }
    return {WindowOutcome::Kind::closed, ""};
}

}  // namespace korvane_agent::desktop
