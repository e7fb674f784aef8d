#include "korvane_agent/services/paths.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <set>

#include "core/log.h"
#include "core/path_text.h"
#include "core/platform.h"
#include "core/text.h"

namespace korvane_agent::paths {

namespace {

const core::log::Logger g_log("korvane-agent");

// "a/b/c" -> {"a", "b", "c"}.
std::vector<std::string> split_segments(const std::string& pattern) {
    std::vector<std::string> segments;
    size_t start = 0;
    while (true) {
        size_t slash = pattern.find('/', start);
        segments.push_back(pattern.substr(start, slash - start));
        if (slash == std::string::npos) {
            return segments;
        }
        start = slash + 1;
    }
}

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

void append_new(std::vector<fs::path>& found, const fs::path& folder) {
    if (std::find(found.begin(), found.end(), folder) == found.end()) {
        found.push_back(folder);
    }
}

// Appends to `found` the folders under `dir` that match segments[index...], in the order the file
// system lists them. A named segment is handed to the file system as it is, so that a folder whose
// letter case differs still matches where the file system ignores case. Returns false as soon as a
// listing fails; what was appended before stays.
bool expand(const fs::path& dir, const std::vector<std::string>& segments, size_t index,
            std::vector<fs::path>& found) {
    if (index == segments.size()) {
        append_new(found, dir);
        return true;
    }
    if (segments[index] != "*") {
        fs::path next = dir / segments[index];
        return !is_folder(next) || expand(next, segments, index + 1, found);
    }
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec) && !expand(it->path(), segments, index + 1, found)) {
            return false;
        }
    }
    return !ec;
}

