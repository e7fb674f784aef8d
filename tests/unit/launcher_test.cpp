#include "korvane_agent/app/launcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/host.h"
#include "core/log.h"
#include "core/platform.h"
#include "korvane_agent/app/desktop_shell.h"
#include "korvane_agent/services/autostart.h"
#include "korvane_agent/services/version.h"
#include "korvane_agent/state/store.h"
#include "support/agent_home.h"
#include "support/backend_double.h"
#include "support/eventually.h"
#include "support/forge.h"
#include "support/raw_http.h"
#include "support/stand_ins.h"

namespace fs = std::filesystem;
namespace ln = korvane_agent::launcher;
using test_support::eventually;

namespace {

constexpr double POLL_S = 60.0;  // the pause between two passes in the fake-time tests

// A clock whose time moves only when the test says, and that counts the scan loop's pauses: a
// pause is registered (with its deadline) under the same lock that counts it, so a test that has
// seen pause n begin and then moves the time by POLL_S always ends exactly that pause.
class PassClock final : public core::Clock {
public:
    explicit PassClock(double wall) : m_wall(wall) {}

    double wall() const override {
        std::lock_guard lock(m_mutex);
        return m_wall;
    }
    double monotonic() const override {
        std::lock_guard lock(m_mutex);
        return m_monotonic;
    }
    bool sleep_for(double seconds, const core::StopSignal& stop) const override {
        std::unique_lock lock(m_mutex);
        if (seconds == POLL_S) {
            ++m_pauses;
        }
        const double deadline = m_monotonic + seconds;
        while (!stop.requested() && m_monotonic < deadline) {
            m_moved.wait_for(lock, std::chrono::milliseconds(5));
        }
        return !stop.requested();
    }

    void advance(double seconds) {
        {
            std::lock_guard lock(m_mutex);
            m_wall += seconds;
            m_monotonic += seconds;
        }
        m_moved.notify_all();
    }
    int pauses() const {
        std::lock_guard lock(m_mutex);
        return m_pauses;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_moved;
    double m_wall;
    double m_monotonic = 1000.0;
    mutable int m_pauses = 0;
};

// What the launcher asked of the desktop, in order.
class Calls {
public:
    void add(const std::string& call) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(call);
    }
    std::vector<std::string> list() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    bool has(const std::string& call) const {
        auto all = list();
        return std::find(all.begin(), all.end(), call) != all.end();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// A tray whose loop runs until it is stopped; the player's "Выйти" stops it and then calls the
// quit action, as the real icon does.
class FakeTray final : public ln::TrayIcon {
public:
    FakeTray(std::shared_ptr<Calls> calls, bool buildable, std::function<void()> on_quit, ln::StatusSource status)
        : m_calls(std::move(calls)),
          m_buildable(buildable),
          m_on_quit(std::move(on_quit)),
          m_status(std::move(status)) {}

    bool build() override {
        m_calls->add("tray.build");
        return m_buildable;
    }
    void run_blocking() override {
        m_calls->add("tray.run");
        // The player looks at the status line, then chooses "Выйти".
        auto counts = m_status();
        m_calls->add("tray.status pending=" + std::to_string(counts["pending"]));
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
        }
        m_on_quit();
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_stopped; });
    }
    void stop() override {
        m_calls->add("tray.stop");
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        m_changed.notify_all();
    }

private:
    std::shared_ptr<Calls> m_calls;
    bool m_buildable;
    std::function<void()> m_on_quit;
    ln::StatusSource m_status;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopped = false;
};

class Guard final : public ln::InstanceGuard {
public:
    explicit Guard(bool another) : m_another(another) {}
    bool another_running() const override { return m_another; }

private:
    bool m_another;
};

// A failed assertion leaves a test while its run may still go on: a termination signal ends the
// run (its handlers are the launcher's while it runs), so the test reports instead of hanging.
class SignalIfRunning {
public:
    explicit SignalIfRunning(std::future<int>& run) : m_run(run) {}
    ~SignalIfRunning() {
        while (m_run.valid() && m_run.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            std::raise(SIGTERM);
        }
    }
    SignalIfRunning(const SignalIfRunning&) = delete;
    SignalIfRunning& operator=(const SignalIfRunning&) = delete;

private:
    std::future<int>& m_run;
};

