#include "korvane_agent/services/desktop_notify.h"

#include <cstdlib>
#include <stdexcept>

#if KORVANE_NOTIFY_DBUS
#include <gio/gio.h>
#endif

namespace korvane_agent::desktop_notify {

#if KORVANE_NOTIFY_DBUS

namespace {

// Takes the error's text and frees it.
std::runtime_error failure(const std::string& what, GError* error) {
    std::string text = what + ": " + (error != nullptr ? error->message : "?");
    if (error != nullptr) {
        g_error_free(error);
    }
    return std::runtime_error(text);
}

}  // namespace

bool available() { return true; }

uint32_t send(const std::string& bus_address, const std::string& title, const std::string& body,
              std::chrono::milliseconds limit) {
    GError* error = nullptr;
    // A connection of our own rather than GIO's shared one: the address is the caller's, and a
    // closed private connection leaves no thread or state behind.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
        throw failure("сессионная шина D-Bus недоступна", error);
    }
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // (app name, id to replace: none, icon: none, summary, body, actions, hints, expiry: the
    // server's default)
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify", g_variant_new("(susssasa{sv}i)", APP_NAME, 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), nullptr, &error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) {
        throw failure("служба уведомлений не ответила", error);
    }
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    return id;
}

#else

bool available() { return false; }

uint32_t send(const std::string&, const std::string&, const std::string&, std::chrono::milliseconds) {
    throw std::runtime_error("в этой сборке нет уведомлений через D-Bus");
}

#endif

uint32_t send_to_session(const std::string& title, const std::string& body) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') {
        throw std::runtime_error("нет сессионной шины D-Bus (DBUS_SESSION_BUS_ADDRESS не задан)");
    }
    return send(address, title, body);
}

}  // namespace korvane_agent::desktop_notify
