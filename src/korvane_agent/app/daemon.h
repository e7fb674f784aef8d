#pragma once
// The command line's pipeline modes: one scan pass (`--once`), or the daemon that scans every
// `poll_interval_s` seconds until SIGINT or SIGTERM.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace korvane_agent::agent {

struct PipelineOptions {
    std::string config_path;
    bool once = false;
    bool no_ui = false;
    std::optional<int64_t> ui_port;
    bool dry_run = false;
};

// Set by the signal handlers; the loop stops after the pass in progress and within 0.1 s of a pause.
std::atomic<bool>& stop_flag();

// Returns the exit status: 0 done, 1 when the configuration or the store cannot be used.
int run_pipeline(const PipelineOptions& options);

// The `--scan` mode: prints the discovered game folders; returns 0.
int run_scan();

// Number of 0.1 s pause steps between two passes: poll_interval_s x 10, truncated toward zero.
int64_t pause_steps(double poll_interval_s);

}  // namespace korvane_agent::agent