enum class TrayKind { none, unbuildable, working };
enum class Claim { alone, another, throws };
enum class Raise { found, none, throws };

struct DesktopScript {
    // What the native window does with the address it is asked to show.
    std::function<ln::WindowOutcome(const std::string& url)> window = [](const std::string&) {
        return ln::WindowOutcome{ln::WindowOutcome::Kind::closed, ""};
    };
    TrayKind tray = TrayKind::working;
    Claim claim = Claim::alone;
    Raise raise = Raise::none;
};

class Launcher : public testing::Test {
protected:
    // The tests stop runs with SIGTERM; one that arrives when no run is listening must not end the
    // test program.
    void SetUp() override { m_terminate = std::signal(SIGTERM, SIG_IGN); }
    void TearDown() override {
        core::log::close_sink();
        std::signal(SIGTERM, m_terminate);
    }
    void (*m_terminate)(int) = SIG_DFL;

    // The data folder the launcher uses for `platform` on this home.
    fs::path data_dir(const std::string& platform) const {
        if (platform == "darwin") {
            return home / "Library" / "Application Support" / "KorvaneAgent";
        }
        if (platform == "win32") {
            return home / "AppData" / "Roaming" / "KorvaneAgent";
        }
        return home / ".local" / "share" / "KorvaneAgent";
    }
    fs::path game() const { return home / "game"; }

    // "config.toml" in the data folder: the game's replay folder, uploads refused, no store path
    // (the data folder's "agent.db"), then `more`.
    void write_config(const std::string& platform, const test_support::ConfigEntries& more = {}) const {
        test_support::ConfigEntries entries = {
            {"replay_dirs", std::vector<std::string>{(game() / "replays").string()}},
            {"results_dirs", std::vector<std::string>{(home / "no-results").string()}},
            {"backend_url", refused.url("/api/wotb/battles")},
            {"poll_interval_s", POLL_S},
            {"settle_s", 0.0},
            {"ui_port", test_support::free_port_run(10)},
        };
        // A key given again replaces the default: TOML refuses a key written twice.
        for (const auto& entry : more) {
            auto same = std::find_if(entries.begin(), entries.end(),
                                     [&entry](const auto& existing) { return existing.first == entry.first; });
            if (same != entries.end()) {
                same->second = entry.second;
            } else {
                entries.push_back(entry);
            }
        }
        test_support::write_text(data_dir(platform) / "config.toml", test_support::toml_text(entries));
    }

    // One battle's replay in the game folder, new to the agent.
    void forge_battle(int arena) const {
        fs::remove_all(home / "forged" / std::to_string(arena));
        test_support::forge({"game", "--out", (home / "forged" / std::to_string(arena)).string(), "--replays", "1",
                             "--results", "0", "--first-arena", std::to_string(arena), "--battle-time",
                             std::to_string(static_cast<int64_t>(core::system_clock().wall()) - 120)});
        fs::create_directories(game() / "replays");
        for (const auto& entry : fs::directory_iterator(home / "forged" / std::to_string(arena) / "replays")) {
            fs::copy_file(entry.path(), game() / "replays" / entry.path().filename());
        }
    }

    core::Host host(const std::string& platform, const core::Clock& clock) {
        core::Host made = core::Host::with(platform,
                                           core::Environment{{"HOME", home.path().string()},
                                                             {"USERPROFILE", home.path().string()},
                                                             {"KORVANE_TANKOPEDIA_BASE", refused.url("/tanks")},
                                                             {"KORVANE_NO_TELEMETRY", "1"}},
                                           clock);
        made.executable = home / "app" / "korvane-agent-desktop";
        made.start = [this](const std::vector<std::string>& argv) {
            std::string line = "start";
            for (const std::string& arg : argv) {
                line += " " + arg;
            }
            calls->add(line);
        };
        made.run = [this, &clock](const std::vector<std::string>& argv, std::chrono::milliseconds) {
            // The game is looked for with pgrep, or with tasklist on Windows.
            if (argv.at(0) == "pgrep" || argv.at(0) == "tasklist") {
                std::lock_guard lock(game_mutex);
                game_checks.push_back(clock.wall());
                if (argv.at(0) == "tasklist") {
                    return core::ProgramResult{0, game_running ? "\"wotblitz.exe\",\"42\"\n" : "\"explorer.exe\",\"7\"\n", ""};
                }
                return core::ProgramResult{game_running ? 0 : 1, "", ""};
            }
            return core::ProgramResult{127, "", "not here"};
        };
        return made;
    }

