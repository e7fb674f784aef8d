#pragma once
// The interface's stored settings laid over the configuration record.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"
#include "korvane_agent/services/agent/config.h"

namespace korvane_agent::state {
class Store;
}

namespace korvane_agent::ui {

// The fields that settings saved by the interface override, in this order.
inline constexpr std::array<const char*, 8> UI_SETTINGS = {"replay_dirs",     "results_dirs",  "send_raw",
                                                           "notify_session",  "telemetry",     "ui_lang",
                                                           "archive_replays", "archive_max_mb"};

// The largest replay archive the interface accepts, in mebibytes (1 TiB).
inline constexpr int64_t ARCHIVE_MAX_MB_LIMIT = 1024 * 1024;

// Applies every stored UI setting that is not null, not empty text and not an empty list (a value
// of the wrong type is ignored). When both folder lists are then empty, runs the cached folder
// discovery; the first one that finds game folders pins them: both lists are set and saved as
// settings, so later passes use them as configured folders (a failure to save is ignored). Folders
// are saved as core::stored_path_text, so a folder whose name is not UTF-8 is found again. A stored
// setting that does not read back as JSON is skipped with a warning, never thrown.
void effective_config(agent::SharedConfig& config, state::Store& store);

// Held while the interface's settings change or are applied. A scan pass applies the stored
// settings while a player may be saving new ones; without one lock around both, the pass's older
// reading could overwrite the player's choice in the configuration until the next pass, and folders
// it had just discovered could replace a folder the player saved, in the store too. Recursive:
// a route that holds it calls effective_config, which takes it again.
std::unique_lock<std::recursive_mutex> settings_guard();

// The language codes the interface and the notifications know; an empty code means the default.
inline constexpr std::array<const char*, 7> UI_LANGUAGES = {"ru", "uk", "pl", "en", "es", "de", "pt"};

// Why `value` cannot be the UI setting `key`, as a short English phrase naming the key, or nothing
// when it can: the folder lists are lists of non-empty strings (an empty list included), send_raw,
// notify_session, telemetry and archive_replays are true or false, ui_lang is one of UI_LANGUAGES or
// empty text, archive_max_mb is a whole number from 0 to ARCHIVE_MAX_MB_LIMIT.
std::optional<std::string> setting_error(const std::string& key, const core::Json& value);

// Sets the field `key` (one of UI_SETTINGS) of `config` to `value`; false, and nothing changed,
// when the value is not one `setting_error` accepts or the key is not a UI setting.
bool assign_setting(agent::Config& config, const std::string& key, const core::Json& value);

}  // namespace korvane_agent::ui
