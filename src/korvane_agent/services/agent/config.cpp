/*
 * Builds the agent's Config in three layers: the built-in defaults, then three environment values
 * captured once at program start, then the top-level keys of an optional TOML file. Each key is
 * copied into its field by a `take` overload chosen by the field's type. An absent key leaves the
 * field as it was, while a value of the wrong type throws ConfigError naming the file and key.
 * After the file, an empty state_db is given a path under the per-user data folder, which
 * `default_state_dir` works out from a platform word, a home folder and two environment values.
 */
#include "korvane_agent/services/agent/config.h"

#include <toml++/toml.h>

#include "core/path_text.h"
#include "core/platform.h"

namespace korvane_agent::agent {

namespace fs = std::filesystem;

namespace {

// The three environment overrides, read once when the program starts. A variable that is set
// replaces the built-in default even when it is empty.
struct Environment {
    std::optional<std::string> backend_url = core::env("KORVANE_BACKEND_URL");
    std::optional<std::string> backend_token = core::env("KORVANE_BACKEND_TOKEN");
    std::optional<std::string> server = core::env("KORVANE_SERVER");
};

// A function-local static is built once, on the first call, and that first initialisation is
// synchronised by the language, so concurrent callers all see the same values.
const Environment& start_environment() {
    static const Environment environment;
    return environment;
}

// Calling start_environment during this unit's static initialisation fixes the three values early,
// so a later change to the process environment does not reach Config::load.
[[maybe_unused]] const Environment& g_read_at_start = start_environment();

// Being [[noreturn]] lets each `take` dereference its optional right after the check. The message
// reads "<path>: значение <key> должно быть <expected>", with `expected` as an already inflected
// Russian phrase.
[[noreturn]] void wrong_type(const fs::path& path, const char* key, const char* expected) {
    throw ConfigError(core::display_text(path) + ": значение " + key + " должно быть " + expected);
}

void take(const toml::table& doc, const fs::path& path, const char* key, std::string& field) {
    if (const toml::node* node = doc.get(key)) {
        auto value = node->value_exact<std::string>();
        if (!value) {
            wrong_type(path, key, "строкой");
        }
        field = *value;
    }
}

// An integer is accepted and widened, so `settle_s = 3` gives 3.0; a string or boolean throws.
void take(const toml::table& doc, const fs::path& path, const char* key, double& field) {
    if (const toml::node* node = doc.get(key)) {
        if (node->is_floating_point()) {
            field = *node->value_exact<double>();
        } else if (node->is_integer()) {
            field = static_cast<double>(*node->value_exact<int64_t>());
        } else {
            wrong_type(path, key, "числом");
        }
    }
}

// value_exact<int64_t> takes only an integer node, so `ui_port = 8420.0` fails here even though
// its value is whole.
void take(const toml::table& doc, const fs::path& path, const char* key, int64_t& field) {
    if (const toml::node* node = doc.get(key)) {
        auto value = node->value_exact<int64_t>();
        if (!value) {
            wrong_type(path, key, "целым числом");
        }
        field = *value;
    }
}

void take(const toml::table& doc, const fs::path& path, const char* key, bool& field) {
    if (const toml::node* node = doc.get(key)) {
        auto value = node->value_exact<bool>();
        if (!value) {
            wrong_type(path, key, "true или false");
        }
        field = *value;
    }
}

// Every item must be a string, or the whole key fails. The field is replaced only once all items
// pass, and an empty array clears it.
void take(const toml::table& doc, const fs::path& path, const char* key, std::vector<std::string>& field) {
    if (const toml::node* node = doc.get(key)) {
        const toml::array* array = node->as_array();
        if (array == nullptr) {
            wrong_type(path, key, "списком строк");
        }
        std::vector<std::string> values;
        for (const toml::node& item : *array) {
            auto text = item.value_exact<std::string>();
            if (!text) {
                wrong_type(path, key, "списком строк");
            }
            values.push_back(*text);
        }
        field = std::move(values);
    }
}

}  // namespace

Config Config::load(const std::optional<fs::path>& path, const std::optional<fs::path>& state_dir) {
    const Environment& environment = start_environment();
    Config config;
    // value_or falls back only when a variable is unset, so a variable set to an empty string
    // still replaces the default.
    config.backend_url = environment.backend_url.value_or(DEFAULT_BACKEND_URL);
    config.api_token = environment.backend_token.value_or("");
    config.server = environment.server.value_or("");

    std::error_code ec;
    // Passing `ec` keeps a status error from throwing: it counts as "not a regular file", and the
    // defaults stay.
    if (path && fs::is_regular_file(*path, ec)) {
        toml::table doc;
        try {
            doc = toml::parse_file(core::path_text(*path));
        } catch (const toml::parse_error& failure) {
            const auto& where = failure.source().begin;
            // The message is "<path>:<line>:<column>: <description>", taken from where toml++
            // reports the parse failure began.
            throw ConfigError(core::display_text(*path) + ":" + std::to_string(where.line) + ":" +
                              std::to_string(where.column) + ": " + std::string(failure.description()));
        }
        // Keys are read in this fixed order and the first bad one throws, so later keys go
        // unchecked. Top-level keys not named here are ignored.
        take(doc, *path, "backend_url", config.backend_url);
        take(doc, *path, "api_token", config.api_token);
        take(doc, *path, "poll_interval_s", config.poll_interval_s);
        take(doc, *path, "settle_s", config.settle_s);
        take(doc, *path, "send_raw", config.send_raw);
        take(doc, *path, "notify_session", config.notify_session);
        take(doc, *path, "telemetry", config.telemetry);
        take(doc, *path, "ui_lang", config.ui_lang);
        take(doc, *path, "server", config.server);
        take(doc, *path, "ui_port", config.ui_port);
        take(doc, *path, "open_browser", config.open_browser);
        take(doc, *path, "replay_dirs", config.replay_dirs);
        take(doc, *path, "results_dirs", config.results_dirs);
        take(doc, *path, "state_db", config.state_db);
        take(doc, *path, "archive_replays", config.archive_replays);
        take(doc, *path, "archive_max_mb", config.archive_max_mb);
    }
    // A state_db that ends up empty, either by default or set to "" in the file, becomes
    // "<state_dir>/agent.db".
    if (config.state_db.empty()) {
        config.state_db = core::path_text(state_dir.value_or(default_state_dir()) / "agent.db");
    }
    return config;
}

// An empty APPDATA or XDG_DATA_HOME counts as unset. On Linux, for example, with home /home/u and
// no XDG_DATA_HOME, the result is /home/u/.local/share/KorvaneAgent.
fs::path default_state_dir(const std::string& platform_word, const fs::path& home,
                           const std::optional<std::string>& appdata, const std::optional<std::string>& xdg_data_home) {
    if (core::is_windows(platform_word)) {
        return (appdata && !appdata->empty() ? core::path_of_text(*appdata) : home / "AppData" / "Roaming") /
               "KorvaneAgent";
    }
    if (core::is_macos(platform_word)) {
        return home / "Library" / "Application Support" / "KorvaneAgent";
    }
    return (xdg_data_home && !xdg_data_home->empty() ? core::path_of_text(*xdg_data_home) : home / ".local" / "share") /
           "KorvaneAgent";
}

// Reads the platform, home folder and environment from `host` instead of from this process.
fs::path default_state_dir(const core::Host& host) {
    return default_state_dir(host.platform, host.home(), host.env.get("APPDATA"), host.env.get("XDG_DATA_HOME"));
}

// Reads the platform, home folder and environment of the running process, each time it is called.
fs::path default_state_dir() {
    return default_state_dir(core::platform_word(), core::home_dir(), core::env("APPDATA"), core::env("XDG_DATA_HOME"));
}

}  // namespace korvane_agent::agent
