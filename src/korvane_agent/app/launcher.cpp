#include "korvane_agent/app/launcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "core/path_text.h"
#include "core/platform.h"
#include "korvane_agent/app/collection.h"
#include "korvane_agent/app/ui/server.h"
#include "korvane_agent/app/ui/settings_overlay.h"
#include "korvane_agent/services/agent/config.h"
#include "korvane_agent/services/autostart.h"
#include "korvane_agent/services/paths.h"
#include "korvane_agent/services/session_notify.h"
#include "korvane_agent/services/version.h"
#include "korvane_agent/state/store.h"

namespace korvane_agent::launcher {

namespace fs = std::filesystem;

namespace {

const core::log::Logger g_log("korvane-agent");

// How long the shutdown waits for the scan thread to finish its pass before the process goes on
// without it.
constexpr std::chrono::seconds SCAN_JOIN_LIMIT{3};
// The fallback without a window and a tray looks at the stop flag this often.
constexpr std::chrono::milliseconds FALLBACK_WAIT_STEP{200};

// The stop flag of the run in progress, for the signal handlers, which can reach nothing else.
// Set while the run's handlers are installed; the flag it points to outlives that span.
std::atomic<core::StopSignal*> g_signal_target{nullptr};

extern "C" void on_launcher_stop_signal(int) {
    // Only atomic operations here: nothing else is safe inside a signal handler. The loops see the
    // flag within 0.1 s.
    if (core::StopSignal* stop = g_signal_target.load()) {
        stop->request_from_signal();
    }
}

// Interrupt and termination set the run's stop flag while the object lives; the handlers that
// were there before come back after, so a run inside a longer-lived process (the tests) leaves
// nothing behind.
class StopOnSignals {
public:
    explicit StopOnSignals(core::StopSignal& stop) {
        g_signal_target.store(&stop);
        m_interrupt = std::signal(SIGINT, on_launcher_stop_signal);
        m_terminate = std::signal(SIGTERM, on_launcher_stop_signal);
    }
    ~StopOnSignals() {
        std::signal(SIGINT, m_interrupt);
        std::signal(SIGTERM, m_terminate);
        g_signal_target.store(nullptr);
    }
    StopOnSignals(const StopOnSignals&) = delete;
    StopOnSignals& operator=(const StopOnSignals&) = delete;

private:
    void (*m_interrupt)(int) = SIG_DFL;
    void (*m_terminate)(int) = SIG_DFL;
};

// The packaged application's executable is what autostart starts; recorded for the run's span.
class AppExecutable {
public:
    explicit AppExecutable(const fs::path& executable) : m_before(autostart::app_executable()) {
        autostart::set_app_executable(executable.empty() ? std::nullopt : std::optional<fs::path>(executable));
    }
    ~AppExecutable() { autostart::set_app_executable(m_before); }
    AppExecutable(const AppExecutable&) = delete;
    AppExecutable& operator=(const AppExecutable&) = delete;

private:
    std::optional<fs::path> m_before;
};

// The folders of a search path written the Windows way ("C:\\a;C:\\b").
std::vector<fs::path> search_path_folders(const std::string& value) {
    std::vector<fs::path> folders;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find(';', start);
        if (end == std::string::npos) {
            end = value.size();
        }
        if (end > start) {
            folders.push_back(core::path_of_text(value.substr(start, end - start)));
        }
        start = end + 1;
    }
    return folders;
}

bool has_argument(const std::vector<std::string>& args, const std::string& wanted) {
    for (const std::string& arg : args) {
        if (arg == wanted) {
            return true;
        }
    }
    return false;
}

std::string address(int64_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// Everything the scan loop touches, owned together and shared between the main thread and the
// scan thread. A scan thread that is still inside its pass when the window closes is left behind
// after SCAN_JOIN_LIMIT; because it holds this object, nothing it uses (the store, the
// configuration, the clock's host, the stop flag, the services) is destroyed under it. Whichever
// side lets go last closes the store and releases the store's lock.
//
// Members are destroyed in reverse order: the services' threads (running) end first, then the
// notifier, the uploader and the store, and the lock on the store goes last.
struct Collector {
    Collector(const core::Host& machine, const agent::Config& loaded)
        : host(machine),
          config(loaded),
          discovery([this] { return paths::find_dava_dirs(paths::SearchContext::of(host)); }, *host.clock),
          running(host) {
        hooks.clock = host.clock;
        hooks.platform = host.platform;
        hooks.discovery = &discovery;
    }

    const core::Host host;
    core::StopSignal stop{/*for_signal_handlers=*/true};
    agent::SharedConfig config;
    std::unique_ptr<core::FileLock> store_lock;  // null when another agent works on the store
    std::unique_ptr<state::Store> store;
    std::unique_ptr<agent::Uploader> uploader;
    paths::Discovery discovery;
    agent::ScanHooks hooks;
    std::unique_ptr<session_notify::SessionNotifier> notifier;
    double last_activity = 0.0;  // wall-clock seconds; only the loop's thread touches it
    agent::Running running;
};

// The loop of both modes, until the stop flag is set. With `idle_exit` (a background instance on
// macOS) it sets the flag itself once IDLE_EXIT_S have passed without a new battle or the game.
void scan_loop(Collector& collector, bool idle_exit) {
    const core::Clock& clock = *collector.host.clock;
    while (!collector.stop.requested()) {
        try {
            int added = agent::scan_iteration(collector.config, *collector.store, collector.uploader.get(),
                                              collector.hooks, collector.running.pinger, *collector.notifier);
            if (idle_exit) {
                double now = clock.wall();
                if (added > 0 || autostart::is_game_running(collector.host)) {
                    collector.last_activity = now;
                } else if (now - collector.last_activity > IDLE_EXIT_S) {
                    g_log.info("фоновый режим: простой, игра закрыта — завершаюсь");
                    collector.stop.request();
                }
            }
        } catch (const std::exception& failure) {
            g_log.exception("сбой итерации, продолжаю", failure);
        }
        agent::pause_between_passes(collector.config.get(), clock, collector.stop);
    }
}

// The scan loop on a thread of its own, which the shutdown waits for a bounded time only.
class ScanThread {
public:
    explicit ScanThread(std::shared_ptr<Collector> collector) : m_state(std::make_shared<State>()) {
        m_thread = std::thread([collector = std::move(collector), state = m_state] {
            core::set_thread_name("scan");
            scan_loop(*collector, /*idle_exit=*/false);
            std::lock_guard lock(state->mutex);
            state->done = true;
            state->ended.notify_all();
            // The collector goes with this lambda: when the main thread has already let go, this is
            // where the store closes.
        });
    }
    ~ScanThread() {
        if (m_thread.joinable()) {
            m_thread.detach();
        }
    }
    ScanThread(const ScanThread&) = delete;
    ScanThread& operator=(const ScanThread&) = delete;

    // Waits up to `limit` for the loop to end; true (and the thread joined) when it did. Otherwise
    // the thread is let go: it ends on its own after its pass, or with the process.
    bool join_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_state->mutex);
        bool ended = m_state->ended.wait_for(lock, limit, [this] { return m_state->done; });
        lock.unlock();
        if (ended) {
            m_thread.join();
        } else {
            m_thread.detach();
        }
        return ended;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
    };
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

// The interface in a browser window without the browser's own frame, where the system has a
// browser that can do it (Edge or Chrome on Windows), in a browser profile of the application's
// own; elsewhere, and when none could be started, a normal tab of the default browser.
void open_app_window(const core::Host& host, const std::string& url, const fs::path& data_dir) {
    if (core::is_windows(host.platform)) {
        std::vector<fs::path> candidates;
        for (const char* variable : {"PROGRAMFILES(X86)", "PROGRAMFILES", "LOCALAPPDATA"}) {
            if (auto folder = host.env.non_empty(variable)) {
                fs::path base = core::path_of_text(*folder);
                candidates.push_back(base / "Microsoft" / "Edge" / "Application" / "msedge.exe");
                candidates.push_back(base / "Google" / "Chrome" / "Application" / "chrome.exe");
            }
        }
        for (const char* program : {"msedge.exe", "chrome.exe"}) {
            for (const fs::path& folder : search_path_folders(host.env.get("PATH").value_or(""))) {
                std::error_code ec;
                if (fs::is_regular_file(folder / program, ec)) {
                    candidates.push_back(folder / program);
                    break;
                }
            }
        }
        const std::string profile = core::path_text(data_dir / WEBVIEW_PROFILE_FOLDER);
        for (const fs::path& candidate : candidates) {
            std::error_code ec;
            if (!fs::is_regular_file(candidate, ec)) {
                continue;
            }
            try {
                host.start({core::path_text(candidate), "--app=" + url, "--user-data-dir=" + profile});
                g_log.info("интерфейс: окно-режим " + core::display_text(candidate.filename()));
                return;
            } catch (const std::exception& failure) {
                g_log.exception("не удалось открыть окно-режим через " + core::quoted_path(candidate), failure);
            }
        }
        g_log.warning("Edge/Chrome не найдены — открываю во вкладке браузера");
    }
    if (!host.open(url)) {
        g_log.warning("не удалось открыть браузер: " + url);
    }
}

// Shows a start-up failure to the player and in the log; the answer is the run's exit status.
int fail_start(const Desktop& desktop, const std::string& what, const fs::path& log_file) {
    const std::string message = "Не удалось запустить агент: " + what;
    g_log.error(message);
    try {
        desktop.show_failure(message, log_file);
    } catch (const std::exception& failure) {
        g_log.exception("не удалось показать сообщение о сбое", failure);
    }
    return 1;
}

// The window mode after start-up: the native window, else the tray and the browser window, else
// the browser window alone, then the shutdown. `url` is the interface to show.
int run_window(const std::shared_ptr<Collector>& collector, bool scans, const std::string& url,
               const fs::path& data_dir, const Desktop& desktop) {
    std::optional<ScanThread> scan;
    if (scans) {
        scan.emplace(collector);
    }

    WindowOutcome outcome;
    try {
        outcome = desktop.show_window(url);
    } catch (const std::exception& failure) {
        outcome = {WindowOutcome::Kind::failed, failure.what()};
    }
    std::unique_ptr<TrayIcon> tray;
    if (outcome.kind == WindowOutcome::Kind::closed) {
        collector->stop.request();
    } else {
        if (outcome.kind == WindowOutcome::Kind::missing) {
            g_log.info("встроенного окна нет (" + outcome.detail + ") — открываю окно браузера");
        } else {
            g_log.exception("встроенное окно не запустилось — открываю окно браузера",
                            std::runtime_error(outcome.detail));
        }
        // The tray's own copy of what it needs: its callbacks may run while this function unwinds.
        std::shared_ptr<Collector> owner = collector;
        StatusSource status = [owner]() -> std::map<std::string, int64_t> {
            try {
                return owner->store->stats();
            } catch (const std::exception&) {
                return {};
            }
        };
        tray = desktop.make_tray(
            url, [owner] { owner->stop.request(); }, std::move(status));
        if (tray && tray->build()) {
            open_app_window(collector->host, url, data_dir);
            // A signal only sets the stop flag, and the tray's loop knows nothing of the flag:
            // this thread carries it there (the system tray's stop may be called from any thread).
            std::thread relay([&collector, &tray] {
                while (!collector->stop.wait_for(FALLBACK_WAIT_STEP)) {
                }
                tray->stop();
            });
            tray->run_blocking();
            collector->stop.request();
            relay.join();
        } else {
            tray.reset();
            g_log.warning("нет ни встроенного окна, ни значка в трее — открываю окно браузера");
            open_app_window(collector->host, url, data_dir);
            while (!collector->stop.wait_for(FALLBACK_WAIT_STEP)) {
            }
        }
    }

    g_log.info("остановка");
    bool scan_ended = !scan || scan->join_for(SCAN_JOIN_LIMIT);
    if (tray) {
        tray->stop();
    }
    collector->running.stop();
    if (scan_ended) {
        collector->store->close();
    } else {
        // The thread is inside a pass (a slow upload or disk). Closing the store now would wait
        // for its statement in flight; instead the store closes when the thread lets go of it,
        // or the process ends first, which SQLite's journal makes safe.
        g_log.warning("скан не закончил проход за " + std::to_string(SCAN_JOIN_LIMIT.count()) +
                      " с — база закроется, когда он закончит");
    }
    return 0;
}

}  // namespace

