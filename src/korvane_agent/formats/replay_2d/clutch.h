#pragma once
// The 1-vs-N clutch count: for a battle the recording player won as the last survivor of their
// side, how many enemies were still alive when the last teammate died.
//
// The battle record alone rules out almost every battle (a defeat, a draw, the author dead, a
// teammate alive), so the packet stream, a pass over several megabytes, is walked only for the
// few battles left, and then only the timeline's players: their teams and times of death.
// Stateless; safe on any thread.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/json.h"

namespace korvane_agent::replay_2d {

// The roster build_timeline takes from a battle record: every player with a non-empty nickname,
// keyed by nickname, a later player replacing an earlier one of the same name.
core::Json roster_of(const core::Json& record);

// Whether the record can describe a clutch at all: the author survived a victory of their team
// in which every teammate died. Reads only the record.
bool _could_be_clutch(const core::Json& record);

// N >= 0 for a clutch; nothing when the battle is not one, or the replay cannot tell (no
// timeline, no teammate's death in it). Never throws.
std::optional<int64_t> clutch_1vn(const std::filesystem::path& replay, const core::Json& record);

}  // namespace korvane_agent::replay_2d
