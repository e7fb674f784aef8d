// The journal, battle, play and replay-list routes, called from the route table in-process over a
// real store file and real replay folders written by the fixture generator.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "korvane_agent/app/ui/open_in_game.h"
#include "korvane_agent/app/ui/routes.h"
#include "korvane_agent/formats/replay_parser.h"
#include "korvane_agent/services/agent/config.h"
#include "korvane_agent/state/store.h"
#include "support/forge.h"

namespace fs = std::filesystem;
namespace ui = korvane_agent::ui;
using core::Json;
using test_support::TempDir;

namespace {

const std::string ARENA = "12345678901234567";  // the fixture battle's arena id

// Every program the routes run, recorded instead of run: the host's runner of the routes' context.
struct FakeRunner {
    std::vector<std::vector<std::string>> calls;
    std::vector<int> statuses;  // answered in turn; 0 after they run out

    core::ProgramRunner runner() {
        return [this](const std::vector<std::string>& argv, std::chrono::milliseconds) {
            calls.push_back(argv);
            return core::ProgramResult{calls.size() <= statuses.size() ? statuses[calls.size() - 1] : 0, "", ""};
        };
    }
};

struct Routes {
    TempDir dir;
    fs::path replays_a = dir / "replays_a";
    fs::path replays_b = dir / "replays_b";
    korvane_agent::state::Store store{dir / "agent.db"};
    korvane_agent::agent::SharedConfig cfg{config()};
    ui::Context ctx{cfg, store, core::Host::with("linux")};
    ui::RouteTable table;
    FakeRunner runner;

    Routes() {
        ctx.host.run = runner.runner();
        fs::create_directories(replays_a);
        fs::create_directories(replays_b);
        ui::add_battle_routes(table);
    }
    korvane_agent::agent::Config config() const {
        korvane_agent::agent::Config c;
        c.replay_dirs = {replays_a.string(), replays_b.string()};
        c.results_dirs = {(dir / "results").string()};
        return c;
    }

    ui::Response get(const std::string& path, std::vector<std::pair<std::string, std::string>> query = {}) {
        ui::Request req;
        req.method = "GET";
        req.path = path;
        req.target = path;
        req.query_pairs = std::move(query);
        auto it = table.get.find(path);
        if (it == table.get.end()) {
            throw std::runtime_error("no route " + path);
        }
        return it->second(req, ctx);
    }
    Json get_json(const std::string& path, std::vector<std::pair<std::string, std::string>> query = {}) {
        ui::Response r = get(path, std::move(query));
        EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
        return Json::parse(r.body);
    }

    // Stores the fixture battle as decoded from `source_name` (the record's source file name).
    void store_fixture_battle(const std::string& source_name, const std::string& arena = ARENA) {
        Json record = korvane_agent::replay_parser::parse_replay(test_support::fixtures() / "battle.wotbreplay");
        record["source"]["file"] = source_name;
        record["arena_unique_id"] = arena;
        store.enqueue(arena, Json{{"agent", Json::object()}, {"server", "EN"}, {"parsed", record}}, source_name);
    }
    fs::path copy_replay(const fs::path& folder, const std::string& name, const char* fixture = "battle.wotbreplay") {
        fs::copy_file(test_support::fixtures() / fixture, folder / name, fs::copy_options::overwrite_existing);
        return folder / name;
    }
};

TEST(BattleRoutes, JournalAndInsightsAreTheStoresViews) {
    Routes r;
    r.store_fixture_battle("b.wotbreplay");
    Json battles = r.get_json("/api/battles");
    EXPECT_EQ(battles, (Json{{"battles", r.store.recent(std::nullopt)}}));
    ASSERT_EQ(battles["battles"].size(), 1u);
    EXPECT_EQ(battles["battles"][0]["arena_unique_id"], ARENA);

    Json all = r.get_json("/api/insights");
    EXPECT_EQ(all["scanned"], 1);
    EXPECT_EQ(all, r.store.insights());
    std::string owner = r.store.battle(ARENA)["author"]["account_id"].dump();
    EXPECT_EQ(r.get_json("/api/insights", {{"owner", owner}})["scanned"], 1);
    EXPECT_EQ(r.get_json("/api/insights", {{"owner", "1"}})["scanned"], 0);
    EXPECT_EQ(r.get_json("/api/insights", {{"owner", ""}})["scanned"], 1);
}

// The journal's text is spliced into the bodies of "/api/battles", "/api/state" and the answers
// that carry the state: each body must be the very text the JSON writer makes of its value, with
// the state's members in their order and its journal the store's.
TEST(BattleRoutes, BodiesWithTheJournalAreTheWritersOwnText) {
    Routes r;
    ui::add_status_routes(r.table);
    r.store_fixture_battle("b.wotbreplay");
    r.store_fixture_battle("c.wotbreplay", "98765");
    auto canonical = [](const std::string& body) { return core::dump(Json::parse(body), core::JsonStyle::spaced); };

    ui::Response battles = r.get("/api/battles");
    EXPECT_EQ(battles.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(battles.body, core::dump(Json{{"battles", r.store.recent(std::nullopt)}}, core::JsonStyle::spaced));
    EXPECT_EQ(battles.body, canonical(battles.body));
    EXPECT_EQ(Json::parse(battles.body)["battles"].size(), 2u);

    ui::Response state = r.get("/api/state");
    EXPECT_EQ(state.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(state.body, canonical(state.body));
    Json value = Json::parse(state.body);
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"onboarding_done", "platform", "msix", "chain", "queue", "battles",
                                              "verified", "autostart", "health", "config"}));
    EXPECT_EQ(value["battles"], r.store.recent(std::nullopt));

