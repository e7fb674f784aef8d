#pragma once
// The tank reference cache: tank names, classes, tiers, nations and flags from the backend's
// reference service, kept in memory and in "tankopedia.json" in the data folder and refreshed in
// the background; tank pictures proxied and kept in "tank_img"; the stripe and achievement
// catalogues and the expected values of the WN8 rating, kept in memory once fetched.
//
// Nothing here fails its caller for a network, TLS, HTTP or parse failure (except `_get`, whose
// failure is its result): the answer is empty or absent, with the log line of the failure, and the
// interface falls back on what the battle record carries. After one successful load the cache
// file lets the interface work without a network.
//
// Thread safety: every member of Tankopedia may run on any number of threads at once. The tank
// map is published whole: a refresh builds a new immutable map and swaps one pointer under a
// mutex, so a reader keeps a consistent map without locking. The small state (map pointer, fetch
// time, catalogue caches, the started and retry flags) sits behind the object's own mutex, which
// is never held across a request or a file operation; two misses of one key may both fetch.
//
// Threads: start_background() starts "tankopedia" (a refresh every 6 hours), maybe_refresh() at
// most one "tankopedia-retry" at a time, both on the Workers the cache was given. stop() (and the
// destructor) cancels their requests and waits for them to end, within about a second; a stop of
// the Workers does the same. The daemon owns the one instance of the program and stops it before
// the HTTP library is cleaned up, so no transfer runs into a torn-down library.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/clock.h"
#include "core/host.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "core/workers.h"

namespace korvane_agent::tankopedia {

using core::Json;

// The reference service used when KORVANE_TANKOPEDIA_BASE is not set.
inline constexpr const char* DEFAULT_BASE = "https://api.korvane.app";

inline constexpr double _TTL = 86400.0;                       // a fresher non-empty list is not fetched again
inline constexpr std::chrono::seconds _REFRESH_EVERY{21600};  // pause of the background refresher
inline constexpr std::chrono::seconds _TIMEOUT{15};           // every request of this module

inline constexpr const char* CACHE_FILE = "tankopedia.json";
inline constexpr const char* IMAGE_DIR = "tank_img";

// Tank id → tank record: {name, type, tier, nation, isPremium, isCollectible[, name_ru]}, keys in
// this order. A published map is never changed.
using TankMap = std::map<int64_t, Json>;
using TankMapPtr = std::shared_ptr<const TankMap>;

// Tank id → {damage, frags, spot, def, winrate} as doubles.
using ExpectedValues = std::map<int64_t, Json>;

// A failure of `_get`. `status` is set when the service answered outside 200–299, and `body` is
// then its answer; a time-out, a refused connection or a certificate error has no status.
class GetError : public std::runtime_error {
public:
    GetError(std::string message, std::optional<long> status = std::nullopt, std::string body = {})
        : std::runtime_error(std::move(message)), status(status), body(std::move(body)) {}

    std::optional<long> status;
    std::string body;
};

// Fixed for the life of an instance.
struct Settings {
    std::string base = DEFAULT_BASE;  // without trailing "/"
    std::string region = "WG";
    std::string name_region = "LESTA";  // empty or equal to `region`: no merged Russian names
    std::chrono::milliseconds timeout = _TIMEOUT;
    std::chrono::milliseconds refresh_every = _REFRESH_EVERY;
    // The list's fetch time and its age are this clock's wall time; it must outlive the cache.
    const core::Clock* clock = &core::system_clock();

    // KORVANE_TANKOPEDIA_BASE, KORVANE_TANKOPEDIA_REGION and KORVANE_TANKOPEDIA_NAME_REGION of `env`;
    // a variable that is set replaces the default even when empty.
    static Settings from_environment(const core::Environment& env);
};

// `base` without its trailing "/" characters.
std::string strip_base(std::string base);

class Tankopedia {
public:
    // Background work runs on `workers`, which must outlive the cache's use of it.
    Tankopedia(Settings settings, core::Workers& workers);
    ~Tankopedia();  // stop()
    Tankopedia(const Tankopedia&) = delete;
    Tankopedia& operator=(const Tankopedia&) = delete;

    const std::string& base() const { return m_settings.base; }
    const Settings& settings() const { return m_settings; }