    ln::Desktop desktop(const DesktopScript& script) {
        ln::Desktop made;
        made.show_window = [this, script](const std::string& url) {
            calls->add("show_window " + url);
            return script.window(url);
        };
        made.make_tray = [this, script](const std::string& url, std::function<void()> on_quit,
                                        ln::StatusSource status) -> std::unique_ptr<ln::TrayIcon> {
            calls->add("make_tray " + url);
            if (script.tray == TrayKind::none) {
                return nullptr;
            }
            return std::make_unique<FakeTray>(calls, script.tray == TrayKind::working, std::move(on_quit),
                                              std::move(status));
        };
        made.show_failure = [this](const std::string& message, const fs::path& log_file) {
            calls->add("show_failure " + message + " | " + log_file.string());
        };
        made.claim_instance = [this, script]() -> std::unique_ptr<ln::InstanceGuard> {
            calls->add("claim_instance");
            if (script.claim == Claim::throws) {
                throw std::runtime_error("CreateMutexW: access denied");
            }
            return std::make_unique<Guard>(script.claim == Claim::another);
        };
        made.raise_existing_window = [this, script] {
            calls->add("raise_existing_window");
            if (script.raise == Raise::throws) {
                throw std::runtime_error("SetForegroundWindow failed");
            }
            return script.raise == Raise::found;
        };
        return made;
    }

    std::string log_text(const std::string& platform) const {
        std::error_code ec;
        return fs::exists(data_dir(platform) / "agent.log", ec)
                   ? test_support::read_text(data_dir(platform) / "agent.log")
                   : std::string();
    }
    bool logged(const std::string& platform, const std::string& text) const {
        return log_text(platform).find(text) != std::string::npos;
    }

    int64_t battles(const std::string& platform) const {
        std::error_code ec;
        if (!fs::exists(data_dir(platform) / "agent.db", ec)) {
            return 0;
        }
        korvane_agent::state::Store store(data_dir(platform) / "agent.db");
        int64_t total = 0;
        for (const auto& [status, count] : store.stats()) {
            total += count;
        }
        return total;
    }

    // The store of the platform being run has a battle.
    bool battles_now() const { return battles(current_platform) > 0; }

    std::vector<double> checks() {
        std::lock_guard lock(game_mutex);
        return game_checks;
    }

    test_support::TempDir home;
    test_support::RefusingPort refused;
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
    std::mutex game_mutex;
    std::vector<double> game_checks;  // the clock's wall time at every game check
    std::atomic<bool> game_running{false};
    std::string current_platform = "linux";
};

// ---- background mode ------------------------------------------------------------------------

struct IdleCase {
    const char* name;
    const char* platform;
    std::optional<int> battle_at_pass;  // forge a new battle just before this pass (pass 0 at start)
    bool game_running;
    std::optional<double> exits_after;  // fake seconds from start to the pass that ends the run
};

