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
// guards its spawn time and its threads with its own mutex. Ping threads use the store they were
// given: whoever owns the store stops the pinger (stop()) before closing or destroying it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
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

// KORVANE_TELEMETRY_URL when set and not empty; else the upload address with its last "/" and what
// follows replaced by "/telemetry".
std::string ping_url(const agent::Config& config);

// Pings are off: KORVANE_NO_TELEMETRY non-empty, or `telemetry` false.
bool _disabled(const agent::Config& config);

// {"install_id", "version", "platform", "ui_lang" ("ru" when empty), "server" (null when empty)}.
// Creates the installation id on first use.
core::Json payload(const agent::Config& config, state::Store& store, const std::string& platform = "");

// Sends one ping when pings are on and (unless `force`) 20 hours have passed since the last one the
// backend accepted; true when it was sent and accepted, which stores the time. Never throws for
// network failures or refusals; a store failure propagates. `cancel`, when given, abandons a request
// in flight once it turns true.
bool ping(const agent::Config& config, state::Store& store, bool force = false,
          const std::atomic<bool>* cancel = nullptr);

// Seconds on a monotonic clock.
using Clock = std::function<double()>;

// Starts pings on background threads named "telemetry-ping", at most one per 900 s.
class Pinger {
public:
    explicit Pinger(Clock monotonic = nullptr);
    ~Pinger();  // stop()
    Pinger(const Pinger&) = delete;
    Pinger& operator=(const Pinger&) = delete;

    // Returns at once; true when a ping thread was started. The thread uses `store` until it ends.
    bool launch(const agent::Config& config, state::Store& store);
    // Abandons the requests in flight and waits for every ping thread to end. Later launches work.
    void stop();

private:
    Clock m_clock;
    std::mutex m_mutex;  // _spawn_lock
    bool m_spawned = false;
    double m_spawned_at = 0.0;
    struct Running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Running> m_threads;  // guarded by m_mutex; joined by stop() or the next launch once done
    std::atomic<bool> m_cancel{false};
};

// The process's pinger.
Pinger& process_pinger();
// process_pinger().launch(...): what the scan loops call on every iteration.
void ping_async(const agent::Config& config, state::Store& store);
// process_pinger().stop(): before the store the pings use goes away.
void stop_pings();

}  // namespace korvane_agent::telemetry