    // The first call sets the data folder, loads the cache file and starts the refresher; every
    // later call does nothing (the first caller's folder stays). Nothing after stop().
    void start_background(const std::filesystem::path& data_dir);

    // Fetches the tank list (and the names of the name region) when the map is empty, older than
    // _TTL, or `force` is set, and publishes and stores it. Failures are logged, never thrown.
    void refresh(bool force = false);

    TankMapPtr get_map() const;  // never null
    double fetched_at() const;

    // When the map is empty and no retry runs, starts one "tankopedia-retry" thread that refreshes
    // with force. Returns whether it started one.
    bool maybe_refresh();
    bool retry_running() const { return m_refreshing.load(); }
    // How many passes the refresher has finished (each a refresh, whatever its outcome).
    int refresher_passes() const { return m_passes.load(); }

    // The tank's picture: "normal" when `kind` is exactly that, else "preview"; from the disk
    // cache when its file is not empty, else from the service (then stored). Absent on any failure.
    std::optional<std::string> image(int64_t tank_id, std::string_view kind);
    // The same for a tank id in decimal text; throws std::invalid_argument when it is not one.
    std::optional<std::string> image(std::string_view tank_id, std::string_view kind);

    Json stripes(const std::string& lang = "ru");  // stripe id → stripe entry (a JSON object)
    Json achievements(const std::string& lang = "ru",
                      const std::optional<std::string>& region = std::nullopt);  // id → entry
    ExpectedValues wn8_expected(const std::string& region = "WG");

    // GET `url` with "User-Agent: korvane-agent", the time-out, redirects followed and the
    // program's TLS trust; the body of a 2xx answer. Throws GetError.
    std::string _get(const std::string& url) const;

    // Cancels the tank list requests running, wakes the background threads and waits until they
    // have ended. Later calls
    // to start_background and maybe_refresh do nothing, and refresh() fetches nothing; pictures and
    // catalogues still work.
    void stop();

    // Where the cache file and the pictures live: the data folder, or the working folder before
    // start_background.
    std::filesystem::path data_dir() const;

private:
    void load_cache_file();
    void refresher_loop();
    // Runs `body` on the workers as `name`, counted so that stop() can wait for it; false when the
    // cache or the workers are stopping.
    bool run_task(const char* name, std::function<void()> body);
    // The entries of the tank list of `region`. Throws on any failure of the request or its answer.
    Json fetch_list(const std::string& region) const;
    std::string get(const std::string& url, const std::atomic<bool>* cancel) const;

    const Settings m_settings;
    core::Workers& m_workers;
    // Requested by stop() or by a stop of the workers; shared with the workers' stop hook, which
    // may run after this object is gone.
    const std::shared_ptr<core::StopSignal> m_halt;

    mutable core::Mutex m_mutex;
    TankMapPtr m_map GUARDED_BY(m_mutex);
    double m_fetched_at GUARDED_BY(m_mutex) = 0.0;
    std::optional<std::filesystem::path> m_data_dir GUARDED_BY(m_mutex);
    bool m_started GUARDED_BY(m_mutex) = false;
    int m_tasks GUARDED_BY(m_mutex) = 0;  // background bodies running
    std::unordered_map<std::string, Json> m_stripes GUARDED_BY(m_mutex);
    std::unordered_map<std::string, Json> m_achievements GUARDED_BY(m_mutex);
    std::unordered_map<std::string, ExpectedValues> m_expected GUARDED_BY(m_mutex);
    std::condition_variable m_tasks_done;  // with m_mutex: m_tasks fell

    std::atomic<bool> m_refreshing{false};  // a retry thread runs
    std::atomic<int> m_passes{0};
};

// The tank list kept in `file` (CACHE_FILE of a data folder) and the wall time it was fetched at;
// nothing when the file is missing or cannot be read (a debug log line says why). What a cache
// started on that folder begins with, for a caller that wants the list without starting anything.
std::optional<std::pair<TankMapPtr, double>> read_cache_file(const std::filesystem::path& file);

// Decimal text of an int64: an optional "-" and 1 to 19 digits, nothing else, within range.
std::optional<int64_t> parse_tank_id(std::string_view text);

}  // namespace korvane_agent::tankopedia