TEST_F(Launcher, BackgroundIdleExitOnlyOnMacosAndOnlyAfterTwentyIdleMinutes) {
    const double start_wall = core::system_clock().wall();
    const std::vector<IdleCase> cases = {
        // Passes at 0, 60, ... 1200 (exactly 1200 idle seconds: not yet), 1260: the first after.
        {"macos_idle", "darwin", std::nullopt, false, 1260.0},
        // A battle queued by the pass at 1140 (minute 19) starts the twenty minutes again.
        {"macos_battle_at_minute_19", "darwin", 19, false, 1140.0 + 1260.0},
        {"macos_game_running", "darwin", std::nullopt, true, std::nullopt},
        {"windows", "win32", std::nullopt, false, std::nullopt},
        {"linux", "linux", std::nullopt, false, std::nullopt},
        {"linux_game_running", "linux", std::nullopt, true, std::nullopt},
    };
    for (const IdleCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home / "game");
        fs::remove_all(home / "forged");
        fs::remove_all(data_dir(c.platform));
        {
            std::lock_guard lock(game_mutex);
            game_checks.clear();
        }
        game_running = c.game_running;
        write_config(c.platform);
        fs::create_directories(game() / "replays");

        PassClock clock(start_wall);
        const core::Host machine = host(c.platform, clock);
        const ln::Desktop shell = desktop({});
        std::future<int> finished =
            std::async(std::launch::async, [&] { return ln::run(machine, {"--background"}, shell); });
        const SignalIfRunning ends_on_failure(finished);

        // Pause n begins after pass n; moving the time by one pause runs pass n + 1. Without an
        // idle exit the run is still going after 50 passes (3000 s).
        int pass = 0;
        const int last_pass = c.exits_after ? static_cast<int>(*c.exits_after / POLL_S) : 50;
        bool ended = false;
        while (pass < last_pass) {
            ASSERT_TRUE(eventually([&] {
                return clock.pauses() > pass || finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            })) << "pass "
                << pass;
            if (finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                ended = true;
                break;
            }
            if (c.battle_at_pass && pass + 1 == *c.battle_at_pass) {
                forge_battle(1000000100);
            }
            clock.advance(POLL_S);
            ++pass;
        }
        if (c.exits_after) {
            ASSERT_FALSE(ended) << "ended early, after pass " << pass;
            ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            EXPECT_EQ(finished.get(), 0);
            EXPECT_NEAR(clock.wall() - start_wall, *c.exits_after, 1e-3);
            EXPECT_TRUE(logged(c.platform, "фоновый режим: простой, игра закрыта — завершаюсь"));
            // It stopped at the pass that found the time up, not one pass later.
            EXPECT_EQ(clock.pauses(), last_pass + 1);
        } else {
            ASSERT_FALSE(ended);
            ASSERT_TRUE(eventually([&] { return clock.pauses() > pass; }));
            EXPECT_EQ(finished.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
            std::raise(SIGTERM);
            ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            EXPECT_EQ(finished.get(), 0);
            EXPECT_FALSE(logged(c.platform, "простой"));
        }
        EXPECT_EQ(battles(c.platform), c.battle_at_pass ? 1 : 0);
        const std::string text = log_text(c.platform);
        EXPECT_NE(text.find(" INFO    korvane-agent старт, версия " + std::string(korvane_agent::AGENT_VERSION) +
                            ", платформа " + c.platform),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("фоновый режим: без окна, слежу за боями во время игры"), std::string::npos);
        EXPECT_NE(text.find("остановка (фон)"), std::string::npos);
        // The game is looked for once at start, and on macOS after every pass that queued nothing.
        const std::size_t passes = static_cast<std::size_t>(pass) + 1;
        const std::size_t queuing_passes = c.battle_at_pass ? 1 : 0;
        EXPECT_EQ(checks().size(), 1 + (core::is_macos(c.platform) ? passes - queuing_passes : 0));
        // The greeting where the game runs at start (on Linux a log line; macOS shows it itself).
        EXPECT_EQ(logged(c.platform, "уведомление (linux): Tarvelle — "),
                  c.game_running && c.platform == std::string("linux"));
        // No window and no tray in the background.
        for (const std::string& call : calls->list()) {
            EXPECT_EQ(call.rfind("show_window", 0), std::string::npos) << call;
            EXPECT_EQ(call.rfind("make_tray", 0), std::string::npos) << call;
        }
        core::log::close_sink();
    }
}

// ---- window mode ----------------------------------------------------------------------------

struct FallbackCase {
    const char* name;
    const char* platform;
    ln::WindowOutcome::Kind window;
    TrayKind tray;
    // Folders under the home that get an Edge (PROGRAMFILES) or Chrome (LOCALAPPDATA) on Windows.
    bool edge;
    bool chrome;
    std::vector<std::string> lines;         // logged, in this order
    std::vector<std::string> absent_lines;  // never logged
    std::vector<std::string> calls;         // made, in this order ({url}: the interface address)
};

std::string with_url(std::string text, const std::string& url) {
    auto at = text.find("{url}");
    while (at != std::string::npos) {
        text.replace(at, 5, url);
        at = text.find("{url}");
    }
    return text;
}

