#pragma once
// One scan pass over the game folders, and the upload payload it queues for each new battle.
//
// A pass runs on one thread at a time (the daemon's loop). What it has done is recorded in the
// store: files seen with "ok" or "error" (read again only when their modification time or size
// changes) and battles queued by arena id; a file skipped because it is still being written, or
// because it waits for its replay, leaves no trace and is looked at again next pass.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/platform.h"
#include "korvane_agent/formats/replay_2d/clutch.h"
#include "korvane_agent/formats/replay_parser.h"
#include "korvane_agent/services/agent/config.h"
#include "korvane_agent/services/paths.h"

namespace korvane_agent::state {
class Store;
}

namespace korvane_agent::agent {

class Uploader;

// How long a battle-results file waits for the replay of the same battle while recording is on.
inline constexpr double REPLAY_WAIT_S = 90.0;

inline constexpr const char* NO_FOLDERS_WARNING =
    "папки клиента не найдены. Запись реплеев включена? Настройки → Прочее → Запись реплеев. "
    "Либо укажи путь в интерфейсе агента.";

// The clutch count of a replay, joined to its record when known; any failure inside it leaves the
// count out. Passes count from the replay's packet stream unless a test puts another in.
using ClutchCount = std::function<std::optional<int64_t>(const std::filesystem::path& replay, const core::Json& record)>;

// What a pass takes from the machine: file ages are measured on `clock`'s wall time (a FakeClock
// ages files without sleeping), `platform` is the word reported in payloads, and `discovery`
// finds the game's folders for a folder list left empty (the process's own when null).
struct ScanHooks {
    const core::Clock* clock = &core::system_clock();  // never null; outlives the pass
    ClutchCount clutch = replay_2d::clutch_1vn;
    std::string platform = core::platform_word();
    paths::Discovery* discovery = nullptr;  // outlives the pass when set
};

// Runs one pass; returns the number of battles new to the queue. Sends due battles at the end
// when `uploader` is given. Decoding failures are recorded per file; failures of the store or
// of the folders themselves propagate.
int scan_once(const Config& config, state::Store& store, Uploader* uploader, const ScanHooks& hooks = {});

// {"agent", "server", "parsed", "raw"?} for a record decoded from `source`. `read` is what the
// decoder read from it (parse_replay's and parse_results_dat's second argument: for a
// battle-results file only `results_dat` is used); it becomes "raw" when the configuration sends
// the raw files, so the file is not opened again.
core::Json build_payload(core::Json record, replay_parser::ReplayParts read, const std::filesystem::path& source,
                         const Config& config, const ScanHooks& hooks = {});

// Arena id -> the replay of that arena: the first one found going through the folders in order,
// ".wotbreplay" names before ".tbreplay" names, each folder's entries as listed.
std::unordered_map<std::string, std::filesystem::path> replay_index(const std::vector<std::filesystem::path>& replay_dirs);

bool _is_settled(const std::filesystem::path& file, double settle_s, const core::Clock& clock = core::system_clock());
std::optional<std::filesystem::path> _replay_for_arena(const std::string& arena_id,
                                                       const std::vector<std::filesystem::path>& replay_dirs);
// Logs `message` at WARNING unless it was the last message logged this way.
void _warn_once(const std::string& message);
void _clear_last_warning();

}  // namespace korvane_agent::agent
