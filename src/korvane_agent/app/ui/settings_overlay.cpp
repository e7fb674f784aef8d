/*
 * Lays the interface's stored settings over the shared configuration and checks their values.
 * effective_config reads every UI_SETTINGS key from the store under settings_guard, then in one
 * update applies each applicable value through assign_setting, which changes nothing for a value
 * setting_error refuses. When both folder lists are then empty it runs folder discovery, sets the
 * found folders in a second update and tries to save them to the store. settings_guard is one
 * recursive mutex shared by effective_config and any code that changes settings.
 */
#include "korvane_agent/app/ui/settings_overlay.h"

#include <algorithm>

#include "core/log.h"
#include "core/path_text.h"
#include "core/text.h"
#include "korvane_agent/services/paths.h"
#include "korvane_agent/state/store.h"

namespace korvane_agent::ui {

using core::Json;

namespace {

const core::log::Logger g_log("korvane-agent");

// Null, empty text and an empty list do not apply, so a stored "" for ui_lang or [] for
// replay_dirs leaves the configuration's own value in place; numbers, booleans and objects go on
// to the type checks.
bool applicable(const Json& value) {
    if (value.is_null()) {
        return false;
    }
    if (value.is_string() || value.is_array()) {
        // An array is judged by empty() and text by the string's own length.
        return !value.empty() && !(value.is_string() && value.get_ref<const std::string&>().empty());
    }
    return true;
}

// An empty array passes, since all_of holds over no items.
bool is_folder_list(const Json& value) {
    return value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& item) {
               return item.is_string() && !item.get_ref<const std::string&>().empty();
           });
}

// Expects a list is_folder_list accepted; it is only reached through assign_setting after
// setting_error passed.
std::vector<std::string> as_paths(const Json& value) {
    std::vector<std::string> paths;
    for (const Json& item : value) {
        paths.push_back(item.get<std::string>());
    }
    return paths;
}

bool is_language(const Json& value) {
    if (!value.is_string()) {
        return false;
    }
    const std::string& code = value.get_ref<const std::string&>();
    return code.empty() ||
           std::any_of(UI_LANGUAGES.begin(), UI_LANGUAGES.end(), [&](const char* known) { return code == known; });
}

bool is_flag_key(const std::string& key) {
    return key == "send_raw" || key == "notify_session" || key == "telemetry" || key == "archive_replays";
}

// An unsigned number is compared as unsigned so it is never turned negative; a fractional value
// such as 5.0 is neither kind and is refused. 1048576 passes, 1048577 fails.
bool is_mebibytes(const Json& value) {
    if (value.is_number_unsigned()) {
        return value.get<uint64_t>() <= static_cast<uint64_t>(ARCHIVE_MAX_MB_LIMIT);
    }
    return value.is_number_integer() && value.get<int64_t>() >= 0 && value.get<int64_t>() <= ARCHIVE_MAX_MB_LIMIT;
}

}  // namespace

std::optional<std::string> setting_error(const std::string& key, const Json& value) {
    if (key == "replay_dirs" || key == "results_dirs") {
        if (!is_folder_list(value)) {
            return key + ": expected a list of folder paths (non-empty strings)";
        }
        return std::nullopt;
    }
    if (key == "ui_lang") {
        if (!is_language(value)) {
            std::string known;
            // Joins the codes as "ru, uk, pl, en, es, de, pt" for the message.
            for (const char* code : UI_LANGUAGES) {
                known += (known.empty() ? "" : ", ") + std::string(code);
            }
            return key + ": expected one of " + known + " or empty text";
        }
        return std::nullopt;
    }
    if (key == "archive_max_mb") {
        if (!is_mebibytes(value)) {
            return key + ": expected a whole number of mebibytes from 0 to " + std::to_string(ARCHIVE_MAX_MB_LIMIT);
        }
        return std::nullopt;
    }
    if (is_flag_key(key)) {
        if (!value.is_boolean()) {
            return key + ": expected true or false";
        }
        return std::nullopt;
    }
    return key + ": not a setting of the interface";
}

// setting_error also refuses unknown keys, so the final else branch only ever sees the four flag
// keys; its conditional picks the field to write, telemetry being the one left.
bool assign_setting(agent::Config& config, const std::string& key, const Json& value) {
    if (setting_error(key, value)) {
        return false;
    }
    if (key == "replay_dirs") {
        config.replay_dirs = as_paths(value);
    } else if (key == "results_dirs") {
        config.results_dirs = as_paths(value);
    } else if (key == "ui_lang") {
        config.ui_lang = value.get<std::string>();
    } else if (key == "archive_max_mb") {
        config.archive_max_mb = value.get<int64_t>();
    } else {
        bool flag = value.get<bool>();
        (key == "send_raw"          ? config.send_raw
         : key == "notify_session"  ? config.notify_session
         : key == "archive_replays" ? config.archive_replays
                                    : config.telemetry) = flag;
    }
    return true;
}

// A function-local static, so one mutex serves the whole process and exists from the first call.
std::unique_lock<std::recursive_mutex> settings_guard() {
    static std::recursive_mutex guard;
    return std::unique_lock<std::recursive_mutex>(guard);
}

void effective_config(agent::SharedConfig& shared, state::Store& store) {
    // Held through the whole pass, discovery and store writes included, so a save of settings
    // cannot fall between reading and applying.
    const auto guard = settings_guard();
    std::vector<std::pair<std::string, Json>> stored;
    for (const char* key : UI_SETTINGS) {
        // Each key is read on its own, so one unreadable setting skips only that key.
        try {
            stored.emplace_back(key, store.get_setting(key));
        } catch (const state::StoreError& failure) {
            // A setting that does not read back (written by hand, or by a build that stored raw
            // bytes) is not a reason to stop: the configuration's own value stands.
            g_log.warning("настройка " + std::string(key) +
                          " не читается, пропускаю: " + core::escape_controls(failure.what()));
        }
    }
    // Decided inside the update, after the stored folders were applied, from the configuration as
    // it then stands.
    bool no_folders = false;
    shared.update([&](agent::Config& config) {
        for (const auto& [key, value] : stored) {
            if (applicable(value) && !assign_setting(config, key, value)) {
                g_log.debug("настройка " + key + " неверного типа, пропускаю");
            }
        }
        no_folders = config.replay_dirs.empty() && config.results_dirs.empty();
    });
    if (!no_folders) {
        return;
    }
    // Discovery runs only when both lists are empty; when it finds nothing either, the
    // configuration keeps empty lists and nothing is saved.
    paths::SourcesPtr found = paths::discover_sources();
    if (found->replays.empty() && found->battle_results.empty()) {
        return;
    }
    // The configuration and the store get the same path text for each folder.
    Json replays = Json::array(), results = Json::array();
    std::vector<std::string> replay_text, results_text;
    for (const auto& folder : found->replays) {
        replay_text.push_back(core::stored_path_text(folder));
        replays.push_back(replay_text.back());
    }
    for (const auto& folder : found->battle_results) {
        results_text.push_back(core::stored_path_text(folder));
        results.push_back(results_text.back());
    }
    // Both lists are replaced together, so finding only replay folders still sets results_dirs, to
    // an empty list.
    shared.update([&](agent::Config& config) {
        config.replay_dirs = replay_text;
        config.results_dirs = results_text;
    });
    try {
        store.set_setting("replay_dirs", replays);
        store.set_setting("results_dirs", results);
    } catch (const std::exception&) {
        // Pinning is a convenience: the folders found are used this run either way.
    }
}

}  // namespace korvane_agent::ui
