// The history views over a real store file: journal rows, one battle, insights, and the fast
// payload reader checked against the reference reader on awkward and broken payloads.

#include "korvane_agent/state/history.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"
#include "korvane_agent/state/history_view.h"
#include "korvane_agent/state/store.h"
#include "support/forge.h"

namespace fs = std::filesystem;
namespace st = korvane_agent::state;
namespace hist = korvane_agent::state::history;
using core::Json;
using test_support::TempDir;

namespace {

// Every comparison in this file goes through this dump, so key order and number formatting count
// as well as values.
std::string text(const Json& v) { return core::dump(v, core::JsonStyle::spaced); }

// A store on a fresh file whose clock moves one second per battle, so journal order is
// storage order reversed unless a test says otherwise.
struct History {
    TempDir dir;
    // db is declared after dir and before store, so the store opens this path once it is set.
    fs::path db = dir / "agent.db";
    core::FakeClock clock{1000.0};
    st::Store store{db, clock};
    // Store ids are counted from 1 here, independent of the record's own arena_unique_id, which
    // record() always sets to 1; the journal's arena_unique_id is this stored id, as the
    // newest-first test reads 2 and 1.
    int next_id = 1;

    // The payload wraps the record with agent and server members; server defaults to EN, and a
    // test may pass any value instead.
    std::string add(const Json& parsed, const Json& server = "EN") {
        std::string id = std::to_string(next_id++);
        // Each add is one second later than the last, the first at 1001.0.
        clock.advance(1.0);
        Json payload = {{"agent", {{"version", "0.1.15"}, {"platform", "linux"}}}, {"server", server},
                        {"parsed", parsed}};
        // A refused enqueue throws, so a test never goes on with a battle it believes stored.
        if (!store.enqueue(id, payload, "x.wotbreplay")) {
            throw std::runtime_error("not stored: " + id);
        }
        return id;
    }
    // A row whose payload is stored as the given text, written past the store.
    void add_text(const std::string& id, const std::string& payload, double at) {
        // Writes the row on a connection of its own, past enqueue, so the text may be anything and
        // the time is the caller's; such rows have no digest, as the views test checks before
        // building any.
        sqlite3* db_handle = nullptr;
        sqlite3_open(db.string().c_str(), &db_handle);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db_handle, "INSERT INTO battles (arena_unique_id, payload, discovered_at) VALUES (?, ?, ?)",
                           -1, &stmt, nullptr);
        sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        // The payload is bound with its exact size and SQLITE_TRANSIENT, so SQLite keeps its own
        // copy of the text.
        sqlite3_bind_text(stmt, 2, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
        sqlite3_bind_double(stmt, 3, at);
        int rc = sqlite3_step(stmt);
        sqlite3_finalize(stmt);
        sqlite3_close(db_handle);
        // Only the step's result is checked: anything but SQLITE_DONE throws, after the handles
        // are released.
        if (rc != SQLITE_DONE) {
            throw std::runtime_error("insert failed");
        }
    }
};

// A bare roster entry: no platoon, no clan, no kills, not survived; team is a Json so that a test
// may pass null for a player without a team.
Json player(int64_t account, Json team, int64_t damage) {
    return {{"account_id", account}, {"nickname", "p" + std::to_string(account)}, {"platoon_id", nullptr},
            {"team", team}, {"clan_tag", nullptr}, {"damage_dealt", damage}, {"enemies_destroyed", 0},
            {"survived", false}};
}

// A battle of author 100 (team 1) against team 2; `players` replaces the default roster.
Json record(const std::string& result, Json players = nullptr, Json author_extra = Json::object()) {
    // The default roster: author 100 and mate 101 on team 1, opponent 200 on team 2.
    if (players.is_null()) {
        players = Json::array({player(100, 1, 1000), player(101, 1, 500), player(200, 2, 800)});
    }
    Json author = {{"account_id", 100}, {"team", 1}, {"damage_dealt", 1000}, {"survived", true},
                   {"nickname", "Me"}, {"tank_name", "T-34"}};
    // update replaces the author's defaults key by key with the test's own members.
    author.update(author_extra);
    return {{"arena_unique_id", "1"},
            {"battle", {{"map_id", 5}, {"map_name", "Alpenstadt"}, {"result", result}, {"finished_at", "2024-05-01T12:51:30+00:00"}}},
            {"author", author},
            {"players", players}};
}

TEST(HistoryJournal, AnEmptyStoreAnswersEmptyViews) {
    History h;
    // An empty store still answers insights in their full shape: zero counts, null picks, empty
    // lists and winrates of 0.0.
    EXPECT_EQ(text(h.store.recent(std::nullopt)), "[]");
    EXPECT_EQ(text(h.store.insights()),
              R"({"scanned": 0, "archetype": null, "nemesis": [], "nemesis_worst": null, "nemesis_best": null, )"
              R"("clutch": [], "clutch_total": 0, "clutch_best": null, "synergy": {"solo": {"battles": 0, "wins": 0, )"
              R"("winrate": 0.0}, "platoon": {"battles": 0, "wins": 0, "winrate": 0.0}, "partners": []}})");
    EXPECT_TRUE(h.store.battle("1").is_null());
}

TEST(HistoryJournal, AFullRowHasEveryKeyInOrder) {
    History h;
    Json me = player(100, 1, 1500);
    me.update({{"clan_tag", "ВОЛК"}, {"platoon_id", 77}, {"tank_id", 3329}, {"credits_earned", 4000},
               {"enemies_destroyed", 2}, {"damage_assisted", 300}, {"damage_blocked", 900}, {"base_xp", 700},
               {"enemies_spotted", 3}, {"def_points", 10}, {"capture_points", 20}, {"medal_ids", {417, 999999, 417}},
               {"damage_received", 1200}, {"penetrations_received", 4}, {"damage_assisted_1", 200},
               {"damage_assisted_2", 100}, {"xp_damage", 300}, {"xp_assist", 50}, {"xp_team", 5},
               {"victory_points_earned", 7}, {"victory_points_seized", 8}, {"mastery", 2},
               {"display_rating", 3000}});
    Json mate = player(101, 1, 2000);
    mate.update({{"platoon_id", 77}, {"tank_id", 1}, {"survived", true}});
    Json tie_a = player(102, 1, 2000);
    Json enemy1 = player(200, 2, 100);
    enemy1["clan_tag"] = "RED";
    Json enemy2 = player(201, nullptr, 3000);  // no team: an opponent for the clan list
    enemy2["clan_tag"] = "ACE";
    Json enemy3 = player(202, 2, 0);
    enemy3["clan_tag"] = "RED";
    Json rec = record("victory", {mate, tie_a, me, enemy1, enemy2, enemy3},
                      {{"credits_total", 50000}, {"xp_total", 1200}, {"free_xp", 60}, {"shots", 10},
                       {"hits", 8}, {"penetrations", 6}, {"damage_dealt", 1500},
                       {"earned_achievements", {"warrior", "medalKay"}},
                       {"personal_targets", {{{"target_tank_id", 0}, {"damage", 5}},
                                             {{"target_tank_id", 17}, {"damage", 700}, {"penetrations", 3},
                                              {"hits", 4}, {"killed", true}, {"target_account_id", 200}}}}});
    rec["battle"].update({{"mode_flag", 1}, {"room_type", "regular"}, {"room_type_id", 1}, {"duration_s", 300}});
    h.add(rec);
    Json rows = h.store.recent(std::nullopt);
    ASSERT_EQ(rows.size(), 1u);
    // team_rank 3 of 3: on team 1 the mate and tie_a both have 2000 damage against the author's
    // 1500. lobby_rank 4: enemy2 with 3000 is above all three. enemy_clans lists ACE and RED once
    // each, ACE coming from enemy2, who has no team. The target with tank id 0 is left out, the
    // platoon id 77 comes out as text and the mate's missing values as null.
    EXPECT_EQ(text(rows[0]),
              R"({"arena_unique_id": "1", "status": "pending", "owner_id": 100, "owner": "Me", "clan_tag": "ВОЛК", )"
              R"("server": "EN", "map_id": 5, "map_name": "Alpenstadt", "mode_flag": 1, "result": "victory", )"
              R"("room_type": "regular", "room_type_id": 1, "finished_at": "2024-05-01T12:51:30+00:00", )"
              R"("duration_s": 300, "tank_name": "T-34", "tank_id": 3329, "damage_dealt": 1500, "credits_total": 50000, )"
              R"("credits_earned": 4000, "xp_total": 1200, "free_xp": 60, "survived": true, "kills": 2, "assist": 300, )"
              R"("blocked": 900, "base_xp": 700, "spotted": 3, "def_points": 10, "capture_points": 20, )"
              R"("medals": ["warrior", "medalKay", "steelwall"], "players": 6, )"
              R"("platoon": {"id": "77", "mates": [{"account_id": 101, "nickname": "p101", "tank_id": 1, )"
              R"("damage_dealt": 2000, "kills": 0, "assist": null, "blocked": null, "spotted": null, "base_xp": null, )"
              R"("survived": true}]}, "team_rank": 3, "team_size": 3, "lobby_rank": 4, )"
              R"("targets": [{"tank_id": 17, "damage": 700, "pens": 3, "hits": 4, "killed": true}], )"
              R"("shots": 10, "hits": 8, "pens": 6, "received": 1200, "pens_received": 4, "assist_spot": 200, )"
              R"("assist_track": 100, "enemy_clans": ["ACE", "RED"], "xp_damage": 300, "xp_assist": 50, "xp_team": 5, )"
              R"("vp_earned": 7, "vp_seized": 8, "mastery": 2, "display_rating": 3000})");
}

TEST(HistoryJournal, MapNamesFallBackToTheMapNumber) {
    struct Case {
        Json map_name;
        Json map_id;
        const char* journal;
        const char* clutch;
    } cases[] = {
        {nullptr, 7, R"("карта #7")", R"("#7")"},
        {"", 7, R"("карта #7")", R"("#7")"},
        {nullptr, 0, "null", "null"},
        {"Mines", 6, R"("Mines")", R"("Mines")"},
    };
    for (const Case& c : cases) {
        History h;
        // A won battle the author survived alone: it is a clutch and shows the clutch's map name.
        Json rec = record("victory", Json::array({player(100, 1, 10), player(101, 1, 0), player(200, 2, 0)}));
        rec["battle"]["map_name"] = c.map_name;
        rec["battle"]["map_id"] = c.map_id;
        h.add(rec);
        SCOPED_TRACE(text(rec["battle"]));
        // The journal and the clutch list spell the fallback differently, and map 0 without a name
        // gives no name in either.
        EXPECT_EQ(text(h.store.recent(1)[0]["map_name"]), c.journal);
        EXPECT_EQ(text(h.store.insights()["clutch_best"]["map_name"]), c.clutch);
    }
}

TEST(HistoryJournal, AnAuthorMissingFromThePlayersHasNoPlayerValues) {
    History h;
    // The roster lacks account 100, so nothing of the author's own entry can be found.
    h.add(record("defeat", Json::array({player(101, 1, 5), player(200, 2, 5)})));
    Json row = h.store.recent(std::nullopt)[0];
    for (const char* key : {"tank_id", "clan_tag", "platoon", "team_rank", "lobby_rank", "team_size", "kills"}) {
        EXPECT_TRUE(row[key].is_null()) << key;
    }
    // enemy_clans is empty because opponent 200 has no clan tag.
    EXPECT_EQ(text(row["enemy_clans"]), "[]");
    // players counts the roster entries as given: 2.
    EXPECT_EQ(row["players"], 2);
}

TEST(HistoryJournal, NewestFirstLimitCountsStoredRowsAndBrokenRowsAreLeftOut) {
    History h;
    h.add(record("victory"));
    h.add(record("defeat"));
    // The broken row's time 5000 is past the 1001 and 1002 of the two battles, so it is the
    // newest; the other three rows are older than both.
    h.add_text("broken", "{\"parsed\": {", 5000.0);
    h.add_text("array", "[1, 2]", 900.0);
    h.add_text("no-parsed", "{\"server\": \"EN\"}", 901.0);
    h.add_text("parsed-text", "{\"parsed\": \"x\"}", 902.0);
    Json all = h.store.recent(std::nullopt);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["arena_unique_id"], "2");
    EXPECT_EQ(all[1]["arena_unique_id"], "1");
    EXPECT_EQ(text(h.store.recent(1)), "[]");  // the newest row is the broken one
    // The two newest stored rows are the broken one and battle 2, so one battle comes back: the
    // limit counts rows read, not rows shown.
    EXPECT_EQ(h.store.recent(2).size(), 1u);
    EXPECT_EQ(h.store.recent(0).size(), 0u);
    // battle() answers null for a row it cannot read, for one without parsed and for an id that is
    // not stored.
    EXPECT_TRUE(h.store.battle("broken").is_null());
    EXPECT_EQ(h.store.battle("2")["battle"]["result"], "defeat");
    EXPECT_TRUE(h.store.battle("no-parsed").is_null());
    EXPECT_TRUE(h.store.battle("unknown").is_null());
}

TEST(HistoryInsights, FrequentOpponentsWinRatesAndNemesisOrder) {
    History h;
    // Opponent 200: 3 battles, 2 victories and a defeat. Opponent 201: met twice only.
    // Opponents 300 and 301: five battles each, with 2 and 1 victories (40.0 and 20.0).
    // Every battle's targets name 200 (50 damage, killed) and 999, who is never met.
    auto battle = [&](const std::string& result, std::vector<int64_t> enemies) {
        Json players = Json::array({player(100, 1, 10)});
        for (int64_t e : enemies) {
            players.push_back(player(e, 2, 10));
        }
        Json rec = record(result, players);
        rec["author"]["personal_targets"] = {{{"target_account_id", 200}, {"damage", 50}, {"killed", true}},
                                             {{"target_account_id", 999}, {"damage", 70}}};
        h.add(rec);
    };
    battle("victory", {200, 201, 300, 301});
    battle("victory", {200, 201, 300});
    battle("defeat", {200, 300, 301});
    battle("defeat", {300, 301});
    battle("draw", {300, 301});
    battle("defeat", {301});
    // scanned is 6: every battle's author is account 100.
    Json in = h.store.insights();
    EXPECT_EQ(in["scanned"], 6);
    std::vector<std::string> order;
    for (const Json& o : in["nemesis"]) {
        order.push_back(o["account_id"].get<std::string>());
    }
    // Lowest winrate first: 301, then 300, then 200; 201, met twice, is not listed with the
    // default arguments.
    EXPECT_EQ(order, (std::vector<std::string>{"301", "300", "200"}));
    // dmg_to 300 and kills_of 6 sum the targets of all six battles (50 damage and a kill each),
    // not only the three in which 200 was met; 999 is listed nowhere.
    EXPECT_EQ(text(in["nemesis"][2]), R"({"account_id": "200", "nickname": "p200", "clan_tag": null, "enc": 3, )"
                                      R"("wins": 2, "losses": 1, "draws": 0, "dmg_to": 300, "kills_of": 6, "winrate": 66.7})");
    EXPECT_EQ(in["nemesis"][0]["winrate"], 20.0);
    EXPECT_EQ(in["nemesis"][1]["winrate"], 40.0);
    EXPECT_EQ(in["nemesis_worst"]["account_id"], "301");
    EXPECT_EQ(in["nemesis_best"]["account_id"], "200");
    EXPECT_EQ(in["nemesis"][0]["draws"], 1);
    // A fourth argument of 1 keeps just the first of the three; with 6 as the second argument no
    // opponent qualifies, as none was met more than five times.
    EXPECT_EQ(h.store.insights(std::nullopt, 3, 3, 1)["nemesis"].size(), 1u);
    EXPECT_EQ(h.store.insights(std::nullopt, 6)["nemesis"].size(), 0u);
}

TEST(HistoryInsights, WinRatesRoundTheExactQuotientHalfToEven) {
    struct Case {
        int wins;
        int battles;
        double rate;
    } cases[] = {{1, 16, 6.2}, {3, 16, 18.8}, {1, 8, 12.5}, {2, 3, 66.7}, {0, 4, 0.0}};
    for (const Case& c : cases) {
        History h;
        for (int i = 0; i < c.battles; ++i) {
            // The first c.wins battles are victories and the rest defeats; no player has a
            // platoon, so all of them count as solo.
            h.add(record(i < c.wins ? "victory" : "defeat"));
        }
        Json solo = h.store.insights()["synergy"]["solo"];
        EXPECT_EQ(text(solo), R"({"battles": )" + std::to_string(c.battles) + R"(, "wins": )" +
                                  std::to_string(c.wins) + R"(, "winrate": )" + core::format_double(c.rate) + "}");
    }
}

TEST(HistoryInsights, ClutchFromTheRosterOrFromTheReplayCount) {
    // Author alive, three mates dead with 4 kills between them, 7 opponents.
    auto roster = [] {
        Json players = Json::array({player(100, 1, 10)});
        players[0]["survived"] = true;
        players[0]["enemies_destroyed"] = 2;
        players[0]["tank_id"] = 55;
        for (int64_t i = 0; i < 3; ++i) {
            Json mate = player(101 + i, 1, 10);
            mate["enemies_destroyed"] = i == 0 ? 2 : 1;
            players.push_back(mate);
        }
        for (int64_t i = 0; i < 7; ++i) {
            players.push_back(player(200 + i, 2, 10));
        }
        return players;
    };
    // Without clutch_1vn the enemies left are worked out from the roster and marked not precise: 3
    // here, the 7 opponents less the 4 kills of the dead mates. A clutch_1vn of 2 is taken as
    // given and precise; 0 means no clutch at all.
    struct Case {
        Json clutch_1vn;
        const char* expected;  // clutch_best
    } cases[] = {
        {nullptr, R"({"arena_unique_id": "1", "map_name": "Alpenstadt", "finished_at": "2024-05-01T12:51:30+00:00", )"
                  R"("tank_name": "T-34", "tank_id": 55, "kills": 2, "damage": 1000, "enemies_alive": 3, "precise": false})"},
        {2, R"({"arena_unique_id": "1", "map_name": "Alpenstadt", "finished_at": "2024-05-01T12:51:30+00:00", )"
            R"("tank_name": "T-34", "tank_id": 55, "kills": 2, "damage": 1000, "enemies_alive": 2, "precise": true})"},
        {0, "null"},
    };
    for (const Case& c : cases) {
        History h;
        Json rec = record("victory", roster());
        if (!c.clutch_1vn.is_null()) {
            rec["clutch_1vn"] = c.clutch_1vn;
        }
        h.add(rec);
        Json in = h.store.insights();
        EXPECT_EQ(text(in["clutch_best"]), c.expected);
        EXPECT_EQ(in["clutch_total"], c.clutch_1vn == 0 ? 0 : 1);
    }
    // A mate alive, a defeat, or an author who died: no clutch.
    for (int variant = 0; variant < 3; ++variant) {
        History h;
        Json players = roster();
        Json rec = record(variant == 1 ? "defeat" : "victory", players);
        if (variant == 0) {
            rec["players"][1]["survived"] = true;
        }
        if (variant == 2) {
            rec["author"]["survived"] = false;
        }
        h.add(rec);
        EXPECT_EQ(h.store.insights()["clutch_total"], 0) << variant;
    }
}

TEST(HistoryInsights, ClutchOrderIsMostEnemiesThenMostKillsThenStorage) {
    History h;
    auto clutch = [&](int64_t faced, int64_t kills) {
        Json players = Json::array({player(100, 1, 10), player(101, 1, 0), player(200, 2, 0)});
        players[0]["enemies_destroyed"] = kills;
        Json rec = record("victory", players);
        // The record's own id is set to its store id, so both name the same battle.
        rec["arena_unique_id"] = std::to_string(h.next_id);
        rec["clutch_1vn"] = faced;
        h.add(rec);
    };
    clutch(1, 0);  // 1
    clutch(3, 1);  // 2
    clutch(3, 2);  // 3
    clutch(1, 5);  // 4
    clutch(1, 5);  // 5
    // The fourth argument 4 caps the list: battle 1, facing 1 with no kills, falls off; 3 and 2
    // faced 3 and are ordered by kills; 4 and 5 tie on both and stay in storage order.
    Json in = h.store.insights(std::nullopt, 3, 3, 4);
    std::vector<std::string> order;
    for (const Json& x : in["clutch"]) {
        order.push_back(x["arena_unique_id"].get<std::string>());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"3", "2", "4", "5"}));
    // clutch_total counts all five, beyond the list's cap.
    EXPECT_EQ(in["clutch_total"], 5);
    EXPECT_EQ(in["clutch_best"], in["clutch"][0]);
}

