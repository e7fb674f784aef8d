#pragma once
// The replay archive: copies of the replays the game would overwrite, kept in the folder "replays"
// beside the store (the data folder for the usual store).
//
// The game keeps its replays in a ring and overwrites the oldest, while the store keeps every
// battle; a copy taken when the scan queues a battle from a replay keeps the track, the 2D page and
// "play in game" working for old battles. Copies are named as the game named them and keep the
// game's modification time. Nothing scans the archive: it only answers look-ups by name, so it can
// never bring a battle in twice.
//
// Thread safety: stateless; the scan thread writes copies and prunes while request threads look
// files up. A copy appears under its name only when whole (temporary name, then rename), and a
// look-up that races a prune sees the file or not, never half of it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "korvane_agent/services/agent/config.h"

namespace korvane_agent::replay_archive {

inline constexpr const char* ARCHIVE_FOLDER = "replays";
// A copy younger than this (by its modification time, the battle's, on the host's clock) is never
// pruned, whatever the cap: the player's latest battles stay whole.
inline constexpr double KEEP_YOUNGER_S = 24 * 3600.0;
inline constexpr uint64_t MEBIBYTE = 1024 * 1024;

// The archive folder for `config`: "replays" in the folder of its store. None when the
// configuration names no store file (a record built in code, never a loaded one), and none when
// that folder is one of the game's replay folders `game_dirs` (a store placed inside the game's
// folder): the game's own folder is scanned as usual and nothing is copied into or pruned from it.
std::optional<std::filesystem::path> archive_dir(const agent::Config& config,
                                                 const std::vector<std::filesystem::path>& game_dirs);

// Copies `replay` into `dir` under its own name. A copy of the same name and size is taken for the
// same replay and left alone (false); otherwise the copy is written (true). `on_chunk` is handed to
// core::copy_file_atomic. Throws core::IoError when the replay cannot be read or the copy written.
bool keep_copy(const std::filesystem::path& replay, const std::filesystem::path& dir,
               const std::function<void(uint64_t)>& on_chunk = {});

struct PruneResult {
    int removed = 0;          // copies deleted
    uint64_t bytes_left = 0;  // the size of the copies that stay
};

// Deletes the oldest copies (by modification time, then name) while the copies together are larger
// than `max_bytes`, stopping at the first copy younger than KEEP_YOUNGER_S before `now` (seconds
// since 1970): the folder may stay above the cap when its young copies alone exceed it. Also clears
// temporary files left by a copy whose process was killed. A copy that cannot be deleted is kept
// and counted; nothing throws.
PruneResult prune(const std::filesystem::path& dir, uint64_t max_bytes, double now);

// The folders a replay is looked for in, in order: the game's replay folders, then the archive
// (when it exists).
std::vector<std::filesystem::path> lookup_folders(std::vector<std::filesystem::path> game_dirs,
                                                  const agent::Config& config);

// Whether `file` lies directly in the archive folder of `config` beside the game folders `game_dirs`.
bool in_archive(const std::filesystem::path& file, const agent::Config& config,
                const std::vector<std::filesystem::path>& game_dirs);

}  // namespace korvane_agent::replay_archive
