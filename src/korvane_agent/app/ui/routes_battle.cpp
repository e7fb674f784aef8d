// The journal, one battle, the insights and the replays still on disk.
//
// The game overwrites its oldest replays while the store keeps every battle, so each route that
// needs a replay looks for the file first and answers 404 with a message when it is gone. Names
// that reach the disk are plain file names inside a replay folder: an id from the query is only
// a key of the store, and a stored record's source name is used only when it has no folder part.
// Every look-up goes through the game's replay folders first and then the replay archive, which
// keeps the copies of replays the game has overwritten since.

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/fs_copy.h"
#include "core/log.h"
#include "core/path_text.h"
#include "core/platform.h"
#include "korvane_agent/app/ui/open_in_game.h"
#include "korvane_agent/app/ui/replay_files.h"
#include "korvane_agent/app/ui/routes.h"
#include "korvane_agent/formats/replay_parser.h"
#include "korvane_agent/formats/replay_telemetry/author_track.h"
#include "korvane_agent/services/paths.h"
#include "korvane_agent/services/replay_archive.h"
#include "korvane_agent/services/replay_page.h"
#include "korvane_agent/services/tankopedia.h"
#include "korvane_agent/state/store.h"

namespace korvane_agent::ui {

namespace fs = std::filesystem;

namespace {

const core::log::Logger g_log("korvane-agent.ui");

constexpr std::size_t REPLAY_LIST_LIMIT = 60;

const char* const NO_BATTLE = "бой не найден";
const char* const NO_REPLAY_TO_PLAY = "файл реплея не найден (возможно, затёрт по кругу)";
const char* const NO_REPLAY_FOR_TRACK = "реплей больше не на диске";
const char* const NO_TRACK = "траектория не извлеклась";
const char* const NO_REPLAY_TO_VIEW = "реплей не найден";
const char* const REPLAY_VIEW_FAILED = "не удалось разобрать реплей: ";
const char* const NO_GAME_FOLDER = "папка реплеев игры не найдена: некуда вернуть реплей из архива";
const char* const NAME_TAKEN = "в папке реплеев игры уже есть другой файл с именем ";
// Points of the author's path the page draws.
constexpr std::size_t TRACK_POINTS = 1200;

const std::string& platform_of(const Context& ctx) { return ctx.host.platform; }

bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool ends_with(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool has_replay_suffix(const std::string& name) {
    return std::any_of(std::begin(replay_parser::REPLAY_SUFFIXES), std::end(replay_parser::REPLAY_SUFFIXES),
                       [&](std::string_view s) { return ends_with(name, s); });
}

// A name that stays inside the folder it is joined to.
bool is_plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0:", 4)) == std::string::npos;
}

std::string text_of(const Json& v) {
    if (v.is_string()) {
        return v.get<std::string>();
    }
    if (v.is_number_integer()) {
        return v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : std::to_string(v.get<int64_t>());
    }
    return "";
}

// The folders a replay is looked for in: the game's, then the archive.
std::vector<fs::path> replay_folders(const agent::Config& cfg) {
    return replay_archive::lookup_folders(paths::resolve_dirs(cfg).first, cfg);
}

// The replay of a stored battle still on disk: the file it was decoded from, else a replay whose
// name ends in "_" and its arena id (the game's naming). The id must stand whole: battle 777000555
// must not take the replay of 7770005551 or 1777000555.
std::optional<fs::path> _find_replay(const agent::Config& cfg, const Json& record, const std::string& platform) {
    if (!record.is_object()) {
        return std::nullopt;
    }
    std::vector<fs::path> folders = replay_folders(cfg);
    std::string source;
    if (auto it = record.find("source"); it != record.end() && it->is_object()) {
        source = text_of(it->value("file", Json()));
    }
    std::string arena = text_of(record.value("arena_unique_id", Json()));
    if (has_replay_suffix(source) && is_plain_name(source)) {
        for (const fs::path& folder : folders) {
            fs::path file = folder / core::path_of_text(source);
            if (regular_file(file)) {
                return file;
            }
        }
    }
    if (arena.empty()) {
        return std::nullopt;
    }
    for (const fs::path& folder : folders) {
        std::vector<fs::path> listed = replay_parser::iter_replays(folder, platform);
        for (std::string_view suffix : replay_parser::REPLAY_SUFFIXES) {
            std::vector<fs::path> matches;
            for (const fs::path& file : listed) {
                std::string name = core::path_text(file.filename());
                if (ends_with(name, "_" + arena + std::string(suffix))) {
                    matches.push_back(file);
                }
            }
            std::sort(matches.begin(), matches.end(),
                      [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
            for (const fs::path& file : matches) {
                if (regular_file(file)) {
                    return file;
                }
            }
        }
    }
    return std::nullopt;
}

Response error(int status, const std::string& message) { return Response::json(status, Json{{"error", message}}); }

Response battles(const Request&, Context& ctx) {
    return ctx.views->answer("/api/battles", "", ctx.store, [&ctx] {
        // {"battles": [...]} with the journal's text spliced in, never built as values.
        std::string body = "{\"battles\": ";
        ctx.store.append_journal_text(body);
        body += "}";
        return Response::text(200, std::move(body), "application/json; charset=utf-8");
    });
}

Response insights(const Request& req, Context& ctx) {
    std::optional<std::string> owner = req.query("owner");
    return ctx.views->answer("/api/insights", owner ? "owner=" + *owner : "", ctx.store,
                             [&ctx, &owner] { return Response::json(200, ctx.store.insights(owner)); });
}

Response battle(const Request& req, Context& ctx) {
    Json record = ctx.store.battle(req.query_or("id", ""));
    if (!record.is_object()) {
        return error(404, NO_BATTLE);
    }
    std::optional<fs::path> replay = _find_replay(ctx.cfg.get(), record, platform_of(ctx));
    record["replay_available"] = replay.has_value();
    record["replay_file"] = replay ? Json(core::display_name(*replay)) : Json();
    return Response::json(200, Json{{"battle", std::move(record)}});
}

// The game plays replays from its own folder: an archived one is put back there first, under its
// own name and never over another file (a file or the game's recording folder of that name).
Response play(const Request& req, Context& ctx) {
    const agent::Config cfg = ctx.cfg.get();
    Json record = ctx.store.battle(req.query_or("id", ""));
    std::optional<fs::path> replay = _find_replay(cfg, record, platform_of(ctx));
    if (!replay) {
        return error(404, NO_REPLAY_TO_PLAY);
    }
    Json answer{{"ok", true}};
    const std::vector<fs::path> game = paths::resolve_dirs(cfg).first;
    if (replay_archive::in_archive(*replay, cfg, game)) {
        if (game.empty()) {
            return error(409, NO_GAME_FOLDER);
        }
        fs::path target = game.front() / replay->filename();
        try {
            if (!core::copy_file_atomic(*replay, target, core::Publish::no_replace)) {
                return error(409, NAME_TAKEN + core::display_name(target));
            }
        } catch (const core::IoError& failure) {
            g_log.warning(std::string("не смог вернуть реплей из архива: ") + failure.what());
            return error(500, failure.what());
        }
        replay = target;
        answer["restored"] = true;
    }
    _open_in_game(*replay, platform_of(ctx), runner_of(ctx.host));
    answer["file"] = core::display_name(*replay);
    return Response::json(200, answer);
}

Response track(const Request& req, Context& ctx) {
    Json record = ctx.store.battle(req.query_or("id", ""));
    std::optional<fs::path> replay = _find_replay(ctx.cfg.get(), record, platform_of(ctx));
    if (!replay) {
        return error(404, NO_REPLAY_FOR_TRACK);
    }
    std::optional<Json> points = replay_telemetry::author_track(*replay, TRACK_POINTS);
    if (!points) {
        return error(404, NO_TRACK);
    }
    return Response::json(200, *points);
}

// The 2D replay page of a replay still on disk, named by its file name alone. A name with a folder
// part, or not a replay's, is refused before the disk is touched. The page is built afresh on
// every request and nothing of it is kept.
Response replay_view(const Request& req, Context& ctx) {
    const std::string name = req.query_or("file", "");
    if (!is_plain_name(name) || !has_replay_suffix(name)) {
        return Response::text(404, NO_REPLAY_TO_VIEW);
    }
    std::optional<fs::path> replay;
    for (const fs::path& folder : replay_folders(ctx.cfg.get())) {
        fs::path file = folder / core::path_of_text(name);
        if (regular_file(file)) {
            replay = file;
            break;
        }
    }
    if (!replay) {
        return Response::text(404, NO_REPLAY_TO_VIEW);
    }
    try {
        // The daemon started the tank reference when it started the server.
        replay_page::PageSources sources{[&ctx] { return ctx.tanks ? ctx.tanks->get_map() : nullptr; },
                                         ctx.resource_dir("map_images"), ctx.resource_dir("tank_class_icons")};
        replay_page::Page page = replay_page::build_html(*replay, sources);
        return Response::text(200, std::move(page.html), "text/html; charset=utf-8");
    } catch (const std::exception& failure) {
        g_log.warning("2D-реплей " + name + ": " + failure.what());
        return Response::text(500, REPLAY_VIEW_FAILED + std::string(failure.what()));
    }
}

Json replay_item(const fs::path& file) {
    std::optional<state::FileStamp> stamp = state::file_stamp(file);
    Json item = Json::object();
    item["file"] = core::display_name(file);
    item["mtime"] = stamp ? stamp->mtime : 0.0;
    item["size"] = stamp ? stamp->size : 0;
    try {
        Json record = replay_parser::parse_replay(file);
        const Json& b = record.contains("battle") ? record["battle"] : Json::object();
        const Json& a = record.contains("author") ? record["author"] : Json::object();
        item["map"] = b.value("map_name", Json());
        item["result"] = b.value("result", Json());
        item["tank"] = a.value("tank_name", Json());
        item["nick"] = a.value("nickname", Json());
        item["started_at"] = b.value("started_at", Json());
        item["dur"] = b.value("duration_s", Json());
    } catch (const std::exception&) {
        // A replay that does not decode is listed by its file alone.
    }
    return item;
}

Response replays(const Request&, Context& ctx) {
    const std::string platform = platform_of(ctx);
    std::vector<std::pair<ReplaySortKey, fs::path>> files;
    std::unordered_set<std::string> names;
    for (const fs::path& folder : replay_folders(ctx.cfg.get())) {
        for (const fs::path& file : replay_parser::iter_replays(folder, platform)) {
            if (regular_file(file) && names.insert(core::path_text(file.filename())).second) {
                files.emplace_back(_replay_sort_key(file), file);
            }
        }
    }
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    Json items = Json::array();
    for (std::size_t i = 0; i < files.size() && i < REPLAY_LIST_LIMIT; ++i) {
        items.push_back(replay_item(files[i].second));
    }
    return Response::json(200, Json{{"replays", std::move(items)}});
}

}  // namespace

void add_battle_routes(RouteTable& table) {
    table.get["/api/battles"] = battles;
    table.get["/api/insights"] = insights;
    table.get["/api/battle"] = battle;
    table.get["/api/play"] = play;
    table.get["/api/track"] = track;
    table.get["/api/replays"] = replays;
    table.get["/api/replay-view"] = replay_view;
}

}  // namespace korvane_agent::ui