    ui::Request finish;
    finish.method = "POST";
    finish.path = "/api/finish";
    ui::Response answer = r.table.post.at("/api/finish")(finish, r.ctx);
    EXPECT_EQ(answer.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(answer.body, canonical(answer.body));
    Json finished = Json::parse(answer.body);
    EXPECT_EQ(finished["status"], "ok");
    EXPECT_EQ(finished["state"]["onboarding_done"], true);
    EXPECT_EQ(finished["state"]["battles"], r.store.recent(std::nullopt));
    EXPECT_EQ(finished.size(), 2u);
}

TEST(BattleRoutes, ABattleShowsWhetherItsReplayIsStillOnDisk) {
    Routes r;
    // Queued from a battle-results file; its replay is found by the arena id in its name, in the
    // second folder, and a replay of another battle in the first folder is passed over.
    r.store_fixture_battle(ARENA + "_x_full.dat");
    r.copy_replay(r.replays_a, "20240501_1251_99999.wotbreplay");
    Json shown = r.get_json("/api/battle", {{"id", ARENA}});
    EXPECT_EQ(shown["battle"]["replay_available"], false);
    EXPECT_TRUE(shown["battle"]["replay_file"].is_null());

    r.copy_replay(r.replays_b, "20240501_1251_" + ARENA + ".wotbreplay");
    shown = r.get_json("/api/battle", {{"id", ARENA}});
    EXPECT_EQ(shown["battle"]["replay_available"], true);
    EXPECT_EQ(shown["battle"]["replay_file"], "20240501_1251_" + ARENA + ".wotbreplay");
    // The rest is the stored record, which itself gains nothing.
    Json stored = r.store.battle(ARENA);
    EXPECT_FALSE(stored.contains("replay_available"));
    Json without = shown["battle"];
    without.erase("replay_available");
    without.erase("replay_file");
    EXPECT_EQ(without, stored);

    // The file the battle was decoded from comes first, in folder order.
    Routes s;
    s.store_fixture_battle("mine.wotbreplay");
    s.copy_replay(s.replays_a, "other_" + ARENA + ".wotbreplay");
    s.copy_replay(s.replays_b, "mine.wotbreplay");
    EXPECT_EQ(s.get_json("/api/battle", {{"id", ARENA}})["battle"]["replay_file"], "mine.wotbreplay");
}

// A replay is found by its arena id only where the id stands whole at the end of the name: one
// id inside another (a longer id, or the same digits after another digit) is another battle.
TEST(BattleRoutes, ArenaIdMatchesOnlyAWholeIdAtTheEndOfTheName) {
    struct Case {
        std::vector<std::string> files;  // in the first replay folder
        std::string id;
        std::optional<std::string> found;
    } cases[] = {
        {{"20240501_1251_777000555.wotbreplay", "20240501_1252_7770005551.wotbreplay"},
         "777000555",
         "20240501_1251_777000555.wotbreplay"},
        {{"20240501_1251_777000555.wotbreplay", "20240501_1252_7770005551.wotbreplay"},
         "7770005551",
         "20240501_1252_7770005551.wotbreplay"},
        {{"20240501_1252_7770005551.wotbreplay"}, "777000555", std::nullopt},
        {{"20240501_1252_1777000555.wotbreplay"}, "777000555", std::nullopt},
        {{"20240501_1252_777000555_copy.wotbreplay"}, "777000555", std::nullopt},
        {{"20240501_1252_1777000555.tbreplay", "x_777000555.tbreplay"}, "777000555", "x_777000555.tbreplay"},
    };
    for (const Case& c : cases) {
        Routes r;
        for (const std::string& file : c.files) {
            r.copy_replay(r.replays_a, file);
        }
        r.store_fixture_battle(c.id + "_x_full.dat", c.id);
        Json shown = r.get_json("/api/battle", {{"id", c.id}});
        EXPECT_EQ(shown["battle"]["replay_available"], c.found.has_value()) << c.id << " among " << c.files[0];
        EXPECT_EQ(shown["battle"]["replay_file"], c.found ? Json(*c.found) : Json()) << c.id;
        ui::Response play = r.get("/api/play", {{"id", c.id}});
        EXPECT_EQ(play.status, c.found ? 200 : 404) << c.id;
        EXPECT_EQ(r.runner.calls.size(), c.found ? 1u : 0u) << c.id;
    }
}

TEST(BattleRoutes, UnknownBattlesAndMissingReplaysAnswer404) {
    Routes r;
    ui::Response missing = r.get("/api/battle", {{"id", "42"}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error": "бой не найден"})");
    EXPECT_EQ(r.get("/api/battle").status, 404);

    r.store_fixture_battle("gone.wotbreplay");
    for (const char* id : {"42", ARENA.c_str(), ""}) {
        ui::Response play = r.get("/api/play", {{"id", id}});
        EXPECT_EQ(play.status, 404) << id;
        EXPECT_EQ(play.body, R"x({"error": "файл реплея не найден (возможно, затёрт по кругу)"})x");
    }
    EXPECT_TRUE(r.runner.calls.empty());
}

TEST(BattleRoutes, PlayHandsTheReplayToTheGameClient) {
    struct Case {
        const char* platform;
        std::vector<int> statuses;
        std::vector<std::vector<std::string>> expected;  // "%" stands for the replay's path
    } cases[] = {
        {"linux", {}, {{"xdg-open", "%"}}},
        {"darwin", {0}, {{"open", "-b", "net.wargaming.wotblitz.macos", "%"}}},
        {"darwin", {1, 0}, {{"open", "-b", "net.wargaming.wotblitz.macos", "%"}, {"open", "%"}}},
        {"win32", {}, {{"explorer", "%"}}},
    };
    for (const Case& c : cases) {
        Routes r;
        r.ctx.host.platform = c.platform;
        r.runner.statuses = c.statuses;
        r.store_fixture_battle("mine.wotbreplay");
        fs::path replay = r.copy_replay(r.replays_a, "mine.wotbreplay");
        ui::Response play = r.get("/api/play", {{"id", ARENA}});
        EXPECT_EQ(play.status, 200);
        EXPECT_EQ(play.body, R"({"ok": true, "file": "mine.wotbreplay"})");
        auto expected = c.expected;
        for (auto& argv : expected) {
            for (auto& arg : argv) {
                if (arg == "%") {
                    arg = replay.string();
                }
            }
        }
        EXPECT_EQ(r.runner.calls, expected) << c.platform;
    }
}

TEST(BattleRoutes, NamesFromTheQueryOrTheRecordNeverLeaveTheReplayFolders) {
    Routes r;
    // A replay outside the folders, and stored battles pointing at it by a relative or absolute
    // source name.
    fs::path outside = r.copy_replay(r.dir.path(), "outside.wotbreplay");
    r.store_fixture_battle("../outside.wotbreplay", "1");
    r.store_fixture_battle(outside.string(), "2");
    r.store_fixture_battle("..\\outside.wotbreplay", "3");
    for (const char* id : {"1", "2", "3"}) {
        Json shown = r.get_json("/api/battle", {{"id", id}});
        EXPECT_EQ(shown["battle"]["replay_available"], false) << id;
        EXPECT_EQ(r.get("/api/play", {{"id", id}}).status, 404) << id;
    }
    // Ids are store keys: nothing that looks like a path reaches the disk.
    const std::string ids[] = {"../outside.wotbreplay", outside.string(), std::string("1\0/../x", 7),
                               "..\\outside", "%2e%2e%2foutside.wotbreplay", "..%2F..%2Foutside"};
    for (const std::string& id : ids) {
        EXPECT_EQ(r.get("/api/battle", {{"id", id}}).status, 404) << id;
        EXPECT_EQ(r.get("/api/play", {{"id", id}}).status, 404) << id;
    }
    EXPECT_TRUE(r.runner.calls.empty());
}

TEST(BattleRoutes, TrackIsTheAuthorsPathFromTheReplayStillOnDisk) {
    Routes r;
    // The simulated battle's record as the scan stores it, decoded from its replay.
    fs::path replay = r.copy_replay(r.replays_a, "sim_clutch.wotbreplay", "sim_clutch.wotbreplay");
    Json record = korvane_agent::replay_parser::parse_replay(replay);
    std::string id = record["arena_unique_id"].get<std::string>();
    r.store.enqueue(id, Json{{"server", "EN"}, {"parsed", record}}, "sim_clutch.wotbreplay");
    Json truth = Json::parse(test_support::read_text(test_support::fixtures() / "sim_clutch.truth.json"));
    ui::Response answer = r.get("/api/track", {{"id", id}});
    EXPECT_EQ(answer.status, 200);
    Json track = Json::parse(answer.body);
    Json expected = truth["expected"]["author_track"]["result"];
    ASSERT_TRUE(expected.is_object());
    EXPECT_EQ(track, expected);

    // A replay whose packet stream holds no path, and a battle whose replay is gone.
    r.store_fixture_battle("mine.wotbreplay");
    r.copy_replay(r.replays_b, "mine.wotbreplay");
    ui::Response none = r.get("/api/track", {{"id", ARENA}});
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, R"({"error": "траектория не извлеклась"})");
    fs::remove(r.replays_b / "mine.wotbreplay");
    ui::Response gone = r.get("/api/track", {{"id", ARENA}});
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, R"({"error": "реплей больше не на диске"})");
    EXPECT_EQ(r.get("/api/track", {{"id", "../sim_clutch"}}).status, 404);
}

