// Onboarding and status routes: the polling fingerprint, the full state, the settings save, the
// folder rescan, the verification of the newest battle and the onboarding switches.

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/log.h"
#include "core/path_text.h"
#include "core/platform.h"
#include "core/http.h"
#include "core/text.h"
#include "korvane_agent/services/paths.h"
#include "korvane_agent/formats/replay_parser.h"
#include "korvane_agent/state/store.h"
#include "korvane_agent/app/ui/replay_files.h"
#include "korvane_agent/app/ui/settings_overlay.h"
#include "korvane_agent/app/ui/status.h"
#include "korvane_agent/services/version.h"

namespace korvane_agent::ui {

namespace fs = std::filesystem;

namespace {

const core::log::Logger g_log("korvane-agent.ui");

// Onboarding hints shown beside the chain links; the MSIX variant replaces the client hint when
// the process runs packaged.
const char* const HINT_CLIENT = "Укажи путь вручную, если игра стоит нестандартно.";
const char* const HINT_CLIENT_MSIX =
    "Разреши доступ: Параметры Windows → Конфиденциальность и защита → Файловая система → включи доступ для "
    "этого приложения. Либо укажи путь вручную.";
const char* const HINT_RECORDING = "В игре: Настройки → Прочее → Запись реплеев. По умолчанию выключена.";
const char* const HINT_PARSE = "Проверим на последнем бою, что данные читаются.";
// Chosen by _verify when a replay exists but neither a complete replay nor a results file was
// found.
const char* const NOT_FINISHED = "Похоже, бой ещё не завершён (нет battle_results.dat). Доиграй и нажми снова.";
const char* const NO_BATTLE = "В папке нет ни одного боя. Включи запись реплеев и сыграй бой.";

// Never throws: a non-object or a missing key gives null, and the member is returned as a copy.
Json member(const Json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : *it;
}

// A missing or non-object member becomes an empty object, so the member() reads that follow yield
// null instead of failing.
Json part(const Json& record, const char* key) {
    Json value = member(record, key);
    return value.is_object() ? value : Json::object();
}

// One member per status the store reports, with its count; statuses the store leaves out are
// absent here too.
Json stats_json(state::Store& store) {
    Json queue = Json::object();
    for (const auto& [status, count] : store.stats()) {
        queue[status] = count;
    }
    return queue;
}

Json string_list(const std::vector<fs::path>& paths) {
    Json out = Json::array();
    for (const fs::path& path : paths) {
        out.push_back(core::display_text(path));
    }
    return out;
}

Json string_list(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const std::string& item : items) {
        out.push_back(item);
    }
    return out;
}

// One step of the onboarding chain as the page shows it: a stable id, a label, whether it passed,
// the detail text and the hint.
Json link(const char* id, const char* label, bool ok, std::string detail, const char* hint) {
    return Json{{"id", id}, {"label", label}, {"ok", ok}, {"detail", std::move(detail)}, {"hint", hint}};
}

// A build without an autostart function is treated like a failed call: both log at debug level and
// report the feature as unsupported and off, so the state is always built.
Json autostart_member(Context& context) {
    try {
        if (!context.autostart_status) {
            throw std::runtime_error("autostart is not available in this build");
        }
        return context.autostart_status(context.cfg.get());
    } catch (const std::exception& failure) {
        g_log.debug("не удалось получить статус автозапуска");
        g_log.debug(failure.what());
        return Json{{"supported", false}, {"enabled", false}};
    }
}

// The token itself is never sent to the page, only whether one is set.
Json config_member(const agent::Config& config) {
    return Json{{"backend_url", config.backend_url},       {"api_token_set", !config.api_token.empty()},
                {"replay_dirs", string_list(config.replay_dirs)}, {"send_raw", config.send_raw},
                {"notify_session", config.notify_session}, {"telemetry", config.telemetry},
                // The page shows itself in the stored language; without it here it could not know it.
                {"ui_lang", config.ui_lang.empty() ? std::string("ru") : config.ui_lang},
                {"archive_replays", config.archive_replays}, {"archive_max_mb", config.archive_max_mb}};
}

// The verification summary of a decoded battle record.
Json summary(const fs::path& file, const Json& record) {
    Json battle = part(record, "battle");
    Json author = part(record, "author");
    // A missing or empty map name falls back to "карта #" followed by the text of the map id.
    Json map_name = member(battle, "map_name");
    if (!map_name.is_string() || map_name.get<std::string>().empty()) {
        map_name = "карта #" + core::python_text(member(battle, "map_id"));
    }
    Json players = member(record, "players");
    Json unknown = member(record, "_unknown_tags");
    return Json{{"file", core::display_name(file)},
                {"map_name", map_name},
                {"result", member(battle, "result")},
                {"room_type", member(battle, "room_type")},
                {"finished_at", member(battle, "finished_at")},
                {"nickname", member(author, "nickname")},
                {"tank_name", member(author, "tank_name")},
                {"damage_dealt", member(author, "damage_dealt")},
                {"credits_total", member(author, "credits_total")},
                {"xp_total", member(author, "xp_total")},
                {"free_xp", member(author, "free_xp")},
                {"players", players.is_array() ? players.size() : 0},
                {"unknown_tags", unknown.is_array() ? unknown : Json::array()}};
}

// Only a number can be zero: a null or absent value is not, so a record missing damage is not
// flagged on that ground alone.
bool is_number_zero(const Json& value) { return value.is_number() && value.get<double>() == 0.0; }

bool ends_with(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The "_full.dat" file with the latest modification time anywhere below the folders.
std::optional<fs::path> newest_results_file(const std::vector<fs::path>& dirs) {
    std::optional<fs::path> best;
    // The first regular "_full.dat" file always wins, whatever its time; after that only a
    // strictly later time replaces it, so ties keep the file found first.
    double best_time = 0.0;
    for (const fs::path& dir : dirs) {
        std::error_code ec;
        // An error opening or walking a folder ends that folder's walk quietly and moves on to the
        // next one.
        for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            // Regular files only: a FIFO or a link to a device under that name is never read.
            std::error_code type_ec;
            if (!ends_with(core::path_text(it->path().filename()), "_full.dat") || !it->is_regular_file(type_ec)) {
                continue;
            }
            auto stamp = state::file_stamp(it->path());
            // A file whose stamp cannot be read counts as time 0, so it only wins when it is the
            // only file found.
            double time = stamp ? stamp->mtime : 0.0;
            if (!best || time > best_time) {
                best = it->path();
                best_time = time;
            }
        }
    }
    return best;
}

// `answer` (an object with members) with the state object added as its last member "state".
Response with_state(const Json& answer, Context& context) {
    // The answer must have at least one member: the dumped text is taken to end with its closing
    // brace, and the added comma needs a member before it.
    std::string body = core::dump(answer, core::JsonStyle::spaced);
    body.pop_back();  // the closing brace
    body += ", \"state\": ";
    body += _state(context);
    body += "}";
    return Response::text(200, std::move(body), "application/json; charset=utf-8");
}

}  // namespace

