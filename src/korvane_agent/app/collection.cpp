/*
 * Holds the pieces of the agent's collection loop and the Running bundle of background services.
 * lock_store guards the store with a sibling lock file, and pause_between_passes turns the poll
 * interval into a sleep that stop interrupts. scan_iteration runs one pass: the effective
 * configuration, the pinger, the scan, then the notifier. Running owns one Workers through which
 * the tank reference, updater, pinger, digest build and UI server start their threads; stop shuts
 * the server down first.
 */
#include "korvane_agent/app/collection.h"

#include <cmath>

#include "korvane_agent/app/ui/settings_overlay.h"

namespace korvane_agent::agent {

namespace fs = std::filesystem;

namespace {

// Battles per transaction of the digest build: a write of a few milliseconds, short enough that
// the scan and the uploader never wait long for the store.
constexpr std::size_t DIGEST_BLOCK = 256;

tankopedia::Settings tank_settings(const core::Host& host) {
    // The host's clock replaces the one from the environment, so the tank reference keeps the same
    // time as the rest of Running.
    tankopedia::Settings settings = tankopedia::Settings::from_environment(host.env);
    settings.clock = host.clock;
    return settings;
}

}  // namespace

std::unique_ptr<core::FileLock> lock_store(const fs::path& store_path) {
    // A bare file name has no parent, so no directory is created for it.
    if (store_path.has_parent_path()) {
        fs::create_directories(store_path.parent_path());
    }
    fs::path lock_path = store_path;
    // The lock is a separate file named after the store (store.db gives store.db.lock).
    lock_path += ".lock";
    return core::FileLock::try_acquire(lock_path);
}

int64_t pause_steps(double poll_interval_s) {
    // Whole tenths of a second, truncated: 2.57 s gives 25 steps, a 2.5 s pause. NaN, infinity,
    // zero, negatives and anything under 0.1 s give 0.
    double steps = std::trunc(poll_interval_s * 10);
    return std::isfinite(steps) && steps > 0 ? static_cast<int64_t>(steps) : 0;
}

void pause_between_passes(const Config& config, const core::Clock& clock, const core::StopSignal& stop) {
    clock.sleep_for(static_cast<double>(pause_steps(config.poll_interval_s)) / 10.0, stop);
}

int scan_iteration(SharedConfig& config, state::Store& store, Uploader* uploader, const ScanHooks& hooks,
                   telemetry::Pinger& pinger, session_notify::SessionNotifier& notifier) {
    // ui::effective_config runs first, so the pinger and the scan read its result through
    // config.get().
    ui::effective_config(config, store);
    pinger.launch(config.get(), store);
    int added = scan_once(config.get(), store, uploader, hooks);
    notifier.on_scan(added);
    return added;
}

// tanks, updater and pinger are handed workers while being built, so workers must already be
// constructed.
Running::Running(const core::Host& host)
    : host(host),
      tanks(tank_settings(host), workers),
      updater(workers, host, updater::Updater::options_of(host)),
      pinger(workers, host) {}

Running::~Running() { stop(); }

void Running::build_digests(state::Store& store) {
    workers.start("digests", [&store](const core::StopSignal& stop) {
        // The predicate lets the build end early once stop is requested.
        store.build_digests(DIGEST_BLOCK, [&stop] { return stop.requested(); });
    });
}

void Running::start_tank_reference(const fs::path& data_dir) {
    // A failure to start the tank reference is swallowed; the agent runs on without it.
    try {
        tanks.start_background(data_dir);
    } catch (const std::exception&) {
    }
}

void Running::serve(SharedConfig& config, state::Store& store, int64_t port, bool open_browser) {
    ui::Context context{config, store, host};
    // Captures a pointer to this Running's host, valid as long as this Running lives.
    const core::Host* machine = &host;
    context.autostart_status = [machine](const Config& current) { return ui::autostart_state(current, *machine); };
    context.updater = &updater;
    context.tanks = &tanks;
    server = ui::serve(std::move(context), workers, "127.0.0.1", static_cast<int>(port), open_browser);
}

void Running::stop() {
    // The server is shut down before workers.stop joins the threads.
    if (server) {
        server->shutdown();
    }
    workers.stop();
}

}  // namespace korvane_agent::agent