TEST(HistoryInsights, PartnersAndSynergyAgainstTheSoloWinRate) {
    History h;
    auto platoon_battle = [&](const std::string& result, int64_t damage) {
        Json me = player(100, 1, damage);
        me["platoon_id"] = 9;
        Json mate = player(101, 1, 0);
        mate["platoon_id"] = 9;
        mate["clan_tag"] = "ACE";
        Json rec = record(result, Json::array({me, mate, player(200, 2, 0)}));
        rec["author"]["damage_dealt"] = damage;
        h.add(rec);
    };
    platoon_battle("victory", 2000);
    platoon_battle("victory", 2000);
    platoon_battle("defeat", 1001);
    h.add(record("victory"));
    h.add(record("defeat"));
    // The three platoon battles with 101 give 2 wins, 66.7, and 2000 + 2000 + 1001 = 5001 damage,
    // an average of 1667. The two solo battles give 50.0, and synergy 16.7 is 66.7 less 50.0.
    Json syn = h.store.insights()["synergy"];
    EXPECT_EQ(text(syn["solo"]), R"({"battles": 2, "wins": 1, "winrate": 50.0})");
    EXPECT_EQ(text(syn["platoon"]), R"({"battles": 3, "wins": 2, "winrate": 66.7})");
    EXPECT_EQ(text(syn["partners"]), R"([{"account_id": "101", "nickname": "p101", "clan_tag": "ACE", "battles": 3, )"
                                     R"("wins": 2, "my_dmg": 5001, "winrate": 66.7, "avg_dmg": 1667, "synergy": 16.7}])");
    // With 4 as the third argument the partner, at three battles, is no longer listed.
    EXPECT_EQ(h.store.insights(std::nullopt, 3, 4)["synergy"]["partners"].size(), 0u);
}

