#pragma once
// The command line's pipeline modes: one scan pass (`--once`), or the daemon that scans every
// `poll_interval_s` seconds until SIGINT or SIGTERM.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/host.h"
#include "core/platform.h"

namespace korvane_agent::agent {

struct PipelineOptions {
    std::string config_path;
    bool once = false;
    bool no_ui = false;
    std::optional<int64_t> ui_port;
    bool dry_run = false;
};

// Requested by the signal handlers; the loop stops after the battle being sent (whose upload is
// cancelled) or the pass in progress, and within 0.1 s of a pause.
core::StopSignal& stop_signal();

// Returns the exit status: 0 done, 1 when the configuration or the store cannot be used (a `--once`
// pass whose store fails midway included). One agent runs per store: the daemon and the single
// pass both hold a lock on "<state_db>.lock" for their whole run, and a run that finds it taken
// logs that another agent is working on that store and returns 0 without touching it. Time,
// programs, the platform word and the environment come from `host`; the pause between passes is
// `host`'s clock's. The daemon owns the services that run in the background and the Workers that
// runs their threads; leaving stops and joins them all before the store closes.
int run_pipeline(const core::Host& host, const PipelineOptions& options);

// The lock that makes the agent the only one on its store, on the file "<store_path>.lock": two
// agents on one queue would send the same battles twice. Nothing when another process holds it.
// Throws when the store's folder cannot be made or the file cannot be opened.
std::unique_ptr<core::FileLock> lock_store(const std::filesystem::path& store_path);

// The `--scan` mode: prints the game folders discovered on the machine `host` describes; returns 0.
int run_scan(const core::Host& host);

// Number of 0.1 s pause steps between two passes: poll_interval_s x 10, truncated toward zero.
int64_t pause_steps(double poll_interval_s);

}  // namespace korvane_agent::agent
