#pragma once
// Anonymous usage pings: about once a day the backend learns that an installation is active. The
// payload holds a random installation id (no relation to the player's account), the program's
// version, the platform, the interface language and the server region; no battle data.
//
// Pings are off when KORVANE_NO_TELEMETRY is set to anything non-empty or the configuration's
// `telemetry` is false; then nothing is sent and no installation id is created. Every failure is
// a debug line only.
//
// Thread safety: ping() may run on any thread; the store serialises its own access. A Pinger
// guards its spawn time with its own mutex; its ping threads run on the owner's Workers, which
// joins them, so the store and the host must outlive that Workers.

#include <atomic>
#include <chrono>
#include <string>

#include "core/host.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "core/workers.h"
#include "korvane_agent/services/agent/config.h"

namespace korvane_agent::state {
class Store;
}

namespace korvane_agent::telemetry {

inline constexpr const char* INSTALL_ID_KEY = "install_id";
inline constexpr const char* LAST_PING_KEY = "telemetry_last_ping";
inline constexpr double PING_INTERVAL_S = 72000.0;  // 20 hours between two sent pings
inline constexpr double _SPAWN_THROTTLE_S = 900.0;  // 15 minutes between two started ping threads
inline constexpr std::chrono::seconds PING_TIMEOUT{15};

// The stored installation id, or a new random one (a version-4 UUID as 32 lower-case hex digits)
// stored under "install_id".
std::string install_id(state::Store& store);

// KORVANE_TELEMETRY_URL of `env` when set and not empty; else the upload address with its last "/"
// and what follows replaced by "/telemetry".
std::string ping_url(const agent::Config& config, const core::Environment& env);

// Pings are off: KORVANE_NO_TELEMETRY non-empty in `env`, or `telemetry` false.
bool _disabled(const agent::Config& config, const core::Environment& env);

// {"install_id", "version", "platform", "ui_lang" ("ru" when empty), "server" (null when empty)}.
// Creates the installation id on first use.
core::Json payload(const agent::Config& config, state::Store& store, const std::string& platform);

// Sends one ping when pings are on and (unless `force`) 20 hours have passed since the last one the
// backend accepted (by `host`'s wall clock); true when it was sent and accepted, which stores the
// time. Never throws for network failures or refusals; a store failure propagates. `cancel`, when
// given, abandons a request in flight once it turns true.
bool ping(const core::Host& host, const agent::Config& config, state::Store& store, bool force = false,
          const std::atomic<bool>* cancel = nullptr);

// Starts pings on `workers`, threads named "telemetry-ping", at most one per 900 s of the host's
// monotonic clock. A stop of `workers` abandons the request in flight.
class Pinger {
public:
    Pinger(core::Workers& workers, const core::Host& host) : m_workers(workers), m_host(host) {}
    Pinger(const Pinger&) = delete;
    Pinger& operator=(const Pinger&) = delete;

    // Returns at once; true when a ping thread was started. The thread uses `store` until it ends.
    bool launch(const agent::Config& config, state::Store& store);

private:
    core::Workers& m_workers;
    const core::Host& m_host;
    core::Mutex m_mutex;
    bool m_spawned GUARDED_BY(m_mutex) = false;
    double m_spawned_at GUARDED_BY(m_mutex) = 0.0;
};

}  // namespace korvane_agent::telemetry