TEST(HistoryInsights, PlayStyleSharesAndDominant) {
    struct Case {
        int64_t dmg, spot, block, track;
        const char* expected;
    } cases[] = {
        {1800, 600, 0, 0,
         R"({"dominant": "aggressor", "shares": {"aggressor": 50.0, "scout": 50.0, "bulwark": 0.0, "support": 0.0}, )"
         R"("avg": {"dmg": 1800, "spot": 600, "block": 0, "track": 0}, "battles": 1})"},
        {0, 0, 0, 0,
         R"({"dominant": "aggressor", "shares": {"aggressor": 0.0, "scout": 0.0, "bulwark": 0.0, "support": 0.0}, )"
         R"("avg": {"dmg": 0, "spot": 0, "block": 0, "track": 0}, "battles": 1})"},
        {0, 0, 900, 450,
         R"({"dominant": "bulwark", "shares": {"aggressor": 0.0, "scout": 0.0, "bulwark": 50.0, "support": 50.0}, )"
         R"("avg": {"dmg": 0, "spot": 0, "block": 900, "track": 450}, "battles": 1})"},
    };
    // Equal shares go to the role named earlier of aggressor, scout, bulwark and support: all zero
    // gives aggressor, and an even split of bulwark and support gives bulwark.
    for (const Case& c : cases) {
        History h;
        Json me = player(100, 1, c.dmg);
        // damage_assisted_1 feeds spot and damage_assisted_2 feeds track, as the avg members show.
        me.update({{"damage_assisted_1", c.spot}, {"damage_blocked", c.block}, {"damage_assisted_2", c.track}});
        Json rec = record("victory", Json::array({me}));
        // The author's damage is set to match the roster entry.
        rec["author"]["damage_dealt"] = c.dmg;
        h.add(rec);
        EXPECT_EQ(text(h.store.insights()["archetype"]), c.expected);
    }
    // Averages round half to even: 2.5 -> 2, 3.5 -> 4.
    History h;
    for (int64_t d : {2, 3, 4, 5}) {
        Json rec = record("victory", Json::array({player(100, 1, d)}));
        rec["author"]["damage_dealt"] = d;
        h.add(rec);
    }
    EXPECT_EQ(h.store.insights()["archetype"]["avg"]["dmg"], 4);  // 14 / 4 = 3.5
}

