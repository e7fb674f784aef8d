#pragma once
// The update check and, on macOS, the assisted install.
//
// The check asks the backend's version endpoint whether a newer release exists and keeps the
// answer in the store's settings ("update_info"), where the interface shows it as a banner.
// Installing is never silent and never replaces the running program: everywhere the page can open
// the release's web page; on macOS the agent can download the disk image, mount it read-only,
// check that the application inside passes Gatekeeper and is signed by our developer team, and
// open the volume's window so the player drags the application into Applications. An image that
// fails either check is never opened.
//
// Threads: check_async() starts "update-check", start_assisted_install() starts "update-dl"; both
// are detached and keep what they use alive themselves. Neither lock is held across the network
// or a tool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "korvane_agent/services/agent/config.h"

namespace korvane_agent::state {
class Store;
}

namespace korvane_agent::updater {

using core::Json;

// Least number of seconds between two started background checks.
inline constexpr double MIN_CHECK_INTERVAL_S = 600.0;
// Settings key of the update record.
inline constexpr const char* STORE_KEY = "update_info";
// The largest disk image accepted (300 MiB); anything larger is not what we publish.
inline constexpr std::size_t MAX_DMG_BYTES = 314572800;
// The Apple developer team whose signature the downloaded application must carry.
inline constexpr const char* EXPECTED_TEAM_ID = "K8RV3QZ7LM";
// Name of the downloaded image in the temporary folder; each attempt overwrites it.
inline constexpr const char* DMG_NAME = "KorvaneAgent-update.dmg";

// The numbers of a version text: each "."-separated piece's leading digits (0 when it has none).
std::vector<std::int64_t> _parse(std::string_view version);
// True when `candidate` is strictly newer than `current` (element-wise; a longer sequence with an
// equal prefix is newer).
bool is_newer(std::string_view candidate, std::string_view current);

// The version endpoint's address: KORVANE_VERSION_URL when set and not empty, else the upload
// address with its last "/" and what follows replaced by "/version"; then "?platform=" and
// "&current=" with the values as they are.
std::string version_url(const std::string& backend_url, const std::string& platform);

// The backend's version answer: an object with a non-empty `latest`, or nothing (network failure,
// error status, time-out, not JSON: logged at debug level; a value without `latest`: silently).
std::optional<Json> fetch(const std::string& backend_url, const std::string& token = "",
                          std::chrono::milliseconds timeout = std::chrono::seconds(15),
                          const std::string& platform = "");

// What the updater depends on besides the network and the store; tests replace each.
struct Options {
    std::string platform;  // platform word; empty: this system's
    bool msix = false;     // running from the Windows store package: no checks, no record
    std::function<double()> monotonic;  // seconds; empty: the steady clock
    std::function<double()> wall;       // seconds since the epoch; empty: the system clock
    std::filesystem::path temp_dir;     // where the image is written; empty: the system's
    // The folder under which the mount point that hdiutil names is listed; empty: the file
    // system's root. The tools always get the path as hdiutil named it.
    std::filesystem::path volumes_root;
    std::string team_id = EXPECTED_TEAM_ID;
    std::size_t max_dmg_bytes = MAX_DMG_BYTES;
    std::chrono::milliseconds download_timeout = std::chrono::seconds(60);
    std::chrono::milliseconds attach_time_limit = std::chrono::seconds(120);
    std::chrono::milliseconds detach_time_limit = std::chrono::seconds(60);
    std::chrono::milliseconds verify_time_limit = std::chrono::seconds(60);
    std::chrono::milliseconds open_time_limit = std::chrono::seconds(30);
};

class Updater {
public:
    explicit Updater(Options options = {});
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    const Options& options() const;

    // Fetches with the configuration's upload address and token, stores the record (null for an
    // up-to-date answer) and answers it; no answer leaves the stored record as it was.
    std::optional<Json> check(const agent::Config& cfg, state::Store& store);
    // The stored record; always nothing in the store package.
    std::optional<Json> cached(state::Store& store);
    // Starts check() on "update-check" unless one was started less than 600 s ago (by the
    // monotonic clock; a failed check counts as started) or in the store package. Returns at once.
    // REQUIRES: `store` outlives the check.
    void check_async(const agent::Config& cfg, state::Store& store);

    // A copy of the download state: {"status": "idle"}, {"status": "downloading", "pct": n},
    // {"status": "verifying"}, {"status": "mounted", "mount": path} or {"status": "error", "error": text}.
    Json download_state() const;
    // {"status": "unsupported"} off macOS or without a disk-image link; the running state when a
    // download or verification is under way (nothing new starts); else starts "update-dl" and
    // answers {"status": "downloading", "pct": 0}.
    Json start_assisted_install(const Json& update_info);

    // Waits until no thread of this updater runs any more; false when `limit` passed first.
    bool wait_idle(std::chrono::milliseconds limit) const;

    // The steps of the assisted install, public so each can be exercised alone.
    void _download(const std::string& url, const std::filesystem::path& dest);
    std::string _mount(const std::filesystem::path& dmg);
    void _detach(const std::string& mount);
    std::optional<std::filesystem::path> _find_app(const std::string& mount);
    void _verify_app(const std::filesystem::path& app);
    void _assisted_worker(const std::string& url);

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

// The process's own updater (this system's platform word, `msix` as running_in_msix() says), used
// by the interface routes and the daemon. KORVANE_VOLUMES_ROOT, when set and not empty, becomes its `volumes_root`.
Updater& default_updater();

}  // namespace korvane_agent::updater
