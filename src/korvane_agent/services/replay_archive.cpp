/*
 * Keeps copies of the game's replays in a folder beside the store and keeps that folder under a
 * size cap. `archive_dir` derives the folder from the configuration and refuses it when it is one
 * of the game's own folders. `keep_copy` and `prune` write and trim it, while `lookup_folders` and
 * `in_archive` let look-ups by name fall back to it. Each function derives the folder again from
 * the configuration, so nothing is shared between calls.
 */
#include "korvane_agent/services/replay_archive.h"

#include <algorithm>
#include <string>
#include <tuple>

#include "core/fs_copy.h"
#include "core/path_text.h"
#include "korvane_agent/formats/replay_parser.h"
#include "korvane_agent/state/store.h"

namespace korvane_agent::replay_archive {

namespace fs = std::filesystem;

namespace {

// Any error, such as either path not existing, counts as a different folder.
bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    bool same = fs::equivalent(a, b, ec);
    return !ec && same;
}

}  // namespace

std::optional<fs::path> archive_dir(const agent::Config& config, const std::vector<fs::path>& game_dirs) {
    if (config.state_db.empty()) {
        return std::nullopt;
    }
    // The folder sits beside the store file, so it moves with the store.
    fs::path dir = core::path_of_text(config.state_db).parent_path() / ARCHIVE_FOLDER;
    // Comparing by equivalence rather than by text also catches the same folder reached through
    // another spelling or link.
    if (std::any_of(game_dirs.begin(), game_dirs.end(), [&](const fs::path& folder) { return same_folder(folder, dir); })) {
        return std::nullopt;
    }
    return dir;
}

bool keep_copy(const fs::path& replay, const fs::path& dir, const std::function<void(uint64_t)>& on_chunk) {
    fs::path target = dir / replay.filename();
    std::error_code ec;
    // Any failure to read the existing copy's size or kind falls through to writing a fresh copy.
    auto kept = fs::file_size(target, ec);
    if (!ec && fs::is_regular_file(target, ec)) {
        auto size = fs::file_size(replay, ec);
        if (!ec && size == kept) {
            return false;
        }
    }
    core::copy_file_atomic(replay, target, core::Publish::replace, on_chunk);
    return true;
}

// Copies are sorted oldest first, and deletion walks that order. For example, with a cap of 100
// and copies of 60 (old), 50 (old) and 30 (young), the total of 140 drops to 80 after the first
// deletion and the walk stops there.
PruneResult prune(const fs::path& dir, uint64_t max_bytes, double now) {
    core::remove_stale_partials(dir);
    struct Copy {
        double mtime;
        std::string name;
        uint64_t size;
    };
    std::vector<Copy> copies;
    uint64_t total = 0;
    std::error_code ec;
    // A listing error ends the loop, and pruning goes on with the copies collected so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (!replay_parser::is_replay(it->path()) || !it->is_regular_file(entry_ec)) {
            continue;
        }
        // The same reading of a modification time as the scan's file stamps.
        std::optional<state::FileStamp> stamp = state::file_stamp(it->path());
        if (!stamp) {
            continue;
        }
        const auto size = static_cast<uint64_t>(stamp->size);
        copies.push_back({stamp->mtime, core::path_text(it->path().filename()), size});
        total += size;
    }
    std::sort(copies.begin(), copies.end(),
              [](const Copy& a, const Copy& b) { return std::tie(a.mtime, a.name) < std::tie(b.mtime, b.name); });
    PruneResult result;
    for (const Copy& copy : copies) {
        if (total <= max_bytes || now - copy.mtime < KEEP_YOUNGER_S) {
            break;
        }
        std::error_code gone;
        // A failed deletion leaves the total unchanged, so the walk tries the next copy.
        if (fs::remove(dir / core::path_of_text(copy.name), gone)) {
            total -= copy.size;
            ++result.removed;
        }
    }
    result.bytes_left = total;
    return result;
}

// `game_dirs` is taken by value so the archive can be appended without touching the caller's list.
std::vector<fs::path> lookup_folders(std::vector<fs::path> game_dirs, const agent::Config& config) {
    std::optional<fs::path> dir = archive_dir(config, game_dirs);
    std::error_code ec;
    if (dir && fs::is_directory(*dir, ec)) {
        game_dirs.push_back(*dir);
    }
    return game_dirs;
}

bool in_archive(const fs::path& file, const agent::Config& config, const std::vector<fs::path>& game_dirs) {
    std::optional<fs::path> dir = archive_dir(config, game_dirs);
    return dir && same_folder(file.parent_path(), *dir);
}

}  // namespace korvane_agent::replay_archive
