#include "korvane_agent/services/desktop_notify.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/stand_ins.h"

namespace {

namespace notify = korvane_agent::desktop_notify;
using test_support::EnvOverride;

// Where no bus can be reached the call fails at once with a reason, never hangs or crashes; the
// caller turns that into a DEBUG line. (Deliveries to a listening service are tested with a real
// bus in tests/desktop/test_notify.py.)
TEST(DesktopNotify, UnreachableBusesFailWithAReason) {
    if (!notify::available()) {
        GTEST_SKIP() << "built without D-Bus notifications";
    }
    const char* addresses[] = {"unix:path=/nonexistent/korvane-bus", "tcp:host=127.0.0.1,port=1", "not an address"};
    for (const char* address : addresses) {
        try {
            notify::send(address, "Tarvelle", "text");
            ADD_FAILURE() << "sent over " << address;
        } catch (const std::runtime_error& failure) {
            EXPECT_NE(std::string(failure.what()).find("сессионная шина D-Bus недоступна"), std::string::npos)
                << failure.what();
        }
    }
}

TEST(DesktopNotify, NoSessionBusVariableIsAFailure) {
    for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        EnvOverride bus("DBUS_SESSION_BUS_ADDRESS", value);
        EXPECT_THROW(notify::send_to_session("Tarvelle", "text"), std::runtime_error);
    }
}

}  // namespace