// The text of `text` without the blanks around it.
// Plain ASCII digits that fit the account id; signs, blanks and separators are not accepted.
std::optional<uint64_t> parse_account_id(const std::string& text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

SearchContext SearchContext::of(const core::Host& host) {
    return SearchContext{host.platform, host.home(), host.env.get("LOCALAPPDATA")};
}

SearchContext SearchContext::current() { return of(core::Host::of_process()); }

std::vector<fs::path> candidate_roots(const SearchContext& context) {
    std::vector<fs::path> rows;
    if (core::is_windows(context.platform)) {
        // An empty LOCALAPPDATA would make the roots relative to the working folder; treat it as unset.
        fs::path local = context.local_appdata && !context.local_appdata->empty()
                             ? core::path_of_text(*context.local_appdata)
                             : context.home / "AppData" / "Local";
        rows = {local / "wotblitz", local / "tanksblitz", local / "Packages"};
    } else if (core::is_macos(context.platform)) {
        // Application Support first: entering other applications' containers can raise a privacy
        // prompt, so Containers (the Mac App Store edition) is only reached when it is needed.
        rows = {context.home / "Library" / "Application Support", context.home / "Library" / "Containers"};
    } else {
        rows = {context.home / ".steam" / "steam" / "steamapps" / "compatdata",
                context.home / ".local" / "share" / "Steam" / "steamapps" / "compatdata"};
    }
    std::vector<fs::path> roots;
    for (const fs::path& row : rows) {
        std::error_code ec;
        if (fs::exists(row, ec)) {
            roots.push_back(row);
        }
    }
    return roots;
}

std::vector<std::string> dava_patterns(const std::string& platform) {
    if (core::is_macos(platform)) {
        // The container levels are named rather than wildcarded, so the search never walks a whole
        // container tree.
        return {"DAVAProject", "*/DAVAProject", "*/*/DAVAProject",
                "*/Data/Library/Application Support/*/DAVAProject",
                "*/Data/Library/Application Support/*/*/DAVAProject"};
    }
    std::vector<std::string> patterns;
    std::string prefix;
    for (int depth = 0; depth <= 5; ++depth) {
        patterns.push_back(prefix + "DAVAProject");
        prefix += "*/";
    }
    return patterns;
}

std::vector<fs::path> find_dava_dirs(const SearchContext& context) {
    std::vector<fs::path> found;
    std::vector<std::vector<std::string>> patterns;
    for (const std::string& pattern : dava_patterns(context.platform)) {
        patterns.push_back(split_segments(pattern));
    }
    for (const fs::path& root : candidate_roots(context)) {
        for (const auto& segments : patterns) {
            expand(root, segments, 0, found);  // a failed listing costs only this pattern
        }
        if (!found.empty()) {
            break;  // later roots only stand in for earlier ones that gave nothing
        }
    }
    return found;
}

Sources build_sources(const std::vector<fs::path>& dava_dirs) {
    Sources sources;
    for (const fs::path& dava : dava_dirs) {
        if (is_folder(dava / "replays")) {
            sources.replays.push_back(dava / "replays");
        }
        if (is_folder(dava / "battle_results")) {
            sources.battle_results.push_back(dava / "battle_results");
        }
    }
    return sources;
}

Discovery::Discovery(Finder find_dava, const core::Clock& clock) : m_find_dava(std::move(find_dava)), m_clock(clock) {}

SourcesPtr Discovery::get(bool force) {
    if (!force) {
        double now = m_clock.monotonic();
        std::lock_guard lock(m_mutex);
        if (m_cached && now - m_cached_at < CACHE_TTL_S) {
            return m_cached;
        }
    }
    // The search can take seconds; other callers keep reading the old value meanwhile.
    auto fresh = std::make_shared<const Sources>(build_sources(m_find_dava()));
    double now = m_clock.monotonic();
    std::lock_guard lock(m_mutex);
    m_cached = fresh;
    m_cached_at = now;
    return fresh;
}

Discovery& process_discovery() {
    static Discovery discovery([] { return find_dava_dirs(SearchContext::current()); }, core::system_clock());
    return discovery;
}

SourcesPtr discover_sources(bool force) { return process_discovery().get(force); }

namespace {

// The folders a configured list names. A text that does not lead back to a path (a broken escape
// written by hand) is left out and named in the log once per process, never a reason to stop.
std::vector<fs::path> configured_folders(const std::vector<std::string>& texts) {
    static std::mutex warned_mutex;
    static std::set<std::string> warned;
    std::vector<fs::path> folders;
    for (const std::string& text : texts) {
        if (std::optional<fs::path> folder = core::path_of_stored_text(text)) {
            folders.push_back(std::move(*folder));
            continue;
        }
        std::lock_guard lock(warned_mutex);
        if (warned.insert(text).second) {
            g_log.warning("папка " + core::quoted(text) + " в настройках не читается как путь, пропускаю");
        }
    }
    return folders;
}

}  // namespace

std::pair<std::vector<fs::path>, std::vector<fs::path>> resolve_dirs(const agent::Config& config,
                                                                     Discovery& discovery) {
    std::vector<fs::path> replays = configured_folders(config.replay_dirs);
    std::vector<fs::path> results = configured_folders(config.results_dirs);
    if (replays.empty() || results.empty()) {
        SourcesPtr sources = discovery.get();
        if (replays.empty()) {
            replays = sources->replays;
        }
        if (results.empty()) {
            results = sources->battle_results;
        }
    }
    return {std::move(replays), std::move(results)};
}

std::pair<std::vector<fs::path>, std::vector<fs::path>> resolve_dirs(const agent::Config& config) {
    return resolve_dirs(config, process_discovery());
}

core::Json scan_json(const Sources& sources) {
    auto texts = [](const std::vector<fs::path>& folders) {
        core::Json list = core::Json::array();
        for (const fs::path& folder : folders) {
            list.push_back(core::display_text(folder));
        }
        return list;
    };
    core::Json out = core::Json::object();
    out["replays"] = texts(sources.replays);
    out["battle_results"] = texts(sources.battle_results);
    return out;
}

std::optional<std::pair<uint64_t, std::string>> parse_account_folder(const std::string& name) {
    size_t cut = name.find('_');
    if (cut == std::string::npos) {
        return std::nullopt;
    }
    std::string region = core::to_lower_ascii(core::trim(name.substr(cut + 1)));
    for (const RegionCode& entry : REGION_CODE) {
        if (region.find(entry.word) != std::string::npos) {
            // The first region word decides, even when the account part turns out not to be a number.
            if (auto account = parse_account_id(name.substr(0, cut))) {
                return std::make_pair(*account, std::string(entry.code));
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

ServerMap build_server_map(const std::vector<fs::path>& battle_results_dirs) {
    ServerMap map;
    for (const fs::path& dir : battle_results_dirs) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            if (!it->is_directory(type_ec)) {
                continue;
            }
            if (auto entry = parse_account_folder(core::path_text(it->path().filename()))) {
                map[entry->first] = entry->second;
            }
        }
        if (ec) {
            break;  // a partial map is still worth having
        }
    }
    return map;
}

ServerMapCache::ServerMapCache(Discovery& discovery)
    : m_discovery(discovery), m_cached(std::make_shared<const ServerMap>()) {}

ServerMapPtr ServerMapCache::get(bool force) { return get_for(m_discovery.get()->battle_results, force); }

ServerMapPtr ServerMapCache::get(const agent::Config& config, bool force) {
    return get_for(resolve_dirs(config, m_discovery).second, force);
}

ServerMapPtr ServerMapCache::get_for(const std::vector<fs::path>& battle_results_dirs, bool force) {
    {
        std::lock_guard lock(m_mutex);
        if (!force && m_cached_dirs == battle_results_dirs && !m_cached->empty()) {
            return m_cached;
        }
    }
    ServerMap fresh = build_server_map(battle_results_dirs);
    std::lock_guard lock(m_mutex);
    // An empty rebuild of the same folders (gone or unreadable for a moment) keeps the last known
    // accounts; other folders replace the map whatever they hold, so a battle never takes the
    // server of an account from folders that are no longer read.
    if (!fresh.empty() || m_cached_dirs != battle_results_dirs) {
        m_cached = std::make_shared<const ServerMap>(std::move(fresh));
        m_cached_dirs = battle_results_dirs;
    }
    return m_cached;
}

namespace {

ServerMapCache& process_server_map() {
    static ServerMapCache servers(process_discovery());
    return servers;
}

}  // namespace

ServerMapPtr server_map(bool force) { return process_server_map().get(force); }

std::optional<std::string> resolve_server(const agent::Config& config, std::optional<uint64_t> account_id,
                                          const std::optional<fs::path>& source, ServerMapCache& servers) {
    if (source && source->extension() == ".tbreplay") {
        return "LESTA";  // only the Lesta client writes this kind of replay
    }
    if (!config.server.empty()) {
        return config.server;
    }
    ServerMapPtr map = servers.get(config);
    if (account_id && !map->contains(*account_id)) {
        map = servers.get(config, true);  // the account may have played its first battle since the last build
    }
    if (account_id) {
        if (auto hit = map->find(*account_id); hit != map->end()) {
            return hit->second;
        }
    }
    if (map->size() == 1) {
        return map->begin()->second;  // one account on this machine: the battle is taken as its own
    }
    return std::nullopt;
}

std::optional<std::string> resolve_server(const agent::Config& config, std::optional<uint64_t> account_id,
                                          const std::optional<fs::path>& source) {
    return resolve_server(config, account_id, source, process_server_map());
}

}  // namespace korvane_agent::paths