int run(const core::Host& host, const std::vector<std::string>& args, const Desktop& desktop) {
    if (has_argument(args, "--version")) {
        std::cout << "korvane-agent-desktop " << AGENT_VERSION << std::endl;
        return 0;
    }
    AppExecutable app_executable(host.executable);

    const fs::path data_dir = agent::default_state_dir(host);
    const fs::path log_file = data_dir / "agent.log";
    try {
        fs::create_directories(data_dir);
        core::log::setup_file(log_file, core::log::Level::info);
    } catch (const std::exception& failure) {
        // Without its folder the application can keep nothing; say so where the player looks.
        core::log::setup_stderr(core::log::Level::info);
        return fail_start(desktop, failure.what(), log_file);
    }
    g_log.info(std::string("старт, версия ") + AGENT_VERSION + ", платформа " + host.platform);

    bool another_instance = false;
    std::unique_ptr<InstanceGuard> instance;
    try {
        instance = desktop.claim_instance();
        another_instance = instance && instance->another_running();
    } catch (const std::exception& failure) {
        g_log.exception("не удалось создать singleton-мьютекс (не критично)", failure);
    }
    const bool background = has_argument(args, "--background");
    const bool idle_exit = core::is_macos(host.platform);

    if (another_instance) {
        if (background) {
            g_log.info("экземпляр уже запущен — фоновый не нужен, выхожу");
            return 0;
        }
        bool raised = false;
        try {
            raised = desktop.raise_existing_window();
        } catch (const std::exception& failure) {
            g_log.exception("не удалось активировать существующее окно (не критично)", failure);
        }
        if (raised) {
            g_log.info("экземпляр уже запущен — активировал его окно, выхожу");
            return 0;
        }
        g_log.info("экземпляр уже запущен, но окна нет — продолжаю обычный старт");
    }

    std::shared_ptr<Collector> collector;
    try {
        agent::Config loaded = agent::Config::load(data_dir / "config.toml", data_dir);
        collector = std::make_shared<Collector>(host, loaded);
        const fs::path store_path = core::path_of_text(loaded.state_db);
        collector->store_lock = agent::lock_store(store_path);
        // An agent that holds the store's lock is another instance of this application (or the
        // command line's daemon) on this machine, whatever the system: there is no second scan.
        if (!collector->store_lock && background) {
            g_log.info("экземпляр уже запущен — фоновый не нужен, выхожу");
            return 0;
        }
        collector->store = std::make_unique<state::Store>(store_path, *host.clock);
        ui::effective_config(collector->config, *collector->store);
        // The stop flag also cancels an upload under way: a backend that never answers must not
        // hold up the exit.
        collector->uploader = std::make_unique<agent::Uploader>(collector->config, agent::UPLOAD_TIMEOUT,
                                                                agent::UploaderHooks{host.clock, &collector->stop});
    } catch (const std::exception& failure) {
        return fail_start(desktop, failure.what(), log_file);
    }
    const bool owns_store = collector->store_lock != nullptr;
    if (owns_store) {
        collector->running.build_digests(*collector->store);
        collector->running.start_tank_reference(data_dir);
    }

    StopOnSignals signals(collector->stop);

    const int64_t configured_port = collector->config.get().ui_port;
    bool has_server = false;
    if (owns_store) {
        try {
            collector->running.serve(collector->config, *collector->store, configured_port, /*open_browser=*/false);
            has_server = true;
        } catch (const std::exception& failure) {
            g_log.error("UI не поднялся на порту " + std::to_string(configured_port) + ": " + failure.what());
            if (background) {
                g_log.info("фоновый экземпляр не нужен — агент уже запущен, выхожу");
                collector->running.stop();
                collector->store->close();
                return 0;
            }
        }
    }
    collector->notifier = std::make_unique<session_notify::SessionNotifier>(
        *collector->store, session_notify::session_gap_s(host.env), *host.clock, host.platform);
    collector->last_activity = host.clock->wall();

    if (background) {
        g_log.info("фоновый режим: без окна, слежу за боями во время игры");
        if (autostart::is_game_running(host)) {
            session_notify::notify_background_started(*collector->store, host.platform);
        }
        scan_loop(*collector, idle_exit);
        g_log.info("остановка (фон)");
        collector->running.stop();
        collector->store->close();
        return 0;
    }

    if (!owns_store) {
        g_log.info("база занята другим экземпляром — окно на его сервере, свой скан не поднимаю");
    } else if (!has_server) {
        // This process holds the store, so no other agent collects its battles: it scans without
        // an interface, as the command line's daemon does when no port is free.
        g_log.warning("своего интерфейса нет — бои собираю без него");
    }
    // The window shows the port this process's server took, which is a later one when the
    // configured port was busy; without a server of its own, the configured port, where the
    // instance holding the store answers when there is one.
    const std::string url = address(has_server ? collector->running.server->port() : configured_port);
    return run_window(collector, /*scans=*/owns_store, url, data_dir, desktop);
}

}  // namespace korvane_agent::launcher