TEST(HistoryInsights, OwnerFilterComparesTheAccountAsDecimalText) {
    History h;
    h.add(record("victory"));
    Json other = record("defeat");
    other["author"]["account_id"] = 123;
    h.add(other);
    Json nobody = record("defeat");
    nobody["author"].erase("account_id");
    h.add(nobody);
    // With no owner, with the empty text and with 0, the two battles whose author has an account
    // are scanned and the one without is not.
    EXPECT_EQ(h.store.insights()["scanned"], 2);
    EXPECT_EQ(h.store.insights(std::string(""))["scanned"], 2);
    EXPECT_EQ(h.store.insights(std::string("0"))["scanned"], 2);
    // The text 123 selects the battle whose author account is the integer 123, a defeat, so it has
    // no wins.
    EXPECT_EQ(h.store.insights(std::string("123"))["scanned"], 1);
    EXPECT_EQ(h.store.insights(std::string("123"))["synergy"]["solo"]["wins"], 0);
    EXPECT_EQ(h.store.insights(std::string("999"))["scanned"], 0);
}

// ---- the fast reader against the reference reader ----

// Payloads that stress the reader: odd types and values in every member the views read,
// duplicate and escaped keys, and text that is not JSON at all.
std::vector<std::string> awkward_payloads() {
    std::vector<std::string> out;
    // A valid payload that still bends the rules: an empty map name, a number among the
    // achievements, targets and players that are not objects, medal ids as an exponent and as
    // text, an escaped clan tag with a surrogate pair, and a duration that is an object.
    const std::string good =
        R"({"agent": {"version": "0.1.15"}, "server": "EN", "parsed": {"arena_unique_id": "77", )"
        R"("battle": {"map_id": 7, "map_name": "", "result": "victory", "duration_s": {"a": [1, 2.5]}}, )"
        R"("author": {"account_id": 100, "team": 1, "survived": true, "damage_dealt": 1.5e3, )"
        R"("earned_achievements": ["x", 5], "personal_targets": [{"target_tank_id": 3, "target_account_id": 200, )"
        R"("damage": 10, "killed": true}, 5, null]}, "players": [{"account_id": 100, "team": 1, "platoon_id": 4, )"
        R"("medal_ids": [417, 1e2, "417"]}, {"account_id": 101, "team": 1, "platoon_id": 4, "survived": false}, )"
        R"("x", {"account_id": 200, "team": 2, "clan_tag": "猫\u00e9\ud83d\ude00"}], "clutch_1vn": 2}, )"
        R"("raw": {"battle_results_b64": "QUJD\/REVG"}})";
    out.push_back(good);
    // Every shorter length of a valid payload is invalid text.
    for (std::size_t n = 0; n < good.size(); n += 7) {
        out.push_back(good.substr(0, n));
    }
    const char* cases[] = {
        // numbers of every kind the readers must type alike
        R"({"parsed": {"author": {"account_id": 18446744073709551615, "damage_dealt": -0}, "players": [{"account_id": 18446744073709551615, "damage_dealt": 18446744073709551616}]}})",
        R"({"parsed": {"author": {"account_id": -9223372036854775808, "damage_dealt": -9223372036854775809}, "battle": {"map_id": 1e400, "duration_s": -0.0, "mode_flag": 0.1, "room_type_id": 1E+2}}})",
        R"({"parsed": {"author": {"account_id": 5.0, "damage_dealt": 1e-400}, "players": [{"account_id": 5, "team": 2.0}]}})",
        // wrong kinds where objects and arrays belong
        R"({"parsed": {"battle": [1], "author": "x", "players": {"a": 1}}})",
        R"({"parsed": {"battle": null, "author": null, "players": null, "clutch_1vn": null}})",
        R"({"parsed": {"author": {"account_id": 1, "personal_targets": {"a": 1}, "earned_achievements": "ab"}}})",
        R"({"parsed": {}})",
        R"({"server": null, "parsed": 5})",
        R"({"parsed": {"author": {"account_id": 1}}, "parsed": "no longer"})",
        R"({"parsed": "first", "parsed": {"author": {"account_id": 1}, "battle": {"result": "victory"}}})",
        // duplicate and escaped keys
        R"({"parsed": {"author": {"account_id": 1, "account_id": 2}, "players": [{"account_id": 2, "team": 1}], "players": [{"account_id": 2, "team": 3, "team": 4}]}})",
        R"({"\u0070arsed": {"author": {"acc\u006funt_id": 3, "nick\"name": 1}, "battle": {"map_name": "a\nb\t\"\\\/\u0000"}}})",
        // strings in every script, empty objects and arrays
        R"({"server": "ЕВРОПА", "parsed": {"author": {"account_id": 1, "nickname": "Ωμέγα 😀", "tank_name": ""}, "battle": {"map_name": [], "result": {}}}})",
        // whitespace everywhere
        " \n\t{ \"parsed\" : { \"author\" : { \"account_id\" : 1 , \"team\" : null } } } \r\n",
        // not JSON
        R"({"parsed": {"author": {"account_id": 01}}})",
        R"({"parsed": {"author": {"account_id": 1.}}})",
        R"({"parsed": {"author": {"account_id": +1}}})",
        R"({"parsed": {"author": {"account_id": 1}}, })",
        R"({"parsed": {"author": {"account_id": 1}} "x": 1})",
        R"({"parsed": {"author": {"account_id": tru}}})",
        R"({"parsed": {"author": {"account_id": 1}}}})",
        R"({"parsed": {"author": {"account_id": 1}}} {"a": 1})",
        R"({"parsed": {"author": {"account_id": 1}}} x)",
        R"({"parsed": {"players": [1, 2,]}})",
        R"({"parsed": {"players": [1 2]}})",
        R"({"parsed": {"author": {"nickname": "bad \x escape"}}})",
        R"({"parsed": {"author": {"nickname": "lone \ud800 surrogate"}}})",
        R"({"parsed": {"battle": {"x": "lone \udc00 low"}}})",
        R"({"parsed": {"author": {"account_id": 1}}, "raw": "unterminated})",
        R"({"parsed": {"author": {"account_id": 1}}, "raw": [1, 2})",
        R"({"parsed": {"author": {"account_id": 1}}, "raw": {"a" 1}})",
        R"({"parsed": {"author": {"account_id": 1}}, "raw": NaN})",
        R"({"parsed": {"author": {"account_id": 1}}, "raw": -Infinity})",
        R"({"parsed": {"author": {"account_id": 1}}, "raw": nulll})",
        "{\"parsed\": {\"author\": {\"nickname\": \"tab\tinside\"}}}",
        "{\"parsed\": {\"author\": {\"nickname\": \"bad \xff byte\"}}}",
        "{\"parsed\": {\"author\": {\"nickname\": \"cut \xd0\"}}}",
        "",
        "   ",
        "null",
        "[]",
        "\"text\"",
    };
    for (const char* c : cases) {
        out.emplace_back(c);
    }
    // Nesting at and past the reader's limit.
    for (int depth : {126, 127, 128, 129, 300}) {
        // The outer object is one level, so depth - 1 brackets make the nesting exactly depth.
        std::string deep = R"({"parsed": {"author": {"account_id": 1}}, "raw": )";
        for (int i = 0; i < depth - 1; ++i) {
            deep += "[";
        }
        for (int i = 0; i < depth - 1; ++i) {
            deep += "]";
        }
        out.push_back(deep + "}");
    }
    return out;
}

