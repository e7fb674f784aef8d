#pragma once
// What the command line's daemon and the desktop application share around the scan loop: the lock
// that keeps one agent per store, the services that run beside the loop, one iteration of the loop
// and the pause after it. Both faces wire these the same way; only what surrounds the loop (a
// terminal, or a window, a tray and a log file) differs.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/clock.h"
#include "core/host.h"
#include "core/platform.h"
#include "core/workers.h"
#include "korvane_agent/app/ui/server.h"
#include "korvane_agent/services/agent/config.h"
#include "korvane_agent/services/agent/scan.h"
#include "korvane_agent/services/agent/uploader.h"
#include "korvane_agent/services/session_notify.h"
#include "korvane_agent/services/tankopedia.h"
#include "korvane_agent/services/telemetry.h"
#include "korvane_agent/services/updater.h"
#include "korvane_agent/state/store.h"

namespace korvane_agent::agent {

// The lock that makes an agent the only one on its store, on the file "<store>.lock" beside it: two
// agents on one queue would send the same battles twice. Nothing when another process (or another
// holder in this one) has it. Creates the store's folder. Throws when that folder cannot be made or
// the file cannot be opened.
std::unique_ptr<core::FileLock> lock_store(const std::filesystem::path& store_path);

// Number of 0.1 s pause steps between two passes: poll_interval_s x 10, truncated toward zero.
int64_t pause_steps(double poll_interval_s);

// The pause after a pass: pause_steps of `config` tenths of a second on `clock`, cut short as soon
// as `stop` is requested.
void pause_between_passes(const Config& config, const core::Clock& clock, const core::StopSignal& stop);

// One iteration of the scan loop: the settings overlay applied, the usage ping launched, one pass
// with `uploader` (none: nothing is sent), and the notifier told how many battles it queued.
// Returns that number. Throws what the overlay and the pass throw (a store that fails or is closed).
int scan_iteration(SharedConfig& config, state::Store& store, Uploader* uploader, const ScanHooks& hooks,
                   telemetry::Pinger& pinger, session_notify::SessionNotifier& notifier);

// What runs beside the scan loop: the tank reference, the update checker, the usage pinger, the
// interface server, and the one Workers that runs their threads. Stopping (or going away) stops
// the workers first, so every thread has ended before the services it uses, and then the store,
// are destroyed.
//
// Lifetimes: `host` outlives the object; the store and the configuration given to build_digests
// and serve outlive stop().
struct Running {
    explicit Running(const core::Host& host);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    // Battles stored without a digest (by an earlier build, or whose payload someone changed) get
    // one in the background, a block at a time; until then the views read their payloads.
    void build_digests(state::Store& store);
    // The tank names and pictures the page shows come from the reference cache kept in `data_dir`;
    // it keeps itself fresh in the background. Without it the page still works, only with bare
    // ids, so a failure to start it is ignored.
    void start_tank_reference(const std::filesystem::path& data_dir);
    // Starts the interface on the first free port from `port` up (server->port() says which).
    // Throws ui::NoFreePort when none is free.
    void serve(SharedConfig& config, state::Store& store, int64_t port, bool open_browser);
    // Shuts the server down and stops and joins every background thread. Idempotent; later
    // attempts to start background work (a usage ping) do nothing.
    void stop();

    const core::Host& host;
    core::Workers workers;
    tankopedia::Tankopedia tanks;
    updater::Updater updater;
    telemetry::Pinger pinger;
    std::unique_ptr<ui::Server> server;
};

}  // namespace korvane_agent::agent