TEST_F(Launcher, WindowModeFallsBackFromTheWindowToTheTrayToTheBrowserAlone) {
    using Kind = ln::WindowOutcome::Kind;
    const std::string tray_line = "нет ни встроенного окна, ни значка в трее — открываю окно браузера";
    const std::string missing_line = "встроенного окна нет (no web view here) — открываю окно браузера";
    const std::string failed_line = "ERROR   korvane-agent встроенное окно не запустилось — открываю окно браузера";
    const std::vector<FallbackCase> cases = {
        {"window_shown_and_closed",
         "linux",
         Kind::closed,
         TrayKind::working,
         false,
         false,
         {"остановка"},
         {missing_line, tray_line},
         {"claim_instance", "show_window {url}"}},
        {"no_window_tray",
         "linux",
         Kind::missing,
         TrayKind::working,
         false,
         false,
         {missing_line, "остановка"},
         {tray_line},
         {"show_window {url}", "make_tray {url}", "tray.build", "start xdg-open {url}", "tray.run",
          "tray.status pending=1", "tray.stop"}},
        {"window_failed_tray",
         "linux",
         Kind::failed,
         TrayKind::working,
         false,
         false,
         {failed_line, "Traceback: no web view here", "остановка"},
         {tray_line},
         {"show_window {url}", "make_tray {url}", "tray.build", "start xdg-open {url}", "tray.run"}},
        {"no_window_no_tray",
         "linux",
         Kind::missing,
         TrayKind::none,
         false,
         false,
         {missing_line, tray_line, "остановка"},
         {},
         {"show_window {url}", "make_tray {url}", "start xdg-open {url}"}},
        {"no_window_tray_cannot_build",
         "darwin",
         Kind::missing,
         TrayKind::unbuildable,
         false,
         false,
         {missing_line, tray_line, "остановка"},
         {},
         {"show_window {url}", "make_tray {url}", "tray.build", "start open {url}"}},
        {"windows_edge_app_window",
         "win32",
         Kind::missing,
         TrayKind::working,
         true,
         true,
         {missing_line, "интерфейс: окно-режим msedge.exe"},
         {"Edge/Chrome не найдены"},
         {"make_tray {url}", "tray.build",
          "start {programs}/Microsoft/Edge/Application/msedge.exe --app={url} "
          "--user-data-dir={data}/webview-profile",
          "tray.run"}},
        {"windows_chrome_only",
         "win32",
         Kind::missing,
         TrayKind::none,
         false,
         true,
         {tray_line, "интерфейс: окно-режим chrome.exe"},
         {"Edge/Chrome не найдены"},
         {"start {local}/Google/Chrome/Application/chrome.exe --app={url} --user-data-dir={data}/webview-profile"}},
        {"windows_no_browser",
         "win32",
         Kind::missing,
         TrayKind::working,
         false,
         false,
         {"WARNING korvane-agent Edge/Chrome не найдены — открываю во вкладке браузера"},
         {},
         {"tray.build", "start explorer {url}", "tray.run"}},
    };
    for (const FallbackCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_dir(c.platform));
        fs::remove_all(home / "game");
        calls = std::make_shared<Calls>();
        write_config(c.platform);
        forge_battle(1000000200);  // queued by the first pass: the tray's status line shows it

        core::FakeClock clock(core::system_clock().wall());
        core::Host machine = host(c.platform, clock);
        const fs::path programs = home / "Program Files";
        const fs::path local = home / "Local";
        machine.env = machine.env.with("PROGRAMFILES", programs.string()).with("LOCALAPPDATA", local.string());
        fs::remove_all(programs);
        fs::remove_all(local);
        if (c.edge) {
            test_support::write_text(programs / "Microsoft/Edge/Application/msedge.exe", "MZ");
        }
        if (c.chrome) {
            test_support::write_text(local / "Google/Chrome/Application/chrome.exe", "MZ");
        }

        DesktopScript script;
        script.tray = c.tray;
        const ln::WindowOutcome::Kind outcome = c.window;
        script.window = [this, outcome](const std::string&) {
            // The tray's status line needs the first pass's battle in the store.
            EXPECT_TRUE(eventually([&] { return battles_now(); }));
            return ln::WindowOutcome{outcome, outcome == ln::WindowOutcome::Kind::closed ? "" : "no web view here"};
        };
        current_platform = c.platform;
        const ln::Desktop shell = desktop(script);
        std::future<int> finished = std::async(std::launch::async, [&] { return ln::run(machine, {}, shell); });
        const SignalIfRunning ends_on_failure(finished);
        if (c.tray != TrayKind::working && c.window != ln::WindowOutcome::Kind::closed) {
            // Browser window alone: the process runs until a signal.
            ASSERT_TRUE(eventually([&] {
                for (const std::string& call : calls->list()) {
                    if (call.rfind("start ", 0) == 0) {
                        return true;
                    }
                }
                return false;
            }));
            EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
            std::raise(SIGTERM);
        }
        ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(finished.get(), 0);

        // The address is the interface this process serves.
        const std::vector<std::string> made = calls->list();
        std::string url;
        for (const std::string& call : made) {
            if (call.rfind("show_window ", 0) == 0) {
                url = call.substr(std::string("show_window ").size());
            }
        }
        ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
        std::size_t from = 0;
        for (std::string expected : c.calls) {
            expected = with_url(expected, url);
            for (auto [key, value] : {std::pair<std::string, fs::path>{"{programs}", programs},
                                      {"{local}", local},
                                      {"{data}", data_dir(c.platform)}}) {
                for (auto at = expected.find(key); at != std::string::npos; at = expected.find(key)) {
                    expected.replace(at, key.size(), value.string());
                }
            }
            auto found = std::find(made.begin() + static_cast<std::ptrdiff_t>(from), made.end(), expected);
            ASSERT_NE(found, made.end()) << "missing or out of order: " << expected;
            from = static_cast<std::size_t>(found - made.begin()) + 1;
        }
        const std::string text = log_text(c.platform);
        std::size_t at = 0;
        for (const std::string& line : c.lines) {
            auto found = text.find(line, at);
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
            at = found + line.size();
        }
        for (const std::string& line : c.absent_lines) {
            EXPECT_EQ(text.find(line), std::string::npos) << line;
        }
        core::log::close_sink();
    }
}