// Random records built as values and written by our writer, with members dropped, nulled or
// given other kinds of value.
std::vector<std::string> random_payloads(unsigned seed, int count) {
    // Seeded, so each seed gives the same payloads on every run.
    std::mt19937_64 rng(seed);
    // A value in [0, n), by remainder.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
    auto odd_value = [&]() -> Json {
        switch (pick(12)) {
            case 0: return nullptr;
            case 1: return pick(2) == 0;
            // Case 2 shifts a signed value by 0 to 63 bits, giving integers of every size and
            // sign; case 3 goes up to the unsigned maximum.
            case 2: return static_cast<int64_t>(rng()) >> pick(64);
            case 3: return rng();
            // 53 random bits divided by 8 give a double with an exact binary fraction, so writing
            // it and reading it back changes nothing.
            case 4: return static_cast<double>(static_cast<int64_t>(rng() >> 11)) / 8.0;
            case 5: return "Ник" + std::to_string(pick(5));
            case 6: return "";
            case 7: return Json::array({pick(3), "a"});
            case 8: return Json::object({{"k", pick(3)}});
            case 9: return 0;
            default: return pick(5);
        }
    };
    // One member value in six is replaced by an odd one.
    auto maybe_odd = [&](const Json& normal) { return pick(6) == 0 ? odd_value() : normal; };
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        Json players = Json::array();
        int n = pick(8);
        for (int p = 0; p < n; ++p) {
            // The members of a braced list are evaluated left to right, so the draws, and with
            // them the payloads, come in a fixed order for a seed.
            Json pl = {{"account_id", maybe_odd(100 + pick(4))}, {"nickname", maybe_odd("n" + std::to_string(p))},
                       {"platoon_id", maybe_odd(pick(3) == 0 ? Json(7) : Json())}, {"team", maybe_odd(1 + pick(2))},
                       {"clan_tag", maybe_odd(pick(2) == 0 ? Json("C" + std::to_string(pick(3))) : Json())},
                       {"damage_dealt", maybe_odd(pick(3000))}, {"enemies_destroyed", maybe_odd(pick(3))},
                       {"survived", maybe_odd(pick(2) == 0)}, {"medal_ids", maybe_odd(Json::array({417, pick(500)}))},
                       {"damage_assisted_1", maybe_odd(pick(900))}, {"damage_blocked", maybe_odd(pick(900))},
                       {"tank_id", maybe_odd(pick(9))}};
            // One player in five loses one of five members.
            if (pick(5) == 0) {
                static const char* keys[] = {"account_id", "team", "platoon_id", "damage_dealt", "survived"};
                pl.erase(std::string(keys[pick(5)]));
            }
            // One roster entry in fifteen is not a player object at all.
            players.push_back(pick(15) == 0 ? odd_value() : pl);
        }
        Json targets = Json::array();
        for (int t = pick(4); t > 0; --t) {
            targets.push_back({{"target_account_id", maybe_odd(100 + pick(4))}, {"target_tank_id", maybe_odd(pick(3))},
                               {"damage", maybe_odd(pick(500))}, {"killed", maybe_odd(pick(2) == 0)}});
        }
        Json rec = {{"arena_unique_id", maybe_odd(std::to_string(i))},
                    {"battle", maybe_odd({{"map_id", maybe_odd(pick(3))}, {"map_name", maybe_odd("")},
                                          {"result", maybe_odd(std::vector<const char*>{"victory", "defeat", "draw"}[static_cast<size_t>(pick(3))])}})},
                    {"author", maybe_odd({{"account_id", maybe_odd(100 + pick(2))}, {"team", maybe_odd(1 + pick(2))},
                                          {"damage_dealt", maybe_odd(pick(3000))}, {"survived", maybe_odd(pick(2) == 0)},
                                          {"personal_targets", maybe_odd(targets)},
                                          {"earned_achievements", maybe_odd(Json::array({"warrior"}))}})},
                    {"players", maybe_odd(players)}};
        if (pick(2) == 0) {
            rec["clutch_1vn"] = maybe_odd(pick(3));
        }
        // One record in twenty is replaced by an odd value; raw holds up to 2999 filler bytes, so
        // payloads differ much in length.
        Json payload = {{"server", maybe_odd("EN")}, {"parsed", pick(20) == 0 ? odd_value() : rec},
                        {"raw", {{"battle_results_b64", std::string(static_cast<size_t>(pick(3000)), 'Q')}}}};
        // Half are written spaced and half in the compact_ascii style.
        out.push_back(core::dump(payload, pick(2) == 0 ? core::JsonStyle::spaced : core::JsonStyle::compact_ascii));
    }
    return out;
}

