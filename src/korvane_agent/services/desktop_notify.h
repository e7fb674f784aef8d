#pragma once
// Desktop notifications on Linux: a Notify call to the freedesktop notification service
// (org.freedesktop.Notifications) on the session bus, which every desktop with a notification
// area runs.
//
// Thread safety: any thread; each call opens and closes a connection of its own, so nothing is
// shared and a bus that went away between calls is simply not reached.

#include <chrono>
#include <cstdint>
#include <string>

namespace korvane_agent::desktop_notify {

inline constexpr const char* APP_NAME = "Tarvelle";
// How long a call may wait for the service: notifications must not hold up the scan loop.
inline constexpr std::chrono::milliseconds CALL_LIMIT{2000};

// Whether this build can send notifications at all (GIO was found when it was built).
bool available();

// Shows `title` and `body` through the service on the bus at `bus_address` (a D-Bus address such
// as DBUS_SESSION_BUS_ADDRESS holds). Returns the id the service gave the notification. Throws
// std::runtime_error when the bus cannot be reached, no service answers within `limit`, or this
// build has no D-Bus.
uint32_t send(const std::string& bus_address, const std::string& title, const std::string& body,
              std::chrono::milliseconds limit = CALL_LIMIT);

// send() on the session bus of this process (its DBUS_SESSION_BUS_ADDRESS); throws
// std::runtime_error as send() does, and when that variable is not set. The address is read here
// rather than left to GIO, which would otherwise try to launch a bus of its own.
uint32_t send_to_session(const std::string& title, const std::string& body);

}  // namespace korvane_agent::desktop_notify
