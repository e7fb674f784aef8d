#include "korvane_agent/app/daemon.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

#include "core/json.h"
#include "core/log.h"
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

extern "C" void on_stop_signal(int) {
    // Only an atomic store here: logging is not safe inside a signal handler, so the loop logs the
    // stop when it sees the flag.
    stop_flag().store(true);
}

// "['a', 'b']", or "—" for an empty list: how folder lists appear in the start-up line.
std::string quoted_list(const std::vector<fs::path>& folders) {
    if (folders.empty()) {
        return "—";
    }
    std::string out = "[";
    for (size_t i = 0; i < folders.size(); ++i) {
        std::string text = folders[i].string();
        std::string escaped;
        for (char c : text) {
            if (c == '\\' || c == '\'') {
                escaped.push_back('\\');
            }
            escaped.push_back(c);
        }
        out += (i ? ", '" : "'") + escaped + "'";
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

std::atomic<bool>& stop_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

int64_t pause_steps(double poll_interval_s) {
    double steps = std::trunc(poll_interval_s * 10);
    return std::isfinite(steps) && steps > 0 ? static_cast<int64_t>(steps) : 0;
}

int run_scan() {
    paths::SourcesPtr sources = paths::discover_sources();
    std::string text = core::dump(paths::scan_json(*sources), core::JsonStyle::indented) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    if (sources->battle_results.empty()) {
        std::cerr << "\npapka battle_results не найдена — работаем по реплеям (помни про лимит ~100 файлов)."
                  << std::endl;
    }
    return 0;
}

int run_pipeline(const PipelineOptions& options) {
    if (!options.once) {
        // Installed first, so a stop asked for during start-up is honoured, not fatal.
        std::signal(SIGINT, on_stop_signal);
        std::signal(SIGTERM, on_stop_signal);
    }
    Config loaded;
    try {
        loaded = Config::load(fs::path(options.config_path));
    } catch (const ConfigError& failure) {
        std::cerr << failure.what() << std::endl;
        return 1;
    }
    if (options.ui_port && *options.ui_port != 0) {
        loaded.ui_port = *options.ui_port;
    }
    SharedConfig config(loaded);

    std::unique_ptr<state::Store> store;
    try {
        store = std::make_unique<state::Store>(loaded.state_db);
        ui::effective_config(config, *store);
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << std::endl;
        return 1;
    }
    std::unique_ptr<Uploader> uploader;
    if (!options.dry_run) {
        uploader = std::make_unique<Uploader>([&config] { return config.get(); });
    }
    auto [replay_dirs, results_dirs] = paths::resolve_dirs(config.get());
    g_log.info(std::string("agent ") + AGENT_VERSION + " | реплеи: " + quoted_list(replay_dirs) +
               " | battle_results: " + quoted_list(results_dirs));

    if (options.once) {
        int added = scan_once(config.get(), *store, uploader.get());
        g_log.info("готово: новых боёв " + std::to_string(added) + ", очередь " + stats_text(store->stats()));
        store->close();
        return 0;
    }

    std::unique_ptr<ui::Server> server;
    if (!options.no_ui) {
        int64_t port = config.get().ui_port;
        // The page opens by itself only until the player has finished the onboarding.
        bool first_run = store->get_setting("onboarding_done", false) != core::Json(true);
        try {
            server = ui::serve(config, *store, "127.0.0.1", static_cast<int>(port),
                               config.get().open_browser && first_run);
        } catch (const std::exception& failure) {
            g_log.warning("UI не поднялся на порту " + std::to_string(port) + ": " + failure.what());
        }
    }

    updater::default_updater().check_async(config.get(), *store);
    telemetry::ping_async(config.get(), *store);
    session_notify::SessionNotifier notifier(*store, session_notify::session_gap_s());
    while (!stop_flag().load()) {
        try {
            ui::effective_config(config, *store);
            telemetry::ping_async(config.get(), *store);
            int added = scan_once(config.get(), *store, uploader.get());
            notifier.on_scan(added);
        } catch (const std::exception& failure) {
            g_log.exception("сбой итерации, продолжаю", failure);
        }
        for (int64_t step = pause_steps(config.get().poll_interval_s); step > 0 && !stop_flag().load(); --step) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    g_log.info("останавливаюсь…");
    if (server) {
        server->shutdown();
    }
    tankopedia::shutdown();
    // A ping thread uses the store: it is called off and waited for before the store closes.
    telemetry::stop_pings();
    // The update check writes its answer into the store; give one in flight a moment to finish.
    // One that takes longer finds the store closed and drops its answer.
    updater::default_updater().wait_idle(std::chrono::seconds(2));
    store->close();
    return 0;
}

}  // namespace korvane_agent::agent