// The fast reader must give text identical to the reference reader's, for each payload alone and
// for insights over all of them.
void expect_readers_agree(const std::vector<std::string>& payloads) {
    std::vector<hist::JournalSource> rows;
    for (const std::string& p : payloads) {
        rows.push_back({"id", "sent", hist::padded_copy(p)});
    }
    // Row by row first, so that a disagreement names its payload.
    for (const hist::JournalSource& row : rows) {
        std::vector<hist::JournalSource> one = {row};
        // ASSERT stops at the first payload the readers disagree on.
        ASSERT_EQ(text(hist::journal(one, hist::Reader::fast)), text(hist::journal(one, hist::Reader::reference)))
            << row.payload;
    }
    std::vector<std::string> texts;
    for (const hist::JournalSource& row : rows) {
        texts.push_back(row.payload);
    }
    // Insights are compared over all payloads together, for no owner and for owners 100 and 101,
    // with the options 1, 1 and 50.
    for (const char* owner : {"", "100", "101"}) {
        hist::InsightsOptions options{std::string(owner), 1, 1, 50};
        EXPECT_EQ(text(hist::insights(texts, options, hist::Reader::fast)),
                  text(hist::insights(texts, options, hist::Reader::reference)));
    }
}

TEST(HistoryReaders, FastReaderAgreesWithTheReferenceOnAwkwardAndBrokenText) {
    std::vector<std::string> payloads = awkward_payloads();
    expect_readers_agree(payloads);
    // The checks can fail: the valid payload yields a row, the broken ones do not.
    std::vector<hist::JournalSource> rows = {{"a", "sent", payloads.front()}, {"b", "sent", payloads[1]}};
    Json journal = hist::journal(rows);
    ASSERT_EQ(journal.size(), 1u);
    // The empty map name falls back to the map number 7.
    EXPECT_EQ(journal[0]["map_name"], "карта #7");
    // The achievement 5, a number, is kept as it is among the medals.
    EXPECT_EQ(text(journal[0]["medals"]), R"(["x", 5, "steelwall"])");
}

TEST(HistoryReaders, FastReaderAgreesWithTheReferenceOnRandomRecords) {
    for (unsigned seed : {1u, 2u, 3u}) {
        expect_readers_agree(random_payloads(seed, 300));
    }
}

TEST(HistoryReaders, ThePayloadNeedsNoSpareCapacity) {
    // Payloads straight from a std::string (no padding) are read through a copy.
    std::string payload = R"({"parsed": {"author": {"account_id": 1}}})";
    payload.shrink_to_fit();
    std::vector<hist::JournalSource> rows = {{"a", "sent", payload}};
    EXPECT_EQ(hist::journal(rows).size(), 1u);
}

}  // namespace

namespace {

// Runs SQL on the store's file on a connection of its own, as another program would.
void exec_sql(const fs::path& db, const std::string& sql) {
    sqlite3* handle = nullptr;
    sqlite3_open(db.string().c_str(), &handle);
    char* error = nullptr;
    int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
    // A missing message becomes an empty text; sqlite3_free accepts a null pointer.
    std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(handle);
    // A failure throws with the SQL and SQLite's message, so a test stops on a statement that did
    // not run.
    if (rc != SQLITE_OK) {
        throw std::runtime_error(sql + ": " + message);
    }
}

int64_t count_sql(const fs::path& db, const std::string& sql) {
    sqlite3* handle = nullptr;
    sqlite3_open(db.string().c_str(), &handle);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr);
    // -1 when the query yields no row, which digest_of uses to tell a missing digest from ok = 0.
    int64_t n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
    return n;
}

// Quotes text as an SQL literal by doubling each single quote: it's becomes 'it''s'.
std::string sql_text(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') {
            out += '\'';
        }
    }
    return out + "'";
}