TEST(BattleRoutes, ReplayListIsNewestFirstOncePerNameDecodedWhereItCan) {
    Routes r;
    r.copy_replay(r.replays_a, "20240501_1251_1.wotbreplay");
    r.copy_replay(r.replays_a, "20240601_0900_2.tbreplay", "battle_nometa.tbreplay");
    r.copy_replay(r.replays_a, "nostamp.wotbreplay", "not_a_zip.wotbreplay");
    r.copy_replay(r.replays_b, "20240501_1251_1.wotbreplay", "not_a_zip.wotbreplay");  // same name: ignored
    r.copy_replay(r.replays_b, "20230101_0000_3.wotbreplay", "unfinished.wotbreplay");
    fs::create_directories(r.replays_b / "20250101_0000_dir.wotbreplay");  // not a regular file
    Json list = r.get_json("/api/replays")["replays"];
    std::vector<std::string> names;
    for (const Json& item : list) {
        names.push_back(item["file"].get<std::string>());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"20240601_0900_2.tbreplay", "20240501_1251_1.wotbreplay",
                                               "20230101_0000_3.wotbreplay", "nostamp.wotbreplay"}));
    // The decoded one from the first folder carries the battle keys in order.
    Json first_a = list[1];
    std::vector<std::string> keys;
    for (auto it = first_a.begin(); it != first_a.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"file", "mtime", "size", "map", "result", "tank", "nick", "started_at", "dur"}));
    EXPECT_EQ(first_a["size"], fs::file_size(r.replays_a / "20240501_1251_1.wotbreplay"));
    Json record = korvane_agent::replay_parser::parse_replay(r.replays_a / "20240501_1251_1.wotbreplay");
    EXPECT_EQ(first_a["map"], record["battle"]["map_name"]);
    EXPECT_EQ(first_a["nick"], record["author"]["nickname"]);
    EXPECT_EQ(first_a["dur"], record["battle"]["duration_s"]);
    // Without meta the battle has no start time or duration: null, not missing.
    EXPECT_TRUE(list[0]["dur"].is_null());
    EXPECT_TRUE(list[0].contains("started_at"));
    // Broken and unfinished replays keep their file keys only.
    EXPECT_EQ(list[2].size(), 3u);
    EXPECT_EQ(list[3].size(), 3u);
}

