#pragma once
// Where the game keeps its replays and battle results, and which server a battle's owner plays on.
//
// The client (either edition) keeps its user data in a folder named "DAVAProject" whose place
// depends on the distribution, so the agent walks a short list of candidate roots with a fixed set
// of path patterns. Everything that branches on the system takes the platform word, the home folder
// and LOCALAPPDATA as values (`SearchContext`), so the Windows and macOS branches run anywhere.
//
// Thread safety: the free search functions (`candidate_roots`, `find_dava_dirs`, `build_sources`,
// `build_server_map`) share nothing. `Discovery` and `ServerMapCache` may be used from any number of
// threads: each guards its cached value with its own mutex and never holds it while searching the
// disk, so two callers that miss together may both search and the later result wins. Values they
// hand out are shared with the cache and immutable.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/host.h"
#include "core/json.h"
#include "korvane_agent/services/agent/config.h"

namespace korvane_agent::paths {

namespace fs = std::filesystem;

// Everything the search depends on that differs between machines.
struct SearchContext {
    std::string platform;                      // "win32", "darwin", "linux", ...
    fs::path home;                             // the user's home folder
    std::optional<std::string> local_appdata;  // LOCALAPPDATA; unset or empty means AppData/Local

    // The machine `host` describes: its platform word, home folder and LOCALAPPDATA.
    static SearchContext of(const core::Host& host);
    // This process: its platform word, home folder and environment.
    static SearchContext current();
};

// The roots of the system named in `context` that exist, in search order.
std::vector<fs::path> candidate_roots(const SearchContext& context);

// The DAVAProject patterns for a platform word, relative to a root, in search order. Segments are
// separated by "/"; "*" stands for any one folder name, dot-names included.
std::vector<std::string> dava_patterns(const std::string& platform);

// The DAVAProject folders, without duplicates: every pattern under a root in order, roots in order,
// stopping after the first root that gives any. A folder that cannot be listed ends only the
// pattern being listed.
std::vector<fs::path> find_dava_dirs(const SearchContext& context);

// The game's data folders: "replays" and "battle_results" of each DAVAProject, in that order.
struct Sources {
    std::vector<fs::path> replays;
    std::vector<fs::path> battle_results;
};
using SourcesPtr = std::shared_ptr<const Sources>;

// The existing "replays" and "battle_results" subfolders of `dava_dirs`, in their order.
Sources build_sources(const std::vector<fs::path>& dava_dirs);

// How long a discovery result is reused, in seconds.
inline constexpr double CACHE_TTL_S = 300.0;

// The cached discovery. The process has one (`discover_sources`); tests build their own over a fake
// home folder and a clock they move by hand.
class Discovery {
public:
    using Finder = std::function<std::vector<fs::path>()>;  // lists the DAVAProject folders

    // Ages are measured on `clock`'s monotonic time; `clock` must outlive the discovery.
    Discovery(Finder find_dava, const core::Clock& clock);

    // The cached result while it is younger than CACHE_TTL_S, else (or when `force`) a new search,
    // which is cached even when it found nothing.
    SourcesPtr get(bool force = false);

private:
    Finder m_find_dava;
    const core::Clock& m_clock;
    std::mutex m_mutex;
    SourcesPtr m_cached;  // guarded by m_mutex
    double m_cached_at = 0.0;
};

// The process-wide discovery over this machine's folders.
Discovery& process_discovery();
SourcesPtr discover_sources(bool force = false);

// The folders to scan: each list as configured (as given, existing or not) when it is not empty,
// else the discovered folders of that kind. An empty list is never a pin: a replays folder that
// appears after the first run (recording switched on later) is found by the next discovery, which
// is asked only when a list is empty and answers from its cache. Configured folders are stored
// texts (core::path_of_stored_text); one that does not decode is left out with a warning, and a
// list left empty that way takes the discovered folders too.
std::pair<std::vector<fs::path>, std::vector<fs::path>> resolve_dirs(const agent::Config& config,
                                                                     Discovery& discovery);
std::pair<std::vector<fs::path>, std::vector<fs::path>> resolve_dirs(const agent::Config& config);

// What `--scan` prints (after dumping with core::JsonStyle::indented): {"replays", "battle_results"},
// each a list of folder paths as text.
core::Json scan_json(const Sources& sources);

// Region words in battle_results subfolder names and their server codes, matched in this order.
struct RegionCode {
    const char* word;
    const char* code;
};
inline constexpr RegionCode REGION_CODE[] = {
    {"america", "NA"}, {"europe", "EN"}, {"asia", "ASIA"}, {"russia", "LESTA"}, {"lesta", "LESTA"},
};

// Account id -> server code. Account ids are unsigned 64-bit numbers.
using ServerMap = std::map<uint64_t, std::string>;
using ServerMapPtr = std::shared_ptr<const ServerMap>;

// The server code of an "<account>_<region>" folder name, when the name has that form, the account
// is a decimal number and the region text contains a known region word.
std::optional<std::pair<uint64_t, std::string>> parse_account_folder(const std::string& name);

// Reads the account folders directly inside each of `battle_results_dirs`; a later folder of the
// same account wins. A listing failure ends the reading with what was collected so far.
ServerMap build_server_map(const std::vector<fs::path>& battle_results_dirs);

// The cached server map, built from battle_results folders: those the scan actually reads (the
// configured ones, each empty list filled by the discovery). Only a non-empty map replaces the
// cached one built from the same folders; a map asked for other folders is built afresh.
class ServerMapCache {
public:
    explicit ServerMapCache(Discovery& discovery);

    // The cached map of the discovered folders unless it is empty or `force` is set; then a rebuild.
    ServerMapPtr get(bool force = false);
    // The same for the battle_results folders that `config` resolves to (resolve_dirs).
    ServerMapPtr get(const agent::Config& config, bool force = false);

private:
    ServerMapPtr get_for(const std::vector<fs::path>& battle_results_dirs, bool force);

    Discovery& m_discovery;
    std::mutex m_mutex;
    std::vector<fs::path> m_cached_dirs;  // guarded by m_mutex; the folders m_cached was built from
    ServerMapPtr m_cached;                // guarded by m_mutex; never null
};

// The process-wide server map over `process_discovery()`.
ServerMapPtr server_map(bool force = false);

// The server of a battle: "LESTA" for a ".tbreplay" file, else the configured server, else the
// owner's entry in the server map of the folders `config` resolves to (rebuilt once when the owner
// is missing), else the only entry of a one-account map, else nothing.
std::optional<std::string> resolve_server(const agent::Config& config, std::optional<uint64_t> account_id,
                                          const std::optional<fs::path>& source, ServerMapCache& servers);
std::optional<std::string> resolve_server(const agent::Config& config, std::optional<uint64_t> account_id,
                                          const std::optional<fs::path>& source);

}  // namespace korvane_agent::paths