// The store reads the whole history on several connections at once, in blocks, and puts each
// journal row in its place: the answers must be exactly the reference reader's over the rows in
// journal order (newest discovered first, the later stored first on equal times) and in storage
// order. Enough rows for several blocks per thread; discovery times shuffled against storage
// order, with ties; broken payloads and payloads without a server among them. The same holds
// whatever the battles' digests are: none (rows written by an earlier build), some, all, some of
// an older format or forged, and after other programs changed or deleted payloads.
TEST(HistoryViews, TheStoreViewsAreTheReferenceOverAShuffledHistory) {
    History h;
    std::vector<std::string> payloads = random_payloads(7, 900);
    std::vector<std::string> awkward = awkward_payloads();
    // The awkward payloads go in among the random ones, after the first 300.
    payloads.insert(payloads.begin() + 300, awkward.begin(), awkward.end());
    for (std::size_t i = 0; i < payloads.size(); i += 3) {
        // Read without exceptions: text that is not JSON gives no object and is kept as it is, and
        // payloads at every third index lose their server when they are objects holding one.
        Json value = Json::parse(payloads[i], nullptr, false);
        if (value.is_object() && value.erase("server") == 1) {
            payloads[i] = text(value);
        }
    }
    // A second seeded engine for the times, so the shuffle is fixed too.
    std::mt19937 rng(11);
    struct Stored {
        std::size_t index;
        double at;
        bool present = true;
    };
    std::vector<Stored> stored;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        // Times from 0 to 399 over more than 900 rows make many ties.
        stored.push_back({i, static_cast<double>(rng() % 400)});
        h.add_text("a" + std::to_string(i), payloads[i], stored.back().at);
    }
    std::vector<Stored> order = stored;
    // Journal order: newest time first, and on equal times the later stored row first; index order
    // is storage order here.
    std::stable_sort(order.begin(), order.end(), [](const Stored& a, const Stored& b) {
        return a.at != b.at ? a.at > b.at : a.index > b.index;
    });
    auto reference_journal = [&](std::size_t limit) {
        std::vector<hist::JournalSource> rows;
        // The limit counts stored rows in journal order, deleted ones skipped and broken ones
        // counted, as the store's limit does.
        for (std::size_t k = 0; k < order.size() && rows.size() < limit; ++k) {
            if (stored[order[k].index].present) {
                rows.push_back({"a" + std::to_string(order[k].index), "pending",
                                hist::padded_copy(payloads[order[k].index])});
            }
        }
        return text(hist::journal(rows, hist::Reader::reference));
    };
    auto expect_reference = [&](const std::string& state) {
        SCOPED_TRACE(state);
        const std::string all = reference_journal(order.size());
        ASSERT_GT(Json::parse(all).size(), 600u);  // most rows are battles
        EXPECT_EQ(h.store.journal_text(), all);
        EXPECT_EQ(text(h.store.recent(std::nullopt)), all);
        // A negative limit gives the whole journal.
        EXPECT_EQ(text(h.store.recent(-1)), all);
        // A few newest rows are scattered over the table: looked up one by one.
        EXPECT_EQ(text(h.store.recent(90)), reference_journal(90));
        EXPECT_EQ(h.store.journal_text(90), reference_journal(90));
        EXPECT_EQ(text(h.store.recent(0)), "[]");

        std::vector<std::string> present;
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            if (stored[i].present) {
                present.push_back(payloads[i]);
            }
        }
        // Insights are compared with the reference over the present payloads in storage order, for
        // three owners.
        for (const char* owner : {"", "100", "101"}) {
            hist::InsightsOptions options{std::string(owner), 2, 2, 40};
            EXPECT_EQ(text(h.store.insights(options.owner, 2, 2, 40)),
                      text(hist::insights(present, options, hist::Reader::reference)))
                << "owner " << owner;
        }
    };
    // Counts digest rows of any version.
    auto digests = [&] { return count_sql(h.db, "SELECT COUNT(*) FROM battle_digest"); };
    const auto rows = static_cast<int64_t>(payloads.size());
    // never lets a build run until no row is left.
    auto never = [] { return false; };

    // The rows were written past the store, so none has a digest yet.
    ASSERT_EQ(digests(), 0);
    expect_reference("rows of an earlier build, no digest");

    int asked = 0;
    // The stop check answers false five times and then true; 320 is five blocks of 64.
    EXPECT_EQ(h.store.build_digests(64, [&] { return asked++ >= 5; }), 320u);
    ASSERT_EQ(digests(), 320);
    expect_reference("digests half built");

    // The remaining rows get theirs, and a third call finds nothing to build.
    EXPECT_EQ(h.store.build_digests(64, never), static_cast<std::size_t>(rows - 320));
    ASSERT_EQ(digests(), rows);
    EXPECT_EQ(h.store.build_digests(64, never), 0u);
    expect_reference("every digest built");

    // Digests of an older format are ignored, whatever they hold, and built again.
    exec_sql(h.db, "UPDATE battle_digest SET version = version - 1, ok = 1, journal = '\"x\": 1}', "
                   "insights = x'01' WHERE rowid % 3 = 0");
    expect_reference("a third of the digests of an older format, forged");
    // The digests whose rowid is divisible by 3, rows / 3 of them, are built again.
    EXPECT_EQ(h.store.build_digests(64, never), static_cast<std::size_t>(rows / 3));
    expect_reference("older digests built again");

    // Another program changes payloads (broken ones become battles and back) and deletes rows:
    // the file's triggers drop their digests.
    for (std::size_t i = 0; i < payloads.size(); i += 7) {
        // A payload taken from elsewhere, so a broken row may become a battle or a battle become
        // broken.
        const std::size_t from = (i * 31 + 5) % payloads.size();
        payloads[i] = payloads[from];
        exec_sql(h.db, "UPDATE battles SET payload = " + sql_text(payloads[i]) + " WHERE arena_unique_id = 'a" +
                           std::to_string(i) + "'");
    }
    // Every eleventh row from index 3 is deleted and left out of the reference.
    for (std::size_t i = 3; i < payloads.size(); i += 11) {
        stored[i].present = false;
        exec_sql(h.db, "DELETE FROM battles WHERE arena_unique_id = 'a" + std::to_string(i) + "'");
    }
    // No digest outlives its row, and the changed rows lost theirs.
    EXPECT_EQ(count_sql(h.db, "SELECT COUNT(*) FROM battle_digest WHERE arena_unique_id NOT IN "
                              "(SELECT arena_unique_id FROM battles)"),
              0);
    EXPECT_LT(digests(), count_sql(h.db, "SELECT COUNT(*) FROM battles"));
    expect_reference("payloads changed and rows deleted by another program");
    h.store.build_digests(64, never);
    // Building again gives every remaining row a digest.
    EXPECT_EQ(digests(), count_sql(h.db, "SELECT COUNT(*) FROM battles"));
    expect_reference("digests built again after the changes");
}

// The facts a digest keeps come back with every value of its exact type, and bytes cut short
// are refused rather than read as another battle.
TEST(HistoryDigest, FactsComeBackFromTheirBytesAndCutBytesAreRefused) {
    std::vector<std::string> payloads = random_payloads(5, 300);
    std::vector<std::string> awkward = awkward_payloads();
    payloads.insert(payloads.end(), awkward.begin(), awkward.end());
    hist::PayloadReader reader(hist::Reader::reference);
    hist::BattleView view;
    int clutches = 0;
    int battles = 0;
    for (const std::string& payload : payloads) {
        // Payloads the reference reader refuses are not battles and have no facts.
        if (!reader.read(payload, view)) {
            continue;
        }
        ++battles;
        // Facts encode to bytes, decode back, and encode to the same bytes again.
        const std::string bytes = hist::encode_facts(hist::facts_of(view));
        hist::BattleFacts back;
        ASSERT_TRUE(hist::decode_facts(bytes, back)) << payload;
        EXPECT_EQ(hist::encode_facts(back), bytes) << payload;
        clutches += back.clutch.is_null() ? 0 : 1;
        // Every proper prefix of the bytes is refused, down to the empty one, and so are the bytes
        // with one extra byte after them.
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            hist::BattleFacts cut;
            EXPECT_FALSE(hist::decode_facts(std::string_view(bytes).substr(0, n), cut)) << n << " of " << payload;
        }
        EXPECT_FALSE(hist::decode_facts(bytes + "x", back));
    }
    // More than 250 battles and at least one clutch, so the round trip is checked on real values.
    EXPECT_GT(battles, 250);
    EXPECT_GT(clutches, 0);
    // A value's JSON type survives: the same number as an integer, an unsigned and a double.
    for (const Json& damage : {Json(int64_t{-5}), Json(uint64_t{5}), Json(5.0), Json(-0.0), Json("5"), Json()}) {
        hist::BattleFacts f;
        f.counted = true;
        f.owner = "1";
        f.damage = damage;
        f.opponents.push_back({"2", Json::array({1, 2.5, Json::object({{"k", nullptr}})}), "C"});
        hist::BattleFacts back;
        ASSERT_TRUE(hist::decode_facts(hist::encode_facts(f), back));
        // Type and text must both match, so -0.0 stays a double and the unsigned 5 stays unsigned.
        EXPECT_EQ(back.damage.type(), damage.type());
        EXPECT_EQ(text(back.damage), text(damage));
        // An opponent's nickname may be any JSON value and comes back whole.
        EXPECT_EQ(text(back.opponents.at(0).nickname), R"([1, 2.5, {"k": null}])");
    }
}