TEST(BattleRoutes, ReplayListKeepsTheSixtyNewest) {
    Routes r;
    for (int i = 0; i < 62; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "202401%02d_120%d_%d.wotbreplay", 1 + i / 3, i % 3, i);
        r.copy_replay(i % 2 == 0 ? r.replays_a : r.replays_b, name, "not_a_zip.wotbreplay");
    }
    Json list = r.get_json("/api/replays")["replays"];
    ASSERT_EQ(list.size(), 60u);
    EXPECT_EQ(list[0]["file"], "20240121_1201_61.wotbreplay");
    EXPECT_EQ(list[59]["file"], "20240101_1202_2.wotbreplay");
}

}  // namespace

// The archive beside the store answers for replays the game has overwritten, after the game's own
// folders: the battle, its track and its 2D page are found there, and the replay list shows an
// archived file only when no game folder has one of that name.
TEST(BattleRoutes, ArchivedReplaysAreFoundAfterTheGameFolders) {
    Routes r;
    r.cfg.update([&](korvane_agent::agent::Config& c) { c.state_db = (r.dir / "agent.db").string(); });
    const fs::path kept = r.dir / "replays";
    fs::create_directories(kept);
    const std::string name = "20240501_1251_" + ARENA + ".wotbreplay";

    // Only in the archive.
    r.store_fixture_battle(name);
    r.copy_replay(kept, name, "sim_clutch.wotbreplay");
    Json shown = r.get_json("/api/battle", {{"id", ARENA}});
    EXPECT_EQ(shown["battle"]["replay_available"], true);
    EXPECT_EQ(shown["battle"]["replay_file"], name);
    EXPECT_EQ(r.get("/api/track", {{"id", ARENA}}).status, 200);
    ui::Response page = r.get("/api/replay-view", {{"file", name}});
    EXPECT_EQ(page.status, 200) << page.body.substr(0, 200);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    Json list = r.get_json("/api/replays")["replays"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["file"], name);
    EXPECT_EQ(list[0]["size"], fs::file_size(kept / name));

    // Found by arena id too, for a battle queued from its battle-results file.
    r.store_fixture_battle("98765_full.dat", "98765");
    r.copy_replay(kept, "20240501_1300_98765.wotbreplay");
    EXPECT_EQ(r.get_json("/api/battle", {{"id", "98765"}})["battle"]["replay_file"], "20240501_1300_98765.wotbreplay");

    // The game's own file of the same name comes first everywhere.
    r.copy_replay(r.replays_b, name);
    list = r.get_json("/api/replays")["replays"];
    ASSERT_EQ(list.size(), 2u);
    for (const Json& item : list) {
        if (item["file"] == name) {
            EXPECT_EQ(item["size"], fs::file_size(r.replays_b / name));
        }
    }
    // The fixture battle has no packet stream: the track from the game's file does not come out.
    EXPECT_EQ(r.get("/api/track", {{"id", ARENA}}).status, 404);

    // With the archive gone there is nothing to find.
    fs::remove(r.replays_b / name);
    fs::remove_all(kept);
    EXPECT_EQ(r.get_json("/api/battle", {{"id", ARENA}})["battle"]["replay_available"], false);
    EXPECT_EQ(r.get("/api/replay-view", {{"file", name}}).status, 404);
    EXPECT_EQ(r.get("/api/track", {{"id", ARENA}}).status, 404);
}

