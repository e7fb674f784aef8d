#include "korvane_agent/app/daemon.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>

#include "core/clock.h"
#include "core/host.h"
#include "core/json.h"
#include "core/log.h"
#include "core/path_text.h"
#include "core/platform.h"
#include "core/workers.h"
#include "korvane_agent/services/agent/config.h"
#include "korvane_agent/services/agent/scan.h"
#include "korvane_agent/services/agent/uploader.h"
#include "korvane_agent/services/paths.h"
#include "korvane_agent/services/session_notify.h"
#include "korvane_agent/state/store.h"
#include "korvane_agent/services/tankopedia.h"
#include "korvane_agent/services/telemetry.h"
#include "korvane_agent/services/updater.h"
#include "korvane_agent/app/ui/server.h"
#include "korvane_agent/app/ui/settings_overlay.h"
#include "korvane_agent/services/version.h"

namespace korvane_agent::agent {

namespace fs = std::filesystem;

namespace {

const core::log::Logger g_log("korvane-agent");

const std::string ANOTHER_AGENT_RUNNING = "другой агент уже работает с этой базой, выхожу: ";

// Battles per transaction of the digest build: a write of a few milliseconds, short enough that
// the scan and the uploader never wait long for the store.
constexpr std::size_t DIGEST_BLOCK = 256;

extern "C" void on_stop_signal(int) {
    // Only an atomic store here: logging is not safe inside a signal handler, so the loop logs the
    // stop when it sees the flag.
    stop_signal().request_from_signal();
}

// "['a', 'b']", or "—" for an empty list: how folder lists appear in the start-up line.
std::string quoted_list(const std::vector<fs::path>& folders) {
    if (folders.empty()) {
        return "—";
    }
    std::string out = "[";
    for (size_t i = 0; i < folders.size(); ++i) {
        out += (i ? ", " : "") + core::quoted_path(folders[i]);
    }
    return out + "]";
}

std::string stats_text(const std::map<std::string, int64_t>& stats) {
    std::string out = "{";
    bool first = true;
    for (const auto& [status, count] : stats) {
        out += (first ? "'" : ", '") + status + "': " + std::to_string(count);
        first = false;
    }
    return out + "}";
}

}  // namespace

std::unique_ptr<core::FileLock> lock_store(const fs::path& store_path) {
    if (store_path.has_parent_path()) {
        fs::create_directories(store_path.parent_path());
    }
    fs::path lock_path = store_path;
    lock_path += ".lock";
    return core::FileLock::try_acquire(lock_path);
}

core::StopSignal& stop_signal() {
    static core::StopSignal signal(/*for_signal_handlers=*/true);
    return signal;
}

int64_t pause_steps(double poll_interval_s) {
    double steps = std::trunc(poll_interval_s * 10);
    return std::isfinite(steps) && steps > 0 ? static_cast<int64_t>(steps) : 0;
}

int run_scan(const core::Host& host) {
    paths::Discovery discovery([&host] { return paths::find_dava_dirs(paths::SearchContext::of(host)); }, *host.clock);
    paths::SourcesPtr sources = discovery.get();
    std::string text = core::dump(paths::scan_json(*sources), core::JsonStyle::indented) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    if (sources->battle_results.empty()) {
        std::cerr << "\npapka battle_results не найдена — работаем по реплеям (помни про лимит ~100 файлов)."
                  << std::endl;
    }
    return 0;
}

namespace {

// What runs beside the scan loop while the daemon lives: the services that start background work,
// the interface server, and the one Workers that runs their threads. Going away stops the workers
// first, so every thread has ended before the services it uses (and then the store) are destroyed.
struct Running {
    explicit Running(const core::Host& host)
        : tanks(tank_settings(host), workers), updater(workers, host, updater::Updater::options_of(host)),
          pinger(workers, host) {}
    ~Running() { workers.stop(); }

    static tankopedia::Settings tank_settings(const core::Host& host) {
        tankopedia::Settings settings = tankopedia::Settings::from_environment(host.env);
        settings.clock = host.clock;
        return settings;
    }