// A battle gets its digest with the insert; a payload that is not a battle gets one that says so;
// any program's insert over the same id drops it.
TEST(HistoryDigest, AStoredBattleHasItsDigestAtOnce) {
    History h;
    h.add(record("victory"));
    // A payload whose parsed is 5 is stored as id 2 but is no battle.
    h.add(Json(5));
    // ok of the current-version digest for an id, or -1 when there is none.
    auto digest_of = [&](const std::string& id) {
        return count_sql(h.db, "SELECT ok FROM battle_digest WHERE version = " + std::to_string(hist::DIGEST_VERSION) +
                                   " AND arena_unique_id = '" + id + "'");
    };
    EXPECT_EQ(digest_of("1"), 1);
    EXPECT_EQ(digest_of("2"), 0);
    EXPECT_EQ(h.store.journal_text(), text(h.store.recent(std::nullopt)));
    EXPECT_EQ(Json::parse(h.store.journal_text()).size(), 1u);
    // Another program's insert over id 1 replaces the battle with the text x.
    exec_sql(h.db, "INSERT OR REPLACE INTO battles (arena_unique_id, payload, discovered_at) VALUES ('1', 'x', 1)");
    EXPECT_EQ(digest_of("1"), -1);
    // The digest is gone and x is no battle, so the journal is empty and nothing is scanned.
    EXPECT_EQ(h.store.journal_text(), "[]");
    EXPECT_EQ(h.store.insights()["scanned"], 0);
}

// A store the previous release wrote (its `--once` over a forged game folder; then, as another
// program would, some payloads changed by SQL: a defeat, a draw, one cut short, one that is no
// battle; a row sent, one rejected, two discovered at the same time), opened by this build: the
// views answer what its payloads say, before and after its digests are built.
TEST(HistoryViews, AStoreOfAnEarlierBuildAnswersWhatItsPayloadsSay) {
    TempDir dir;
    const fs::path db = dir / "agent.db";
    // Working on a copy leaves the fixture file as it is.
    fs::copy_file(fs::path(KORVANE_SOURCE_DIR) / "tests/data/store_of_an_earlier_build.db", db);
    // The file has no digest table yet.
    ASSERT_EQ(count_sql(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'battle_digest'"), 0);

    struct Row {
        int64_t rowid;
        double at;
        hist::JournalSource source;
    };
    std::vector<Row> rows;
    {
        sqlite3* handle = nullptr;
        // Read only, before the store opens the file.
        sqlite3_open_v2(db.string().c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(handle, "SELECT rowid, discovered_at, arena_unique_id, status, payload FROM battles", -1,
                           &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            auto col = [&](int i) {
                return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
            };
            rows.push_back({sqlite3_column_int64(stmt, 0), sqlite3_column_double(stmt, 1),
                            {col(2), col(3), hist::padded_copy(col(4))}});
        }
        sqlite3_finalize(stmt);
        sqlite3_close(handle);
    }
    ASSERT_EQ(rows.size(), 9u);
    // Rowid order is storage order, the order the insights read payloads in.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.rowid < b.rowid; });
    std::vector<std::string> payloads;
    for (const Row& row : rows) {
        payloads.push_back(row.source.payload);
    }
    std::vector<Row> order = rows;
    // Newest time first and later rowid first on equal times, which orders the two rows discovered
    // at the same time.
    std::stable_sort(order.begin(), order.end(), [](const Row& a, const Row& b) {
        return a.at != b.at ? a.at > b.at : a.rowid > b.rowid;
    });
    std::vector<hist::JournalSource> journal_rows;
    for (const Row& row : order) {
        journal_rows.push_back(row.source);
    }
    const std::string journal = text(hist::journal(journal_rows, hist::Reader::reference));
    // Seven of the nine rows are battles; the payload cut short and the one that is no battle give
    // no row.
    ASSERT_EQ(Json::parse(journal).size(), 7u);
    const Json statuses = Json::parse(journal);
    std::set<std::string> seen;
    for (const Json& row : statuses) {
        seen.insert(row["status"].get<std::string>());
    }
    // The journal shows all three statuses, so the status column is checked too.
    EXPECT_EQ(seen, (std::set<std::string>{"pending", "sent", "rejected"}));

    core::FakeClock clock{2e9};
    st::Store store(db, clock);
    auto expect_reference = [&](const std::string& state) {
        SCOPED_TRACE(state);
        EXPECT_EQ(store.journal_text(), journal);
        // The limit 3 takes the first three stored rows in journal order, readable or not.
        EXPECT_EQ(text(store.recent(3)), text(hist::journal({journal_rows.begin(), journal_rows.begin() + 3},
                                                            hist::Reader::reference)));
        for (const char* owner : {"", "50000008", "1"}) {
            hist::InsightsOptions options{std::string(owner), 1, 1, 12};
            Json expected = hist::insights(payloads, options, hist::Reader::reference);
            EXPECT_EQ(text(store.insights(options.owner, 1, 1, 12)), text(expected)) << "owner " << owner;
        }
    };
    expect_reference("as the earlier build left it");
    // Every one of the nine rows gets a digest, the two that are no battle included, marked ok =
    // 0.
    EXPECT_EQ(store.build_digests(4, [] { return false; }), 9u);
    EXPECT_EQ(count_sql(db, "SELECT COUNT(*) FROM battle_digest WHERE ok = 0"), 2);
    expect_reference("with its digests");
    // The insights count wins, defeats and draws from these payloads: the check can fail.
    Json insights = store.insights(std::nullopt, 1, 1, 12);
    EXPECT_EQ(insights["scanned"], 7);
    EXPECT_EQ(insights["nemesis"].at(0)["wins"], 5);
    EXPECT_EQ(insights["nemesis"].at(0)["losses"], 1);
    EXPECT_EQ(insights["nemesis"].at(0)["draws"], 1);
}

TEST(HistoryViews, ViewsOfAClosedStoreThrow) {
    History h;
    h.add(record("victory"));
    // Once closed, the store answers views with StoreClosed even though a battle is stored.
    h.store.close();
    EXPECT_THROW(h.store.recent(std::nullopt), st::StoreClosed);
    EXPECT_THROW(h.store.insights(), st::StoreClosed);
}

}  // namespace