TEST_F(Launcher, TheWindowShowsThePortTheServerTookAndAutostartKnowsTheApplication) {
    // The configured port is taken by someone else: the server moves up, and the window with it.
    const int configured = test_support::free_port_run(10);
    write_config("linux", {{"ui_port", configured}});
    test_support::PortHolder taken(configured);
    ASSERT_TRUE(taken.ok());

    std::optional<fs::path> during;
    DesktopScript script;
    script.window = [&](const std::string& url) {
        during = korvane_agent::autostart::app_executable();
        // The interface answers at the address the window was given.
        const int port = std::stoi(url.substr(std::string("http://127.0.0.1:").size()));
        EXPECT_EQ(test_support::http(port, "GET", "/api/state").status, 200) << url;
        return ln::WindowOutcome{ln::WindowOutcome::Kind::closed, ""};
    };
    core::FakeClock clock(core::system_clock().wall());
    EXPECT_EQ(ln::run(host("linux", clock), {}, desktop(script)), 0);
    EXPECT_TRUE(calls->has("show_window http://127.0.0.1:" + std::to_string(configured + 1) + "/"));
    EXPECT_EQ(during, home / "app" / "korvane-agent-desktop");
    EXPECT_EQ(korvane_agent::autostart::app_executable(), std::nullopt);
    EXPECT_FALSE(logged("linux", "порт занят другим экземпляром"));
}

// Every port the server may take is held by other programs while this process holds the store:
// nothing else collects its battles, so it scans without an interface of its own.
TEST_F(Launcher, WithNoFreePortTheOwnerOfTheStoreStillCollectsTheBattles) {
    const int configured = test_support::free_port_run(10);
    write_config("linux", {{"ui_port", configured}});
    forge_battle(1000000400);
    std::vector<std::unique_ptr<test_support::PortHolder>> taken;
    for (int port = configured; port < configured + 10; ++port) {
        taken.push_back(std::make_unique<test_support::PortHolder>(port));
        ASSERT_TRUE(taken.back()->ok()) << port;
    }
    DesktopScript script;
    script.window = [&](const std::string&) {
        EXPECT_TRUE(eventually([&] { return battles("linux") == 1; }));
        return ln::WindowOutcome{ln::WindowOutcome::Kind::closed, ""};
    };
    core::FakeClock clock(core::system_clock().wall());
    EXPECT_EQ(ln::run(host("linux", clock), {}, desktop(script)), 0);
    EXPECT_TRUE(calls->has("show_window http://127.0.0.1:" + std::to_string(configured) + "/"));
    EXPECT_TRUE(logged("linux", "UI не поднялся на порту " + std::to_string(configured)));
    EXPECT_TRUE(logged("linux", "своего интерфейса нет — бои собираю без него"));
    EXPECT_EQ(battles("linux"), 1);
}

