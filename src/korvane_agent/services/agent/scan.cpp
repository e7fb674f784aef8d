#include "korvane_agent/services/agent/scan.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "core/log.h"
#include "core/path_text.h"
#include "core/platform.h"
#include "core/text.h"
#include "korvane_agent/formats/replay_parser.h"
#include "korvane_agent/services/agent/uploader.h"
#include "korvane_agent/services/paths.h"
#include "korvane_agent/services/replay_archive.h"
#include "korvane_agent/services/version.h"
#include "korvane_agent/state/store.h"

namespace korvane_agent::agent {

namespace fs = std::filesystem;
using core::Json;

namespace {

// At most this many marks wait for their group's commit.
constexpr std::size_t MARKS_PER_COMMIT = 256;

const core::log::Logger g_log("korvane-agent");

std::mutex g_warning_mutex;
std::optional<std::string> g_last_warning;  // guarded by g_warning_mutex

enum class Kind { replay, battle_results };

struct Target {
    fs::path file;
    Kind kind;
};

bool settled(const state::FileStamp& stamp, double settle_s, const core::Clock& clock) {
    return stamp.mtime <= clock.wall() - settle_s;
}

// Every "*_full.dat" at any depth below `folder`, sorted by path.
std::vector<fs::path> results_files(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = core::path_text(it->path().filename());
        constexpr std::string_view suffix = "_full.dat";
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            found.push_back(it->path());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string map_label(const Json& battle) {
    Json name = battle.value("map_name", Json(nullptr));
    if (name.is_string() && !name.get<std::string>().empty()) {
        return name.get<std::string>();
    }
    return "map#" + core::python_text(battle.value("map_id", Json(nullptr)));
}

bool all_digits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A battle-results file waits while recording is on and its battle's replay is unseen or may
// still come: the replay carries more (meta.json), so the battle should be queued from it.
bool waits_for_replay(const fs::path& file, const std::unordered_map<std::string, fs::path>& replays,
                      state::Store& store, const ScanHooks& hooks) {
    std::string name = core::path_text(file.filename());
    std::string arena = name.substr(0, name.find('_'));
    if (!all_digits(arena)) {
        return false;
    }
    if (auto replay = replays.find(arena); replay != replays.end()) {
        return !store.file_seen(replay->second);
    }
    auto stamp = state::file_stamp(file);
    return stamp && hooks.clock->wall() - stamp->mtime < REPLAY_WAIT_S;
}

struct Decoded {
    Json record;
    replay_parser::ReplayParts read;  // what the decoder read from the file
};

Decoded decode(const Target& target) {
    Decoded battle;
    battle.record = target.kind == Kind::replay
                        ? replay_parser::parse_replay(target.file, battle.read)
                        : replay_parser::parse_results_dat(target.file, battle.read.results_dat);
    return battle;
}

}  // namespace

bool _is_settled(const fs::path& file, double settle_s, const core::Clock& clock) {
    auto stamp = state::file_stamp(file);
    return stamp && settled(*stamp, settle_s, clock);
}

std::unordered_map<std::string, fs::path> replay_index(const std::vector<fs::path>& replay_dirs) {
    std::unordered_map<std::string, fs::path> index;
    for (const fs::path& folder : replay_dirs) {
        for (std::string_view suffix : replay_parser::REPLAY_SUFFIXES) {
            std::error_code ec;
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
                std::string name = core::path_text(it->path().filename());
                if (name.size() <= suffix.size() ||
                    name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
                    continue;
                }
                std::string stem = name.substr(0, name.size() - suffix.size());
                size_t underscore = stem.rfind('_');
                if (underscore != std::string::npos) {
                    index.emplace(stem.substr(underscore + 1), it->path());  // the first one found stays
                }
            }
        }
    }
    return index;
}

std::optional<fs::path> _replay_for_arena(const std::string& arena_id, const std::vector<fs::path>& replay_dirs) {
    auto index = replay_index(replay_dirs);
    auto it = index.find(arena_id);
    return it == index.end() ? std::nullopt : std::optional<fs::path>(it->second);
}

void _warn_once(const std::string& message) {
    std::lock_guard lock(g_warning_mutex);
    if (g_last_warning != message) {
        g_log.warning(message);
        g_last_warning = message;
    }
}

void _clear_last_warning() {
    std::lock_guard lock(g_warning_mutex);
    g_last_warning.reset();
}

Json build_payload(Json record, replay_parser::ReplayParts read, const fs::path& source, const Config& config,
                   const ScanHooks& hooks) {
    // Account ids are unsigned 64-bit numbers; one at 2^63 or above must not wrap to a negative.
    std::optional<uint64_t> owner;
    if (auto author = record.find("author"); author != record.end() && author->is_object()) {
        auto account = author->find("account_id");
        if (account != author->end() && account->is_number_unsigned()) {
            owner = account->get<uint64_t>();
        }
    }
    Json payload = Json::object();
    payload["agent"] = {{"version", AGENT_VERSION}, {"platform", hooks.platform}};
    auto server = paths::resolve_server(config, owner, source);
    payload["server"] = server ? Json(*server) : Json(nullptr);

    const bool replay = replay_parser::is_replay(source);
    if (replay && hooks.clutch) {
        try {
            if (auto clutch = hooks.clutch(source, record)) {
                record["clutch_1vn"] = *clutch;
            }
        } catch (const std::exception&) {
            // The count is a bonus: a battle is queued without it rather than not at all.
        }
    }
    payload["parsed"] = std::move(record);

    if (config.send_raw) {
        if (replay) {
            payload["raw"] = {{"meta_json", std::move(read.meta)},
                              {"battle_results_b64", core::base64_encode(read.results_dat)}};
        } else {
            payload["raw"] = {{"battle_results_b64", core::base64_encode(read.results_dat)}};
        }
    }
    return payload;
}

int scan_once(const Config& config, state::Store& store, Uploader* uploader, const ScanHooks& hooks) {
    auto [replay_dirs, results_dirs] =
        paths::resolve_dirs(config, hooks.discovery != nullptr ? *hooks.discovery : paths::process_discovery());
    if (replay_dirs.empty() && results_dirs.empty()) {
        _warn_once(NO_FOLDERS_WARNING);
        return 0;
    }
    _clear_last_warning();

    // Copies go to the archive, which nothing scans, so it never brings a battle in twice.
    const std::optional<fs::path> archive_folder = replay_archive::archive_dir(config, replay_dirs);

    std::vector<Target> targets;
    for (const fs::path& folder : replay_dirs) {
        for (fs::path& file : replay_parser::iter_replays(folder)) {
            targets.push_back({std::move(file), Kind::replay});
        }
    }
    const bool recording = !targets.empty();
    for (const fs::path& folder : results_dirs) {
        for (fs::path& file : results_files(folder)) {
            targets.push_back({std::move(file), Kind::battle_results});
        }
    }

    // Built on the first battle-results file that needs it, once per pass: looking each one up
    // by listing the folders would cost replays x results.
    std::optional<std::unordered_map<std::string, fs::path>> replays;
    // What the store had seen when the pass began; each target is looked at once per pass, so
    // files marked during the pass need no look-up here.
    const std::unordered_map<std::string, state::FileStamp> seen = store.seen_stamps();
    // Marks of files that add no battle (the second file of a battle already queued) are written
    // together, one commit per group rather than one per file: with recording on, every battle
    // comes as two files. A crash loses only such marks, and the next pass reads those files again
    // and finds their battle queued.
    std::vector<state::FileMark> later;
    auto write_later = [&] {
        store.mark_files(later);
        later.clear();
    };
    bool replays_marked = false;
    int added = 0;
    int archived = 0;
    for (const Target& target : targets) {
        if (target.kind == Kind::battle_results && !replays_marked) {
            // The replays come first, and a results file asks whether its replay was seen: their
            // marks are written before the first results file.
            replays_marked = true;
            write_later();
        }
        std::optional<state::FileStamp> stamp = state::file_stamp(target.file);
        if (!stamp) {
            continue;  // vanished since the listing: nothing to read
        }
        auto recorded = seen.find(state::Store::path_key(target.file));
        if (recorded != seen.end() && recorded->second == *stamp) {
            continue;
        }
        if (!settled(*stamp, config.settle_s, *hooks.clock)) {
            continue;  // still being written, maybe: looked at again next pass
        }
        if (target.kind == Kind::battle_results && recording) {
            if (!replays) {
                replays = replay_index(replay_dirs);
            }
            if (waits_for_replay(target.file, *replays, store, hooks)) {
                continue;
            }
        }
        Decoded battle;
        try {
            battle = decode(target);
        } catch (const std::exception& failure) {
            g_log.warning("пропускаю " + core::quoted_path(target.file.filename()) + ": " +
                          core::escape_controls(failure.what()));
            store.mark_file({target.file, *stamp, "error"});
            continue;
        }
        // Marked with the stamp it had before it was read: a change made meanwhile is read next pass.
        const state::FileMark mark{target.file, *stamp, "ok"};
        std::string arena = battle.record.value("arena_unique_id", std::string());
        if (store.queued(arena)) {
            // The other file of the same battle queued it (a replay and its results file): the
            // payload would only be thrown away.
            later.push_back(mark);
            if (later.size() >= MARKS_PER_COMMIT) {
                write_later();
            }
            continue;
        }
        Json payload = build_payload(std::move(battle.record), std::move(battle.read), target.file, config, hooks);
        if (store.enqueue(arena, payload, core::display_name(target.file), mark)) {
            ++added;
            Json& record = payload["parsed"];
            const Json& battle_info = record["battle"];
            g_log.info("новый бой " + arena + " | " + map_label(battle_info) + " | " +
                       core::python_text(battle_info.value("room_type", Json(nullptr))) + " | " +
                       core::python_text(battle_info.value("result", Json(nullptr))) + " | урон " +
                       core::python_text(record["author"].value("damage_dealt", Json(nullptr))));
            if (target.kind == Kind::replay && config.archive_replays && archive_folder) {
                try {
                    archived += replay_archive::keep_copy(target.file, *archive_folder) ? 1 : 0;
                } catch (const std::exception& failure) {
                    // The battle is queued all the same; only its replay may be lost to the ring.
                    g_log.warning("не смог сохранить копию реплея " + core::quoted_path(target.file.filename()) + ": " +
                                  core::escape_controls(failure.what()));
                }
            }
        }
    }

    write_later();
    if (archived > 0) {
        const uint64_t cap =
            static_cast<uint64_t>(std::max<int64_t>(config.archive_max_mb, 0)) * replay_archive::MEBIBYTE;
        replay_archive::PruneResult pruned = replay_archive::prune(*archive_folder, cap, hooks.clock->wall());
        if (pruned.removed > 0) {
            g_log.info("архив реплеев: удалено старых копий " + std::to_string(pruned.removed) + ", осталось " +
                       std::to_string(pruned.bytes_left / replay_archive::MEBIBYTE) + " МиБ");
        }
    }

    if (uploader != nullptr) {
        flush(store, *uploader);
    }
    return added;
}

}  // namespace korvane_agent::agent