Json _health(state::Store& store) { return health_of(stats_json(store), store.last_error()); }

Json health_of(const Json& queue, const Json& last_error) {
    // An absent "pending" counts as nothing pending.
    bool pending = queue.contains("pending") && queue["pending"].get<int64_t>() > 0;
    // A last error, when not null, is expected to carry a boolean "permanent".
    bool retrying = !last_error.is_null() && !member(last_error, "permanent").get<bool>();
    // The backend is reported down only when work is pending and the last error may be retried;
    // with pending 3 and permanent false that gives false, while permanent true gives true.
    return Json{{"queue", queue}, {"last_error", last_error}, {"backend_ok", !(retrying && pending)}};
}

Json build_chain(const agent::Config& config, state::Store& store, bool msix, const std::string& platform) {
    // The client link passes if either kind of folder was found, yet its detail names only the
    // first replay folder.
    auto [replays, results] = paths::resolve_dirs(config);
    std::optional<fs::path> newest = _newest_replay(replays, platform);
    // Written by _verify and cleared by /api/reset; the parse link passes only while it holds an
    // object.
    Json verified = store.get_setting("verified_battle");
    bool parsed = verified.is_object();
    std::string parse_detail = parsed ? core::python_text(member(verified, "map_name")) + ", урон " +
                                            core::python_text(member(verified, "damage_dealt"))
                                      : "нечего разбирать";
    Json links = Json::array({
        link("client", "Папка клиента", !replays.empty() || !results.empty(),
             replays.empty() ? "не найдена" : core::display_text(replays.front()),
             msix ? HINT_CLIENT_MSIX : HINT_CLIENT),
        link("recording", "Запись реплеев", newest.has_value(), newest ? core::display_name(*newest) : "в папке пусто",
             HINT_RECORDING),
        link("parse", "Разбор боя", parsed, parse_detail, HINT_PARSE),
    });
    return Json{{"links", links}, {"results_dirs", string_list(results)}};
}