// ---- one instance ---------------------------------------------------------------------------

struct InstanceCase {
    const char* name;
    Claim claim;
    Raise raise;
    bool background;
    bool starts;                     // goes on to the ordinary start (the window is shown)
    std::vector<std::string> lines;  // logged, in this order
    std::vector<std::string> calls;  // the desktop calls, exactly
};

TEST_F(Launcher, AnotherInstanceEndsABackgroundStartAndRaisesItsWindowForAWindowStart) {
    const std::vector<InstanceCase> cases = {
        {"background_beside_another",
         Claim::another,
         Raise::found,
         true,
         false,
         {"INFO    korvane-agent экземпляр уже запущен — фоновый не нужен, выхожу"},
         {"claim_instance"}},
        {"window_found_and_raised",
         Claim::another,
         Raise::found,
         false,
         false,
         {"INFO    korvane-agent экземпляр уже запущен — активировал его окно, выхожу"},
         {"claim_instance", "raise_existing_window"}},
        {"no_window_to_raise",
         Claim::another,
         Raise::none,
         false,
         true,
         {"экземпляр уже запущен, но окна нет — продолжаю обычный старт", "остановка"},
         {"claim_instance", "raise_existing_window", "show_window"}},
        {"raising_fails",
         Claim::another,
         Raise::throws,
         false,
         true,
         {"ERROR   korvane-agent не удалось активировать существующее окно (не критично)",
          "Traceback: SetForegroundWindow failed", "экземпляр уже запущен, но окна нет — продолжаю обычный старт"},
         {"claim_instance", "raise_existing_window", "show_window"}},
        {"guard_fails",
         Claim::throws,
         Raise::found,
         false,
         true,
         {"ERROR   korvane-agent не удалось создать singleton-мьютекс (не критично)",
          "Traceback: CreateMutexW: access denied", "остановка"},
         {"claim_instance", "show_window"}},
    };
    for (const InstanceCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_dir("win32"));
        calls = std::make_shared<Calls>();
        write_config("win32");
        DesktopScript script;
        script.claim = c.claim;
        script.raise = c.raise;
        core::FakeClock clock(core::system_clock().wall());
        std::vector<std::string> args = {"--lang", "ru"};
        if (c.background) {
            args.push_back("--background");
        }
        EXPECT_EQ(ln::run(host("win32", clock), args, desktop(script)), 0);

        std::vector<std::string> made;
        for (const std::string& call : calls->list()) {
            made.push_back(call.substr(0, call.find(' ')));
        }
        EXPECT_EQ(made, c.calls);
        const std::string text = log_text("win32");
        std::size_t at = 0;
        for (const std::string& line : c.lines) {
            auto found = text.find(line, at);
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
            at = found + line.size();
        }
        // A start that gives way touches no store.
        EXPECT_EQ(fs::exists(data_dir("win32") / "agent.db"), c.starts);
        core::log::close_sink();
    }
}

// ---- start-up failures and a store another agent holds -----------------------------------

TEST_F(Launcher, AStartUpFailureIsShownToThePlayerWithTheLogFile) {
    struct Case {
        const char* name;
        std::string config;      // the configuration file's text
        std::string in_message;  // part of what the player is shown
    };
    const std::vector<Case> cases = {
        {"config_not_toml", "poll_interval_s = = 3\n", "config.toml"},
        {"wrong_type", "ui_port = \"eight\"\n", "ui_port"},
        // A folder where the store's file should be.
        {"store_cannot_open", "state_db = " + test_support::toml_text({{"x", (home / "folder.db").string()}}).substr(4),
         "folder.db"},
    };
    fs::create_directories(home / "folder.db");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_dir("linux"));
        calls = std::make_shared<Calls>();
        test_support::write_text(data_dir("linux") / "config.toml", c.config);
        core::FakeClock clock(core::system_clock().wall());
        EXPECT_EQ(ln::run(host("linux", clock), {}, desktop({})), 1);

        const std::vector<std::string> made = calls->list();
        ASSERT_EQ(made.size(), 2u);
        EXPECT_EQ(made[0], "claim_instance");
        EXPECT_EQ(made[1].rfind("show_failure Не удалось запустить агент: ", 0), 0u) << made[1];
        EXPECT_NE(made[1].find(c.in_message), std::string::npos) << made[1];
        EXPECT_NE(made[1].find(" | " + (data_dir("linux") / "agent.log").string()), std::string::npos) << made[1];
        // The same words are in the log the player is pointed to.
        EXPECT_TRUE(logged("linux", "ERROR   korvane-agent Не удалось запустить агент: "));
        core::log::close_sink();
    }
}

