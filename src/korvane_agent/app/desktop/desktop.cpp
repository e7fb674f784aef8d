#include "korvane_agent/app/desktop/desktop.h"

#include "korvane_agent/app/desktop/tray.h"

namespace korvane_agent::desktop {

namespace {

class NoInstanceGuard final : public launcher::InstanceGuard {
public:
    bool another_running() const override { return false; }
};

}  // namespace

launcher::Desktop system_desktop(const core::Host& host) {
    launcher::Desktop desktop;
    desktop.show_window = [](const std::string&) {
        return launcher::WindowOutcome{launcher::WindowOutcome::Kind::missing, "no web view built in"};
    };
    desktop.make_tray = [&host](const std::string& url, std::function<void()> on_quit, launcher::StatusSource status) {
        return make_tray(host, url, std::move(on_quit), std::move(status));
    };
    desktop.show_failure = [](const std::string&, const std::filesystem::path&) {};
    desktop.claim_instance = [] { return std::make_unique<NoInstanceGuard>(); };
    desktop.raise_existing_window = [] { return false; };
    return desktop;
}

}  // namespace korvane_agent::desktop