// The state object's text. The journal, nearly all of it, is spliced in as the store writes its
// text, so that its ten thousand rows are never built as values; the rest is written around it.
std::string _state(Context& context) {
    agent::Config config = context.cfg.get();
    state::Store& store = context.store;
    bool msix = korvane_agent::running_in_msix(context.host);
    // Anything other than a stored boolean true, null included, counts as onboarding not done.
    Json done = store.get_setting("onboarding_done", false);
    Json head = Json::object();
    head["onboarding_done"] = done.is_boolean() && done.get<bool>();
    head["platform"] = context.host.platform;
    head["msix"] = msix;
    head["chain"] = build_chain(config, store, msix, context.host.platform);
    head["queue"] = stats_json(store);
    // The members are read in the order they appear, the journal among them, as when the state
    // was one value: its parts describe the store at the same moment as far as the reads allow.
    const std::string head_text = core::dump(head, core::JsonStyle::spaced);
    // The head always has members, so its dump ends in the brace removed here and the appended
    // members continue the same object.
    std::string out(head_text, 0, head_text.size() - 1);  // without its closing brace
    out += ", \"battles\": ";
    // The store writes the journal's JSON text straight into the output, so it must leave one
    // complete JSON value there.
    store.append_journal_text(out);
    Json tail = Json::object();
    tail["verified"] = store.get_setting("verified_battle");
    tail["autostart"] = autostart_member(context);
    tail["health"] = _health(store);
    tail["config"] = config_member(config);
    const std::string tail_text = core::dump(tail, core::JsonStyle::spaced);
    out += ", ";
    // Skipping the tail's opening brace joins its members to the object and keeps its closing
    // brace as the end of the whole text.
    out.append(tail_text, 1);  // without its opening brace
    return out;
}

Json _verify(Context& context) {
    // Recomputes the effective config from the stored settings first, so the folders resolved next
    // reflect the latest saves.
    effective_config(context.cfg, context.store);
    auto [replays, results] = paths::resolve_dirs(context.cfg.get());

    // A complete replay is preferred; only without one is the newest results file used, and
    // from_replay then picks the matching parser.
    std::optional<fs::path> candidate = _newest_complete_replay(replays, context.host.platform);
    bool from_replay = candidate.has_value();
    if (!candidate) {
        candidate = newest_results_file(results);
    }
    if (!candidate) {
        return Json{{"ok", false}, {"error", _newest_replay(replays, context.host.platform) ? NOT_FINISHED : NO_BATTLE}};
    }

    Json record;
    try {
        record = from_replay ? replay_parser::parse_replay(*candidate) : replay_parser::parse_results_dat(*candidate);
    } catch (const std::exception& failure) {
        // A file that fails to decode is reported by name with the parser's message, and the
        // stored verified battle stays as it was.
        return Json{{"ok", false}, {"error", core::display_name(*candidate) + ": " + failure.what()}};
    }
    Json battle = summary(*candidate, record);
    // Stored even when suspicious, so the chain's parse step passes after any battle that decodes.
    context.store.set_setting("verified_battle", battle);
    // Suspicious when no players were read, or when damage and XP are both numeric zeros.
    bool suspicious = battle["players"].get<int64_t>() == 0 ||
                      (is_number_zero(battle["damage_dealt"]) && is_number_zero(battle["xp_total"]));
    return Json{{"ok", true}, {"battle", battle}, {"suspicious", suspicious}};
}

