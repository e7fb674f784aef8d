#pragma once
// Which replay on disk is the newest: the interface's onboarding chain, its verification step and
// the replay list all order replay files the same way.
//
// Thread safety: stateless; every call reads the folders afresh.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane_agent::ui {

// The recency of a replay file, compared element by element: first the game's battle stamp taken
// from the name (the first run "YYYYMMDD_HHMM" joined into the number YYYYMMDDHHMM, 0 when the
// name has none), then the modification time in seconds with fraction (0 when it cannot be read).
// A name stamp outranks any modification time, because copying a folder of replays resets the
// times but keeps the names.
using ReplaySortKey = std::pair<int64_t, double>;
ReplaySortKey _replay_sort_key(const std::filesystem::path& file);

// The replay entry with the largest key over the existing folders of `dirs`, the first in
// collection order among equal keys (folders in order, each listed as iter_replays lists it: both
// suffixes, sorted by name, directories named like replays included). Nothing when there is none.
std::optional<std::filesystem::path> _newest_replay(const std::vector<std::filesystem::path>& dirs,
                                                    const std::string& platform_word);

// The newest regular replay file that opens as a ZIP archive holding "battle_results.dat": the
// replay of a battle still in progress has no results yet and is passed over, as is a file that
// is not an archive or cannot be read. Archives are opened newest first, stopping at the first
// finished one. Nothing when no file qualifies.
std::optional<std::filesystem::path> _newest_complete_replay(const std::vector<std::filesystem::path>& dirs,
                                                             const std::string& platform_word);

}  // namespace korvane_agent::ui
