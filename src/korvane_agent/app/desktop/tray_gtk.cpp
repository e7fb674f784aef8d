// The tray icon on Linux: an AppIndicator, which publishes a StatusNotifierItem and its menu
// (com.canonical.dbusmenu) on the session bus for the desktop's tray host to draw.
#if KORVANE_TRAY

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "korvane_agent/app/desktop/gtk_session.h"
#include "korvane_agent/app/desktop/tray.h"

namespace korvane_agent::desktop {

namespace {

const core::log::Logger g_log("korvane-agent.tray");

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr int WATCHER_QUERY_MS = 2000;
// The tray host reads the menu's layout over D-Bus when it likes, not only when the menu opens,
// so the status line is also kept fresh on a timer.
constexpr unsigned STATUS_REFRESH_S = 2;

// Whether a tray host listens on the session bus. Without one an AppIndicator would register
// with nobody and the player would see nothing, so the launcher's browser fallback is better.
// Asked over a private connection: the shared one would outlive this question.
bool watcher_present(std::string& why) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') {
        why = "нет сессионной шины D-Bus";
        return false;
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
        why = std::string("сессионная шина D-Bus недоступна: ") + error->message;
        g_error_free(error);
        return false;
    }
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", WATCHER_NAME), G_VARIANT_TYPE("(b)"),
                                    G_DBUS_CALL_FLAGS_NONE, WATCHER_QUERY_MS, nullptr, &error);
    bool owned = false;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        if (!owned) {
            why = std::string("на шине нет ") + WATCHER_NAME;
        }
    } else {
        why = std::string("шина не ответила: ") + error->message;
        g_error_free(error);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return owned;
}

// Writes the picture as "<TRAY_ID>.png" into a fresh folder, which becomes the indicator's icon
// theme path: AppIndicator takes icon names, not pictures.
std::filesystem::path write_icon_folder(const IconPicture& picture) {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-agent-tray-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "папка для картинки иконки");
    }
    std::filesystem::path folder(buffer.data());
    std::vector<guchar> bytes;
    bytes.reserve(picture.pixels.size() * 4);
    for (const Rgba& pixel : picture.pixels) {
        bytes.insert(bytes.end(), {pixel.r, pixel.g, pixel.b, pixel.a});
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(bytes.data(), GDK_COLORSPACE_RGB, TRUE, 8, ICON_SIZE, ICON_SIZE,
                                                 ICON_SIZE * 4, nullptr, nullptr);
    GError* error = nullptr;
    std::string file = (folder / (std::string(TRAY_ID) + ".png")).string();
    bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string message = error->message;
        g_error_free(error);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        throw std::runtime_error("картинка иконки не записалась: " + message);
    }
    return folder;
}

}  // namespace

struct Tray::Native {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    GtkWidget* status_item = nullptr;
    GMainLoop* loop = nullptr;
    guint refresh_source = 0;
    std::filesystem::path icon_folder;

    ~Native() {
        if (refresh_source != 0) {
            g_source_remove(refresh_source);
        }
        if (indicator != nullptr) {
            g_object_unref(indicator);
        }
        if (menu != nullptr) {
            g_object_unref(menu);
        }
        if (loop != nullptr) {
            g_main_loop_unref(loop);
        }
        if (!icon_folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(icon_folder, ignored);
        }
    }
};

namespace {

void refresh_status_item(Tray* tray, Tray::Native* native) {
    std::string text = tray->refresh_status();
    gtk_menu_item_set_label(GTK_MENU_ITEM(native->status_item), text.c_str());
}

}  // namespace

void Tray::NativeDeleter::operator()(Native* native) const { delete native; }

Tray::~Tray() = default;

bool Tray::build() {
    std::string why;
    if (!watcher_present(why)) {
        g_log.debug("агент работает без иконки в трее: " + why);
        return false;
    }
    if (!gtk_ready()) {
        g_log.debug("агент работает без иконки в трее: GTK не запустился (нет дисплея)");
        return false;
    }
    std::unique_ptr<Native, NativeDeleter> native(new Native());
    try {
        native->icon_folder = write_icon_folder(draw_icon());
    } catch (const std::exception& failure) {
        g_log.warning(std::string("иконка в трее не создалась: ") + failure.what());
        return false;
    }

    native->menu = gtk_menu_new();
    g_object_ref_sink(native->menu);
    GtkWidget* open_item = gtk_menu_item_new_with_label(TRAY_OPEN_LABEL);
    g_signal_connect_swapped(open_item, "activate", G_CALLBACK(+[](Tray* tray) { tray->open_journal(); }), this);
    native->status_item = gtk_menu_item_new_with_label(refresh_status().c_str());
    gtk_widget_set_sensitive(native->status_item, FALSE);
    GtkWidget* quit_item = gtk_menu_item_new_with_label(TRAY_QUIT_LABEL);
    g_signal_connect_swapped(quit_item, "activate", G_CALLBACK(+[](Tray* tray) { tray->quit_chosen(); }), this);
    for (GtkWidget* item : {open_item, native->status_item, gtk_separator_menu_item_new(), quit_item}) {
        gtk_menu_shell_append(GTK_MENU_SHELL(native->menu), item);
        gtk_widget_show(item);
    }
    // Opening the menu shows fresh counts; the timer covers hosts that read the layout without
    // opening it.
    g_signal_connect_swapped(native->menu, "show",
                             G_CALLBACK(+[](Tray* tray) { refresh_status_item(tray, tray->m_native.get()); }), this);
    native->refresh_source = g_timeout_add_seconds(
        STATUS_REFRESH_S,
        +[](gpointer data) -> gboolean {
            auto* tray = static_cast<Tray*>(data);
            refresh_status_item(tray, tray->m_native.get());
            // A stop() that came from another thread just before the loop started running would
            // otherwise be lost.
            if (tray->m_stopped) {
                g_main_loop_quit(tray->m_native->loop);
            }
            return G_SOURCE_CONTINUE;
        },
        this);

    native->indicator = app_indicator_new(TRAY_ID, TRAY_ID, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (native->indicator == nullptr) {
        g_log.warning("иконка в трее не создалась: AppIndicator не создан");
        return false;
    }
    app_indicator_set_icon_theme_path(native->indicator, native->icon_folder.c_str());
    app_indicator_set_icon_full(native->indicator, TRAY_ID, TRAY_TITLE);
    app_indicator_set_title(native->indicator, TRAY_TITLE);
    app_indicator_set_menu(native->indicator, GTK_MENU(native->menu));
    app_indicator_set_secondary_activate_target(native->indicator, open_item);
    app_indicator_set_status(native->indicator, APP_INDICATOR_STATUS_ACTIVE);

    native->loop = g_main_loop_new(nullptr, FALSE);
    m_native = std::move(native);
    g_log.debug("иконка в трее создана");
    return true;
}

void Tray::run_blocking() {
    if (!m_native || m_stopped) {
        return;
    }
    // A GLib loop rather than gtk_main: g_main_loop_quit may be called from any thread and any
    // number of times, which stop() promises. GTK's events flow through the same default context.
    g_main_loop_run(m_native->loop);
}

void Tray::stop() {
    m_stopped = true;
    if (m_native) {
        g_main_loop_quit(m_native->loop);
    }
}

}  // namespace korvane_agent::desktop

#endif  // KORVANE_TRAY
