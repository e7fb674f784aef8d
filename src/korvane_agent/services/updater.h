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
// Threads: check_async() starts "update-check", start_assisted_install() starts "update-dl", both
// on the Workers the updater was given; they keep what they use of the updater alive themselves,
// and a stop of the Workers abandons their requests. Neither lock is held across the network or a
// tool. The store a check writes into must outlive the Workers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/host.h"
#include "core/json.h"
#include "core/workers.h"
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

// The version endpoint's address: KORVANE_VERSION_URL of `env` when set and not empty, else the
// upload address with its last "/" and what follows replaced by "/version"; then "?platform=" and
// "&current=" with the values as they are.
std::string version_url(const std::string& backend_url, const std::string& platform, const core::Environment& env);

// The backend's version answer: an object with a non-empty `latest`, or nothing (network failure,
// error status, time-out, not JSON: logged at debug level; a value without `latest`: silently).
// `cancel`, when given, abandons the request once it turns true.
std::optional<Json> fetch(const core::Host& host, const std::string& backend_url, const std::string& token = "",
                          std::chrono::milliseconds timeout = std::chrono::seconds(15),
                          const std::atomic<bool>* cancel = nullptr);

// What the updater depends on besides the host, the network and the store; tests replace each.
struct Options {
    bool msix = false;                  // running from the Windows store package: no checks, no record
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
    // Times, the platform word and the programs it runs (hdiutil, spctl, codesign, open) come from
    // `host`, which is copied. `workers` runs its threads and must outlive the updater's use.
    Updater(core::Workers& workers, const core::Host& host, Options options = {});
    // The options of this machine: `msix` as running_in_msix() says of the host's environment, and
    // KORVANE_VOLUMES_ROOT, when set and not empty, as `volumes_root`.
    static Options options_of(const core::Host& host);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    const Options& options() const;
    const core::Host& host() const;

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

}  // namespace korvane_agent::updater