    core::Workers workers;
    tankopedia::Tankopedia tanks;
    updater::Updater updater;
    telemetry::Pinger pinger;
    std::unique_ptr<ui::Server> server;
};

}  // namespace

int run_pipeline(const core::Host& host, const PipelineOptions& options) {
    if (!options.once) {
        // Installed first, so a stop asked for during start-up is honoured, not fatal.
        std::signal(SIGINT, on_stop_signal);
        std::signal(SIGTERM, on_stop_signal);
    }
    Config loaded;
    try {
        loaded = Config::load(core::path_of_text(options.config_path));
    } catch (const ConfigError& failure) {
        std::cerr << failure.what() << std::endl;
        return 1;
    }
    if (options.ui_port && *options.ui_port != 0) {
        loaded.ui_port = *options.ui_port;
    }
    SharedConfig config(loaded);

    // Held until the function returns, past the store's close. A daemon and a single pass are kept
    // out alike: a pass beside a running daemon would race it for the same battles, and the daemon
    // does what the pass would do anyway.
    std::unique_ptr<core::FileLock> store_lock;
    try {
        store_lock = lock_store(core::path_of_text(loaded.state_db));
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << std::endl;
        return 1;
    }
    if (!store_lock) {
        g_log.warning(ANOTHER_AGENT_RUNNING + core::quoted_path(core::path_of_text(loaded.state_db)));
        return 0;
    }

    std::unique_ptr<state::Store> store;
    try {
        store = std::make_unique<state::Store>(core::path_of_text(loaded.state_db), *host.clock);
        ui::effective_config(config, *store);
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << std::endl;
        return 1;
    }
    std::unique_ptr<Uploader> uploader;
    if (!options.dry_run) {
        // The daemon's stop signal also cancels an upload under way and ends a flush between two
        // battles: a backend that never answers must not hold up the exit.
        uploader = std::make_unique<Uploader>([&config] { return config.get(); }, UPLOAD_TIMEOUT,
                                              UploaderHooks{host.clock, &stop_signal()});
    }
    auto [replay_dirs, results_dirs] = paths::resolve_dirs(config.get());
    g_log.info(std::string("agent ") + AGENT_VERSION + " | реплеи: " + quoted_list(replay_dirs) +
               " | battle_results: " + quoted_list(results_dirs));

    ScanHooks hooks;
    hooks.clock = host.clock;
    hooks.platform = host.platform;
    if (options.once) {
        // The pass's failures of the store (a full disk, a file that cannot be written) end the
        // run with their message, as a store that cannot be opened does.
        try {
            int added = scan_once(config.get(), *store, uploader.get(), hooks);
            g_log.info("готово: новых боёв " + std::to_string(added) + ", очередь " + stats_text(store->stats()));
        } catch (const std::exception& failure) {
            std::cerr << failure.what() << std::endl;
            store->close();
            return 1;
        }
        store->close();
        return 0;
    }

    {
        Running running(host);
        // Battles stored without a digest (by an earlier build, or whose payload someone changed)
        // get one in the background, a block at a time; until then the views read their payloads.
        // A single pass skips this: it serves no views, and what it stores gets its digest at once.
        running.workers.start("digests", [&store](const core::StopSignal& stop) {
            store->build_digests(DIGEST_BLOCK, [&stop] { return stop.requested(); });
        });
        if (!options.no_ui) {
            int64_t port = config.get().ui_port;
            // The page opens by itself only until the player has finished the onboarding.
            bool first_run = store->get_setting("onboarding_done", false) != core::Json(true);
            ui::Context context{config, *store, host};
            context.autostart_status = [&host](const Config& current) { return ui::autostart_state(current, host); };
            context.updater = &running.updater;
            context.tanks = &running.tanks;
            // The tank names and pictures the page shows come from the reference cache; it keeps
            // itself fresh in the background. Without it the page still works, only with bare ids.
            try {
                running.tanks.start_background(default_state_dir());
            } catch (const std::exception&) {
            }
            try {
                running.server = ui::serve(std::move(context), running.workers, "127.0.0.1", static_cast<int>(port),
                                           config.get().open_browser && first_run);
            } catch (const std::exception& failure) {
                g_log.warning("UI не поднялся на порту " + std::to_string(port) + ": " + failure.what());
            }
        }

        running.updater.check_async(config.get(), *store);
        running.pinger.launch(config.get(), *store);
        session_notify::SessionNotifier notifier(*store, session_notify::session_gap_s(host.env), *host.clock,
                                                 host.platform);
        // The pause between passes waits on the host's clock and ends early when a stop signal
        // arrives (the handler can only set the flag, which the wait looks at every 0.1 s).
        const core::StopSignal& stop = stop_signal();
        while (!stop.requested()) {
            try {
                ui::effective_config(config, *store);
                running.pinger.launch(config.get(), *store);
                int added = scan_once(config.get(), *store, uploader.get(), hooks);
                notifier.on_scan(added);
            } catch (const std::exception& failure) {
                g_log.exception("сбой итерации, продолжаю", failure);
            }
            double pause = static_cast<double>(pause_steps(config.get().poll_interval_s)) / 10.0;
            host.clock->sleep_for(pause, stop);
        }
        g_log.info("останавливаюсь…");
        // Leaving the block stops the server and the background work (update checks and pings in
        // flight are abandoned), and waits for every thread, before the store closes.
    }
    store->close();
    return 0;
}

}  // namespace korvane_agent::agent