// The game plays replays from its own folder: an archived replay is copied back into the first
// replay folder under its own name before the game is asked to open it, and never over anything
// already there under that name.
TEST(BattleRoutes, PlayRestoresAnArchivedReplayAndNeverOverwrites) {
    const std::string name = "20240501_1251_" + ARENA + ".wotbreplay";
    struct Case {
        const char* what;
        std::function<void(const fs::path& game_file)> before;  // what the game's folder holds
        int status;
        bool restored;
    } cases[] = {
        {"nothing of that name", [](const fs::path&) {}, 200, true},
        {"the game's recording folder of that name",
         [](const fs::path& file) {
             fs::create_directories(file);
             test_support::write_text(file / "data.wotreplay", "recording");
         },
         409, false},
        {"a link to elsewhere under that name",
         [](const fs::path& file) { fs::create_symlink(file.parent_path() / "nowhere.wotbreplay", file); }, 409,
         false},
    };
    for (const Case& c : cases) {
        Routes r;
        r.cfg.update([&](korvane_agent::agent::Config& cfg) { cfg.state_db = (r.dir / "agent.db").string(); });
        const fs::path kept = r.dir / "replays";
        fs::create_directories(kept);
        r.store_fixture_battle(name);
        fs::path archived = r.copy_replay(kept, name);
        const fs::path game_file = r.replays_a / name;
        c.before(game_file);

        ui::Response play = r.get("/api/play", {{"id", ARENA}});
        EXPECT_EQ(play.status, c.status) << c.what << ": " << play.body;
        if (c.restored) {
            EXPECT_EQ(play.body, R"({"ok": true, "restored": true, "file": ")" + name + R"("})") << c.what;
            EXPECT_EQ(test_support::read_text(game_file), test_support::read_text(archived)) << c.what;
            EXPECT_EQ(r.runner.calls, (std::vector<std::vector<std::string>>{{"xdg-open", game_file.string()}}))
                << c.what;
            // Played again, the game's folder has it: nothing is copied.
            ui::Response again = r.get("/api/play", {{"id", ARENA}});
            EXPECT_EQ(again.body, R"({"ok": true, "file": ")" + name + R"("})") << c.what;
        } else {
            EXPECT_EQ(Json::parse(play.body)["error"], "в папке реплеев игры уже есть другой файл с именем " + name)
                << c.what;
            EXPECT_TRUE(r.runner.calls.empty()) << c.what;
            if (fs::is_directory(game_file)) {
                EXPECT_EQ(test_support::read_text(game_file / "data.wotreplay"), "recording") << c.what;
            } else {
                EXPECT_TRUE(fs::is_symlink(game_file)) << c.what;
                EXPECT_FALSE(fs::exists(r.replays_a / "nowhere.wotbreplay")) << c.what;
            }
        }
        // Whatever happened, no temporary file stays in the game's folder.
        for (const auto& entry : fs::directory_iterator(r.replays_a)) {
            EXPECT_NE(entry.path().extension(), ".part") << c.what << ": " << entry.path();
        }
        EXPECT_TRUE(fs::exists(archived)) << c.what;
    }

    // The archive's folder named as the game's replay folder is the game's: played where it lies.
    Routes r;
    r.cfg.update([&](korvane_agent::agent::Config& cfg) {
        cfg.state_db = (r.dir / "agent.db").string();
        cfg.replay_dirs = {(r.dir / "replays").string()};
    });
    fs::create_directories(r.dir / "replays");
    r.store_fixture_battle(name);
    fs::path in_place = r.copy_replay(r.dir / "replays", name);
    ui::Response play = r.get("/api/play", {{"id", ARENA}});
    EXPECT_EQ(play.body, R"({"ok": true, "file": ")" + name + R"("})");
    EXPECT_EQ(r.runner.calls, (std::vector<std::vector<std::string>>{{"xdg-open", in_place.string()}}));
}