void add_status_routes(RouteTable& table) {
    table.get["/api/pulse"] = [](const Request&, Context& context) {
        // The page polls this every few seconds: the queue counted for the pulse serves the
        // health as well.
        Json pulse = context.store.pulse();
        // Reuses the pulse's own queue counts, so the store's statistics are not read a second
        // time on each poll.
        pulse["health"] = health_of(pulse["queue"], context.store.last_error());
        return Response::json(200, pulse);
    };
    table.get["/api/state"] = [](const Request&, Context& context) {
        // The full state is built only through the lambda handed to views->answer together with
        // the store.
        return context.views->answer("/api/state", "", context.store,
                                     [&context] { return Response::text(200, _state(context), "application/json; charset=utf-8"); });
    };

    table.post["/api/config"] = [](const Request& request, Context& context) {
        Json body = request.json_body();
        if (!body.is_object()) {
            return Response::json(400, Json{{"error", "body must be a JSON object"}});
        }
        // Every value is checked before any is stored: a body with one wrong value stores nothing,
        // so a setting the scan cannot use (a folder list given as text) never reaches the store.
        for (const char* key : UI_SETTINGS) {
            // A key the body does not contain is neither checked nor stored; other keys of the
            // body are ignored.
            if (auto value = body.find(key); value != body.end()) {
                if (std::optional<std::string> wrong = setting_error(key, *value)) {
                    return Response::json(400, Json{{"error", *wrong}});
                }
            }
        }
        // The guard covers the store writes, the live config updates and the recomputation; the
        // change callback and the state answer run after it is released.
        auto guard = settings_guard();
        for (const char* key : UI_SETTINGS) {
            auto value = body.find(key);
            if (value == body.end()) {
                continue;
            }
            // Each key goes both to the store and to the live config, so the process sees the
            // value before effective_config runs.
            context.store.set_setting(key, *value);
            context.cfg.update([&](agent::Config& config) { assign_setting(config, key, *value); });
        }
        effective_config(context.cfg, context.store);
        guard.unlock();
        context.on_change();
        return with_state(Json{{"status", "saved"}}, context);
    };

    table.post["/api/rescan"] = [](const Request&, Context& context) {
        auto guard = settings_guard();
        // The stored and live folder lists are emptied before discovery, so the recomputation that
        // follows starts from newly discovered folders rather than the old ones.
        context.store.set_setting("replay_dirs", Json::array());
        context.store.set_setting("results_dirs", Json::array());
        context.cfg.update([](agent::Config& config) {
            config.replay_dirs.clear();
            config.results_dirs.clear();
        });
        paths::discover_sources(true);
        effective_config(context.cfg, context.store);
        guard.unlock();
        agent::Config config = context.cfg.get();
        // Reports the folders as they stand after the recomputation, together with the full state.
        Json answer{{"replays", string_list(config.replay_dirs)}, {"battle_results", string_list(config.results_dirs)}};
        return with_state(std::move(answer), context);
    };

    // Always 200: success or failure is carried in the answer's "ok".
    table.post["/api/verify"] = [](const Request&, Context& context) { return Response::json(200, _verify(context)); };

    table.post["/api/finish"] = [](const Request&, Context& context) {
        context.store.set_setting("onboarding_done", true);
        return with_state(Json{{"status", "ok"}}, context);
    };
    table.post["/api/reset"] = [](const Request&, Context& context) {
        context.store.set_setting("onboarding_done", false);
        // Clearing the verified battle turns the chain's parse step back to failed until
        // /api/verify runs again.
        context.store.set_setting("verified_battle", nullptr);
        return with_state(Json{{"status", "ok"}}, context);
    };
}

}  // namespace korvane_agent::ui