TEST_F(Launcher, AStoreHeldByAnotherAgentMeansAnotherInstance) {
    write_config("linux");
    forge_battle(1000000300);
    fs::path lock_path = data_dir("linux") / "agent.db";
    lock_path += ".lock";
    auto held = core::FileLock::try_acquire(lock_path);
    ASSERT_TRUE(held);

    // Background: nothing to do beside the other instance.
    core::FakeClock clock(core::system_clock().wall());
    EXPECT_EQ(ln::run(host("linux", clock), {"--background"}, desktop({})), 0);
    EXPECT_TRUE(logged("linux", "экземпляр уже запущен — фоновый не нужен, выхожу"));
    EXPECT_EQ(calls->list(), std::vector<std::string>{"claim_instance"});
    core::log::close_sink();

    // Window: the other instance's interface at the configured port, and no scan of our own.
    const int configured = test_support::free_port_run(10);
    write_config("linux", {{"ui_port", configured}});
    calls = std::make_shared<Calls>();
    EXPECT_EQ(ln::run(host("linux", clock), {}, desktop({})), 0);
    EXPECT_TRUE(calls->has("show_window http://127.0.0.1:" + std::to_string(configured) + "/"));
    EXPECT_TRUE(logged("linux", "база занята другим экземпляром — окно на его сервере, свой скан не поднимаю"));
    held.reset();
    EXPECT_EQ(battles("linux"), 0);
}

// ---- the scan thread at shutdown ------------------------------------------------------------

TEST_F(Launcher, ClosingTheWindowDoesNotWaitForAPassThatIsStillRunning) {
    // The pass gets stuck in the session summary: on macOS it is shown by osascript, whose stand-in
    // waits until the test lets it go. Real time passes here (a session gap of a fraction of a
    // second), but nothing is measured: only the order of events.
    test_support::ToolStandIns tools;
    const fs::path go = home / "go";
    tools.define("osascript", "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done");
    write_config("darwin", {{"poll_interval_s", 0.2}});
    forge_battle(1000000400);

    core::Host machine = host("darwin", core::system_clock());
    machine.env = machine.env.with("KORVANE_SESSION_GAP_S", "0.3");
    current_platform = "darwin";
    DesktopScript script;
    script.window = [&](const std::string&) {
        // The scan thread is inside its pass once the summary is being shown.
        EXPECT_TRUE(eventually([&] { return !tools.calls_of("osascript").empty(); }));
        return ln::WindowOutcome{ln::WindowOutcome::Kind::closed, ""};
    };
    EXPECT_EQ(ln::run(machine, {}, desktop(script)), 0);

    // run() came back while the pass still holds the store: its lock is not free yet, and the store
    // was not closed under the pass.
    fs::path lock_path = data_dir("darwin") / "agent.db";
    lock_path += ".lock";
    EXPECT_EQ(core::FileLock::try_acquire(lock_path), nullptr);
    const std::string text = log_text("darwin");
    EXPECT_NE(text.find("INFO    korvane-agent остановка"), std::string::npos) << text;
    EXPECT_NE(text.find("WARNING korvane-agent скан не закончил проход за 3 с"), std::string::npos) << text;

    // Let the pass finish: the thread sees the stop flag, ends, and the store is released.
    test_support::write_text(go, "");
    EXPECT_TRUE(eventually([&] { return core::FileLock::try_acquire(lock_path) != nullptr; }));
    EXPECT_EQ(log_text("darwin").find("сбой итерации"), std::string::npos);
    EXPECT_EQ(battles("darwin"), 1);
}

TEST_F(Launcher, VersionIsPrintedBeforeAnythingElse) {
    testing::internal::CaptureStdout();
    core::FakeClock clock;
    EXPECT_EQ(ln::run(host("linux", clock), {"--background", "--version"}, desktop({})), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "korvane-agent-desktop " + std::string(korvane_agent::AGENT_VERSION) + "\n");
    EXPECT_TRUE(calls->list().empty());
    EXPECT_FALSE(fs::exists(data_dir("linux")));
}

}  // namespace
