// The battle record from files the fixture generator wrote with CPython's pickle, the protobuf
// library and Python's zipfile.

#include <gtest/gtest.h>

#include <fstream>

#include "core/fs.h"
#include "korvane_agent/formats/replay_parser.h"
#include "support/forge.h"

namespace rp = korvane_agent::replay_parser;
using namespace std::string_literals;
using core::Json;
using test_support::fixtures;
using test_support::forge;
using test_support::TempDir;

namespace {

// Turns each byte into two lowercase hex digits, high nibble first, so raw protobuf messages can
// be compared with the catalogue's hex text; for example the byte 0x9c gives 0x9c >> 4 = 9, then
// 0x9c & 15 = 12, so "9c". The unsigned cast keeps bytes above 0x7f from indexing with a negative
// value.
std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        out.push_back(digits[static_cast<unsigned char>(c) >> 4]);
        out.push_back(digits[static_cast<unsigned char>(c) & 15]);
    }
    return out;
}

// The message of a decoding failure of any layer, or "" when the call succeeded.
template <typename F>
std::string failure_of(F&& call) {
    // Only exceptions derived from std::exception are caught, so any other thrown type escapes and
    // fails the test outright rather than counting as a failure message.
    try {
        call();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "";
}

// Writes `battle` as a battle-results file (protocol 2, bytes form unless told) and decodes it.
Json parse_battle(const Json& battle, std::vector<std::string> extra = {}) {
    // The directory and counter are static, so every call in the test binary shares one directory.
    // The counter gives each call its own pair of names, for example battle0.json with
    // b0_full.dat, then battle1.json with b1_full.dat. The post-increment sits in the second name,
    // so both names of one call carry the same number.
    static TempDir dir;
    static int counter = 0;
    auto spec = dir / ("battle" + std::to_string(counter) + ".json");
    auto out = dir / ("b" + std::to_string(counter++) + "_full.dat");
    test_support::write_text(spec, battle.dump());
    std::vector<std::string> args = {"results", "--battle", spec.string(), "--out", out.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // The generator writes the results file; any extra arguments are appended after the fixed
    // ones, so they can override the default form.
    forge(args);
    return rp::parse_results_dat(out);
}

// Each catalogue entry expects one of four outcomes: a decoded id and message, any failure when
// "error" is null, an error starting with a given text when "match" is "prefix", or else that
// exact error text.
TEST(UnpickleDat, EveryCaseOfTheCatalogue) {
    Json cases = Json::parse(core::read_file(fixtures() / "pickle_cases.json"));
    ASSERT_GT(cases.size(), 50u);
    for (const Json& c : cases) {
        std::string name = c["case"];
        std::string data = core::read_file(fixtures() / c["file"].get<std::string>());
        const Json& expect = c["expect"];
        rp::UnpickledResults got;
        // got is only meaningful when error is empty; on failure it keeps its default value.
        std::string error = failure_of([&] { got = rp::_unpickle_dat(data); });
        if (expect.contains("arena_unique_id")) {
            EXPECT_EQ(error, "") << name;
            EXPECT_EQ(got.arena_unique_id, expect["arena_unique_id"].get<std::string>()) << name;
            EXPECT_EQ(hex(got.message), expect["message_hex"].get<std::string>()) << name;
        } else if (expect["error"].is_null()) {
            EXPECT_NE(error, "") << name << " should fail";
        } else if (expect.value("match", "exact") == "prefix") {
            // rfind with position 0 only tests a match at the very start, so this is a prefix
            // check, not a search.
            EXPECT_EQ(error.rfind(expect["error"].get<std::string>(), 0), 0u) << name << ": " << error;
        } else {
            EXPECT_EQ(error, expect["error"].get<std::string>()) << name;
        }
    }
}

TEST(UnpickleDat, ArenaIdsAsTextStayInRange) {
    // (text id, b"") at protocol 2, by hand: SHORT_BINUNICODE id, SHORT_BINBYTES 0, TUPLE2.
    auto stream = [](const std::string& id) {
        // The length is one byte taken from id.size(), so ids here must stay under 256 bytes; "s"
        // makes the trailing part a std::string, so its embedded zero byte is kept.
        return "\x80\x02\x8c"s + static_cast<char>(id.size()) + id + "C\x00\x86."s;
    };
    // Both ends of the combined range are accepted: the largest unsigned 64-bit value and the
    // smallest signed one.
    EXPECT_EQ(rp::_unpickle_dat(stream("18446744073709551615")).arena_unique_id, "18446744073709551615");
    EXPECT_EQ(rp::_unpickle_dat(stream("-9223372036854775808")).arena_unique_id, "-9223372036854775808");
    // One past either end and a 40-digit number must all be refused with the parser's own
    // exception type, not wrapped or truncated.
    for (const char* id : {"18446744073709551616", "-9223372036854775809", "9999999999999999999999999999999999999999"}) {
        EXPECT_THROW(rp::_unpickle_dat(stream(id)), rp::ReplayParseError) << id;
    }
}

TEST(BattleRecord, EmptyMessageGivesDefaults) {
    Json record = rp::parse_results_dat(fixtures() / "empty_message_full.dat");
    Json expected = Json::parse(R"({
      "arena_unique_id": "12345678901234567",
      "battle": {"map_id": 0, "map_name": null, "mode_flag": 0, "room_type_id": 0, "room_type": "any",
                 "timestamp": 0, "finished_at": null, "winner_team": null, "result": "draw"},
      "author": {"credits_total": 0, "xp_total": 0, "shots": 0, "hits": 0, "splashes": 0, "penetrations": 0,
                 "damage_dealt": 0, "account_id": 0, "team": 0, "hitpoints_left": 0, "survived": false,
                 "free_xp": 0, "mastery": 0, "personal_targets": [], "stripes": [],
                 "economy": {"xp": {"damage": {"base": 0, "premium": 0}, "assist": {"base": 0, "premium": 0},
                                    "active": {"base": 0, "premium": 0}, "team": {"base": 0, "premium": 0},
                                    "free": {"base": 0, "premium": 0}, "combat_total": {"base": 0, "premium": 0},
                                    "total_premium": 0},
                             "credits": {"base": 0, "premium": 0, "special_award": 0}},
                 "earned_achievements": []},
      "players": [],
      "_unknown_tags": [],
      "source": {"kind": "battle_results", "file": "empty_message_full.dat"}
    })");
    // Comparing dumps rather than trees also checks key order, so defaults must come out in
    // exactly this order.
    EXPECT_EQ(record.dump(), expected.dump());
}

TEST(BattleRecord, RichBattleFromEveryField) {
    Json record = rp::parse_results_dat(fixtures() / "12345678901234567_full.dat");
    const Json& battle = record["battle"];
    EXPECT_EQ(battle["map_id"], 5);
    EXPECT_EQ(battle["map_name"], "Alpenstadt");
    EXPECT_EQ(battle["mode_flag"], 7);
    EXPECT_EQ(battle["room_type"], "rating");
    EXPECT_EQ(battle["finished_at"], "2024-05-01T12:51:30+00:00");
    EXPECT_EQ(battle["result"], "victory");
    // Root tags with no known meaning are listed by number in ascending order rather than dropped.
    EXPECT_EQ(record["_unknown_tags"], Json::parse("[11, 150, 183, 184]"));

    const Json& author = record["author"];
    EXPECT_EQ(author["nickname"], "Ёжик_в_тумане");
    EXPECT_EQ(author["economy"]["credits"], Json::parse(R"({"base": 24310, "premium": 24310, "special_award": 1500})"));
    // Ribbon 9 and the empty ribbon are dropped; rarity level 7 is named "common" and sorts first.
    std::vector<std::string> stripe_ids;
    for (const Json& s : author["stripes"]) {
        stripe_ids.push_back(s["id"]);
    }
    EXPECT_EQ(stripe_ids, (std::vector<std::string>{"assist", "destruction", "block", "damage"}));
    const Json& unmatched = author["personal_targets"][2];
    EXPECT_EQ(unmatched["target_ref"], 999);
    EXPECT_TRUE(unmatched["target_account_id"].is_null() && unmatched["target_nickname"].is_null());
    EXPECT_FALSE(author["personal_targets"][1]["killed"]);

    // Players: team 1 by damage, then team 2, each object with its keys in record order.
    int64_t last_team = 0;
    // UINT64_MAX starts each team with no ceiling, so the first player of a team always passes the
    // damage check.
    uint64_t last_damage = UINT64_MAX;
    for (const Json& p : record["players"]) {
        // A player with no team is treated as team 9, so rows without a team must come after every
        // numbered team.
        int64_t team = p["team"].is_null() ? 9 : p["team"].get<int64_t>();
        if (team != last_team) {
            EXPECT_GT(team, last_team);
            // A new team restarts the descending-damage check; team numbers themselves must rise.
            last_damage = UINT64_MAX;
        }
        EXPECT_LE(p["damage_dealt"].get<uint64_t>(), last_damage);
        last_team = team;
        last_damage = p["damage_dealt"];
    }
    const Json& first = record["players"][0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : first.items()) {
        keys.push_back(k);
    }
    // The first player object carries 39 keys; the spot checks pin a few positions of the record
    // order.
    EXPECT_EQ(keys.size(), 39u);
    EXPECT_EQ(keys[5], "rank");
    EXPECT_EQ(keys[16], "capture_points");
    EXPECT_EQ(keys[17], "def_points");
    EXPECT_EQ(keys.back(), "mastery");
}

TEST(BattleRecord, RosterAndResultsMeetByAccount) {
    // Player 3 exists only in the results, player 2 only in the roster, and player 1 in both, with
    // the author's account.
    Json record = parse_battle(Json::parse(R"({
      "arena_id": 7, "winner": 1,
      "author": {"account_id": 1, "team": 1},
      "players": [
        {"account_id": 3, "result": {"damage_dealt": 10, "rating": 150.5, "rating_delta": 0.25}},
        {"account_id": 1, "nickname": "me", "team": 1, "clan_tag": "C", "platoon": 0, "rank": 4,
         "result": {"damage_dealt": 5, "rating": -1.25, "rating_delta": -0.25, "hitpoints_left": -1}},
        {"account_id": 2, "nickname": "roster only", "team": 2}
      ]})"));
    const Json& players = record["players"];
    ASSERT_EQ(players.size(), 3u);
    EXPECT_EQ(players[0]["account_id"], 1);
    EXPECT_EQ(players[0]["platoon_id"], nullptr);  // 0 becomes null
    // The displayed rating is an integer derived from the float rating; here -1.25 gives 2987.
    EXPECT_EQ(players[0]["display_rating"], 2987);
    EXPECT_EQ(players[0]["rating_delta"], -2);
    EXPECT_EQ(players[0]["hitpoints_left"], -1);
    EXPECT_EQ(players[0]["survived"], false);
    // A roster-only player gets no result keys at all, and its missing clan tag and rank come out
    // as null.
    EXPECT_EQ(players[1], Json::parse(R"({"account_id": 2, "nickname": "roster only", "platoon_id": null,
                                          "team": 2, "clan_tag": null, "rank": null})"));
    // Only in the results: null roster keys, placed after every numbered team.
    EXPECT_EQ(players[2]["account_id"], 3);
    EXPECT_TRUE(players[2]["nickname"].is_null() && players[2]["team"].is_null());
    EXPECT_EQ(players[2]["mm_rating"], 150.5);
    EXPECT_EQ(players[2]["display_rating"], 4505);
    EXPECT_EQ(players[2]["rating_delta"], 2);
    EXPECT_EQ(record["author"]["nickname"], "me");
    EXPECT_EQ(record["battle"]["result"], "victory");
}

TEST(BattleRecord, ResultFromTheAuthorsSide) {
    // Result is decided from the author's team: a zero winner is a draw, and an author on team 0
    // with a winner of 1 loses.
    struct Case {
        int winner, team;
        const char* result;
    } cases[] = {{2, 2, "victory"}, {1, 2, "defeat"}, {0, 2, "draw"}, {1, 0, "defeat"}};
    for (const Case& c : cases) {
        // Each case writes its own file through parse_battle, so cases never share decoder state.
        Json battle = {{"winner", c.winner}, {"author", {{"team", c.team}}}};
        EXPECT_EQ(parse_battle(battle)["battle"]["result"], c.result) << c.winner << "/" << c.team;
    }
}

TEST(BattleRecord, RatingsAndCredits) {
    // 0.35 as a single-precision number is just below 0.35: three tenths and a half round to 3.
    Json record = parse_battle(Json::parse(R"({
      "author": {"account_id": 1, "credits_total": 1000}, "extras150": {"special_award": 1500},
      "players": [{"account_id": 1, "result": {"rating_delta": 0.35}}]})"));
    // A player without a rating gets a null mm_rating rather than a derived display value.
    EXPECT_EQ(record["players"][0]["rating_delta"], 3);
    EXPECT_EQ(record["players"][0]["mm_rating"], nullptr);
    // The premium credit figure stays 0 although a credit total and a special award are present.
    EXPECT_EQ(record["author"]["economy"]["credits"]["premium"], 0);

    // A rating of "nan" must make decoding fail rather than yield a number.
    std::string error = failure_of([] {
        parse_battle(Json::parse(R"({"players": [{"account_id": 1, "result": {"rating": "nan"}}]})"));
    });
    EXPECT_NE(error, "");
}

TEST(BattleRecord, BrokenSubMessagesFailTheFileBrokenListEntriesAreSkipped) {
    // Root 8 (the author) holding a group: the whole file fails with the reader's message, unless
    // it is a second occurrence, which is never read.
    std::string error = failure_of([] {
        parse_battle(Json::parse(R"({"extra_root": [{"field": 8, "bytes_hex": "0b"}]})"));
    });
    EXPECT_EQ(error, "группы (deprecated) не поддерживаются");
    error = failure_of([] {
        parse_battle(Json::parse(R"({"author": {"team": 1}, "extra_root": [{"field": 8, "bytes_hex": "0b"}]})"));
    });
    EXPECT_EQ(error, "");
    // Root 11 carries no sub-message the record reads, yet the same byte still fails the whole
    // file.
    error = failure_of([] { parse_battle(Json::parse(R"({"extra_root": [{"field": 11, "bytes_hex": "0b"}]})")); });
    EXPECT_EQ(error, "группы (deprecated) не поддерживаются");
    error = failure_of([] { parse_battle(Json::parse(R"({"extra_root": [{"raw_hex": "08"}]})")); });
    EXPECT_EQ(error, "обрезанный varint");
    // A broken name entry of root 184 is skipped; the rest of the record stands.
    Json record = parse_battle(Json::parse(R"({"medal_names": ["avatar_sniper"],
                                               "extra_root": [{"field": 184, "bytes_hex": "0f"}]})"));
    // The broken entry is skipped and "avatar_sniper" still yields "sniper".
    EXPECT_EQ(record["author"]["earned_achievements"], Json::parse(R"(["sniper"])"));
}

// The record's text is what it was when each case was recorded: written from the structs (what
// --parse prints), dumped from the JSON tree the other callers read and store, and, in the one-line
// styles of the store and the pages, what an independent reader and the tree writer make of the
// recorded text.
TEST(RecordText, EveryCaseAsRecorded) {
    // At least eight recorded cases must exist, so an empty fixture list cannot pass silently.
    ASSERT_GE(test_support::parse_cases().size(), 8u);
    for (const test_support::ParseCase& c : test_support::parse_cases()) {
        SCOPED_TRACE(c.file.filename().string());
        const std::string expected = test_support::read_text(c.expected);
        ASSERT_FALSE(expected.empty()) << c.expected;
        const bool replay = rp::is_replay(c.file);
        const rp::BattleRecord record = replay ? rp::decode_replay(c.file) : rp::decode_results_dat(c.file);
        // Recorded files end with a newline that the writers do not add, hence the appended "\n"
        // in each indented check.
        EXPECT_EQ(rp::record_text(record, core::JsonStyle::indented) + "\n", expected);
        const Json tree = replay ? rp::parse_replay(c.file) : rp::parse_results_dat(c.file);
        EXPECT_EQ(core::dump(tree, core::JsonStyle::indented) + "\n", expected);
        EXPECT_EQ(core::dump(rp::record_json(record), core::JsonStyle::indented) + "\n", expected);
        const Json reread = Json::parse(expected);
        // The one-line styles have no recorded file of their own, so the recorded indented text is
        // reparsed and redumped as the reference.
        for (core::JsonStyle style : {core::JsonStyle::spaced, core::JsonStyle::compact_ascii}) {
            EXPECT_EQ(rp::record_text(record, style), core::dump(reread, style)) << static_cast<int>(style);
            EXPECT_EQ(core::dump(tree, style), core::dump(reread, style)) << static_cast<int>(style);
        }
    }
}

// The bare battle-results decoding carries no `source`; with one, it is the file's record.
TEST(RecordText, BareBattleResultsLackOnlyTheSource) {
    const std::filesystem::path file = fixtures() / "12345678901234567_full.dat";
    rp::BattleRecord bare = rp::decode_battle_results(core::read_file(file));
    EXPECT_FALSE(bare.source.has_value());
    Json tree = rp::parse_battle_results(core::read_file(file));
    EXPECT_FALSE(tree.contains("source"));
    // The struct writer and the JSON tree agree even when no source is present.
    EXPECT_EQ(core::dump(tree, core::JsonStyle::spaced), rp::record_text(bare, core::JsonStyle::spaced));
    // Adding the kind and the bare file name is all that separates the bare decoding from the
    // file's record.
    bare.source = rp::RecordSource{"battle_results", "12345678901234567_full.dat"};
    EXPECT_EQ(rp::record_text(bare, core::JsonStyle::spaced),
              core::dump(rp::parse_results_dat(file), core::JsonStyle::spaced));
}

TEST(Medals, NamesMasteryAndNumericIds) {
    Json record = rp::parse_results_dat(fixtures() / "12345678901234567_full.dat");
    Json achievements = record["author"]["earned_achievements"];
    ASSERT_FALSE(achievements.empty());
    EXPECT_EQ(achievements[0], "markOfMastery");
    // "avatar_high_caliber" twice, "avatar_Medal_Kay", "avatar_wins_100", "avatar_tank_EXPERT", no prefix.
    EXPECT_EQ(achievements[1], "mainGun");
    EXPECT_EQ(achievements[2], "medalKay");
    EXPECT_EQ(achievements[3], "tankExpert");

    // Medals come both from name entries and from the player's numeric ids; the expected list of
    // three from eight inputs pins which survive and in what order.
    Json one = parse_battle(Json::parse(R"({
      "author": {"account_id": 1, "team": 1}, "winner": 1,
      "medal_names": ["avatar_MainGun", "avatar_damageRating", "avatar_xp_1", "avatar_steelwall"],
      "players": [{"account_id": 1, "team": 1, "result": {"medal_ids": [417, 999, 473, 442]}}]})"));
    EXPECT_EQ(one["author"]["earned_achievements"], Json::parse(R"(["mainGun", "steelwall", "medalRadleyWalters"])"));
}

// Account ids are unsigned 64-bit: an author at 2^63 or above still finds their own player row, so
// the derived medals and the per-player medal ids count for them.
TEST(Medals, AuthorFindsTheirRowWhateverTheAccountId) {
    // 1, 2^63 + 5 and UINT64_MAX cover a small id, one above the signed range, and the largest
    // unsigned value.
    for (uint64_t id : {uint64_t{1}, (uint64_t{1} << 63) + 5, UINT64_MAX}) {
        Json battle{{"author", {{"account_id", id}, {"team", 1}}},
                    {"winner", 1},
                    {"players",
                     {{{"account_id", id},
                       {"team", 1},
                       {"result",
                        {{"hitpoints_left", 100},
                         {"def_points", 90},
                         {"damage_blocked", 1500},
                         {"hits_received", 11},
                         {"medal_ids", {442, 434}}}}},
                      {{"account_id", 7}, {"team", 2}, {"result", {{"hitpoints_left", 0}, {"def_points", 10}}}}}}};
        // The other player's 10 def_points stay below the author's 90, so the author leads that
        // metric.
        Json record = parse_battle(battle);
        EXPECT_EQ(record["author"]["account_id"], id);
        EXPECT_EQ(record["author"]["earned_achievements"],
                  Json::parse(R"(["defender", "steelwall", "medalRadleyWalters", "medalKolobanov"])"))
            << id;
    }
}

TEST(Medals, PackedVarintsNeverFail) {
    // 0x96 0x01 is 0x16 + (1 << 7) = 22 + 128 = 150, and 0x05 is 5.
    EXPECT_EQ(rp::_packed_varints("\x96\x01\x05"), (std::vector<uint64_t>{150, 5}));
    // A truncated varint still yields its low seven bits, 0x96 & 0x7f = 22, instead of failing.
    EXPECT_EQ(rp::_packed_varints("\x96"), (std::vector<uint64_t>{22}));
    // Twelve continuation bytes run longer than a 64-bit varint; the result is still one value,
    // not an error.
    EXPECT_EQ(rp::_packed_varints(std::string(12, '\xff')).size(), 1u);
}

// The account id is set last, so it overwrites any account_id already in figures.
Json player(int64_t account, Json figures) {
    figures["account_id"] = account;
    return figures;
}

TEST(Medals, LeadersOfAMetric) {
    struct Case {
        const char* what;
        Json players;
        const char* metric;
        int64_t minimum;
        bool expected;
    } cases[] = {
        {"author at the minimum leads", Json::array({player(1, {{"def_points", 70}}), player(2, {{"def_points", 10}})}),
         "def_points", 70, true},
        {"below the minimum", Json::array({player(1, {{"def_points", 69}})}), "def_points", 70, false},
        {"higher base_xp wins a tie",
         Json::array({player(1, {{"capture_points", 80}, {"base_xp", 5}}), player(2, {{"capture_points", 80}, {"base_xp", 9}})}),
         "capture_points", 80, false},
        {"equal base_xp: the earlier player",
         Json::array({player(2, {{"capture_points", 80}}), player(1, {{"capture_points", 80}})}), "capture_points", 80, false},
        {"equal base_xp: author first",
         Json::array({player(1, {{"capture_points", 80}}), player(2, {{"capture_points", 80}})}), "capture_points", 80, true},
        {"another player higher", Json::array({player(1, {{"def_points", 70}}), player(2, {{"def_points", 90}})}),
         "def_points", 70, false},
        {"metric missing counts as 0", Json::array({player(1, Json::object())}), "def_points", 0, true},
    };
    // The last argument is the author's account; a player leads only when their value reaches the
    // minimum and no one beats them.
    for (const Case& c : cases) {
        EXPECT_EQ(rp::_top_leader(c.players, c.metric, c.minimum, 1), c.expected) << c.what;
    }
    // With no author account there is no leader, even where the first case had the author leading.
    EXPECT_FALSE(rp::_top_leader(cases[0].players, "def_points", 70, std::nullopt));
}

TEST(Medals, OneSteelWallPerBattle) {
    auto wall = [](int64_t account, int64_t blocked, int64_t hits, bool survived) {
        return player(account, {{"damage_blocked", blocked}, {"hits_received", hits}, {"survived", survived}});
    };
    // 1500 blocked, 11 hits and survived is enough for one player alone.
    EXPECT_TRUE(rp::_steelwall(Json::array({wall(1, 1500, 11, true)}), 1));
    // A second qualifying player takes the medal from everyone, hence one per battle.
    EXPECT_FALSE(rp::_steelwall(Json::array({wall(1, 1500, 11, true), wall(2, 1500, 12, true)}), 1));
    EXPECT_FALSE(rp::_steelwall(Json::array({wall(1, 9000, 30, false)}), 1));
    EXPECT_FALSE(rp::_steelwall(Json::array({wall(1, 999, 30, true)}), 1));
    // Missing "survived" counts as not surviving, whatever the other figures.
    EXPECT_FALSE(rp::_steelwall(Json::array({player(1, {{"damage_blocked", 5000}, {"hits_received", 20}})}), 1));
    // Player 2 fails by not surviving, so the author is the only qualifier, even at 1000 blocked.
    EXPECT_TRUE(rp::_steelwall(Json::array({wall(2, 1500, 11, false), wall(1, 1000, 11, true)}), 1));

    // In a defeat the 100 capture points give nothing; in a victory they give "invader" and no
    // "defender".
    EXPECT_EQ(rp::_compute_medals(1, Json::array({player(1, {{"capture_points", 100}, {"def_points", 70}})}), "defeat"),
              (std::vector<std::string>{"defender"}));
    EXPECT_EQ(rp::_compute_medals(1, Json::array({player(1, {{"capture_points", 100}})}), "victory"),
              (std::vector<std::string>{"invader"}));
}

// ---- the container and meta.json ----

struct Replay {
    // The directory owns every file the object writes; path stays valid only while the object
    // lives.
    TempDir dir;
    std::filesystem::path path;

    // A replay of a small battle (message map 3) with the given meta.json text (none when empty).
    explicit Replay(const std::string& meta, const std::string& name = "x.wotbreplay",
                    std::vector<std::string> extra = {}) {
        auto spec = dir / "battle.json";
        test_support::write_text(spec, R"({"arena_id": 42, "map_id": 3, "author": {"account_id": 1},
                                          "players": [{"account_id": 1, "nickname": "roster name"}]})");
        // The file name decides the suffix, so tests can exercise both replay extensions.
        path = dir / name;
        std::vector<std::string> args = {"replay", "--battle", spec.string(), "--out", path.string()};
        // An empty meta text means writing the replay without any meta.json member.
        if (meta.empty()) {
            args.push_back("--no-meta");
        } else {
            test_support::write_text(dir / "meta.json", meta);
            args.insert(args.end(), {"--meta", (dir / "meta.json").string()});
        }
        args.insert(args.end(), extra.begin(), extra.end());
        forge(args);
    }
};

TEST(ReplayContainer, MetaOverlay) {
    struct Case {
        const char* meta;
        Json map_id, map_name;
    } cases[] = {
        {R"({"mapId": 5})", 5, "Alpenstadt"},
        {R"({"mapId": 99, "mapName": "X"})", 99, "X"},
        {R"({"mapId": 99})", 99, "Middleburg"},
        {R"({"mapId": 99, "mapName": ""})", 99, "Middleburg"},
        {R"({"mapName": "ignored"})", 3, "Middleburg"},
    };
    for (const Case& c : cases) {
        // The temporary Replay lives until the end of the full expression, so its files still
        // exist while parse_replay reads them.
        Json record = rp::parse_replay(Replay(c.meta).path);
        EXPECT_EQ(record["battle"]["map_id"], c.map_id) << c.meta;
        EXPECT_EQ(record["battle"]["map_name"], c.map_name) << c.meta;
        EXPECT_TRUE(record["author"]["nickname"].is_null()) << "no playerName replaces the roster's name";
        EXPECT_TRUE(record.contains("client_version") && record["client_version"].is_null());
    }
    // The text starts with a UTF-8 byte order mark, which must not stop the overlay from being
    // read; the start time's fractional part is dropped in started_at.
    Json record = rp::parse_replay(Replay("\xEF\xBB\xBF" R"({"battleStartTime": "1714567890.9", "playerName": "Им",
        "battleDuration": 312.5, "version": "11.2"})").path);
    EXPECT_EQ(record["battle"]["started_at"], "2024-05-01T12:51:30+00:00");
    EXPECT_EQ(record["battle"]["duration_s"], 312.5);
    EXPECT_TRUE(record["battle"]["arena_bonus_type"].is_null());
    EXPECT_EQ(record["author"]["nickname"], "Им");
    EXPECT_EQ(record["client_version"], "11.2");
}

TEST(ReplayContainer, NoMetaIsNoOverlay) {
    // An empty member and JSON values that are not objects, or objects with no keys, all leave the
    // record exactly as the results give it.
    for (const char* meta : {"", "{}", "[]", "0", "null", "\"\""}) {
        Json record = rp::parse_replay(Replay(meta, "y.tbreplay").path);
        EXPECT_FALSE(record.contains("client_version")) << meta;
        EXPECT_FALSE(record["battle"].contains("duration_s")) << meta;
        EXPECT_EQ(record["author"]["nickname"], "roster name") << meta;
        EXPECT_EQ(record["source"], Json::parse(R"({"kind": "replay", "file": "y.tbreplay"})"));
    }
    // A non-empty array is refused, unlike the empty one above.
    EXPECT_NE(failure_of([] { rp::parse_replay(Replay("[1]").path); }), "");
    // Deep nesting is refused before it reaches the recursive reader and writer.
    std::string deep = R"({"playerName": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // 100000 brackets would exhaust the stack if read recursively, so the error must name the
    // depth limit.
    EXPECT_NE(failure_of([&] { rp::parse_replay(Replay(deep).path); }).find("nesting deeper than"), std::string::npos);
    EXPECT_NE(failure_of([] { rp::parse_replay(Replay("{broken").path); }), "");
}

TEST(ReplayContainer, SameBattleFromReplayAndResultsFile) {
    Json from_replay = rp::parse_replay(fixtures() / "battle.wotbreplay");
    Json from_dat = rp::parse_results_dat(fixtures() / "12345678901234567_full.dat");
    // Fields only one source can carry, from meta.json or the file name, are removed so the rest
    // must match byte for byte.
    for (Json* record : {&from_replay, &from_dat}) {
        record->erase("source");
        record->erase("client_version");
        for (const char* key : {"map_id", "map_name", "duration_s", "arena_bonus_type", "started_at"}) {
            (*record)["battle"].erase(key);
        }
        for (const char* key : {"nickname", "tank_name", "camouflage_id"}) {
            (*record)["author"].erase(key);
        }
    }
    EXPECT_EQ(from_replay.dump(), from_dat.dump());
}

TEST(ReplayContainer, FailureTexts) {
    EXPECT_EQ(failure_of([] { rp::parse_replay(fixtures() / "unfinished.wotbreplay"); }),
              "unfinished.wotbreplay: нет battle_results.dat (бой не завершён или файл битый)");
    // Only the start of the message is fixed; the reader's own detail follows the opening
    // parenthesis.
    EXPECT_EQ(failure_of([] { rp::parse_replay(fixtures() / "not_a_zip.wotbreplay"); }).rfind("not_a_zip.wotbreplay: не ZIP (", 0), 0u);
    // A missing file is an I/O error, not a decoding error.
    EXPECT_THROW(rp::parse_replay("/nonexistent/z.wotbreplay"), core::IoError);
}

TEST(ReplayContainer, DamagedMemberFailsItsIntegrityCheck) {
    // Stored (uncompressed) members keep their bytes as written, so flipping one changes the
    // member's content directly.
    Replay replay("", "stored.wotbreplay", {"--compression", "store"});
    std::string bytes = core::read_file(replay.path);
    // Flip one byte inside the stored battle_results.dat (its local header name is followed by it).
    size_t at = bytes.find("battle_results.dat");
    ASSERT_NE(at, std::string::npos);
    // 18 is the length of "battle_results.dat"; the 10 moves past the name into what follows it.
    bytes[at + 18 + 10] ^= 0x55;
    test_support::write_text(replay.path, bytes);
    std::string error = failure_of([&] { rp::parse_replay(replay.path); });
    EXPECT_EQ(error.rfind("stored.wotbreplay: не ZIP (", 0), 0u) << error;
}

TEST(ReplayContainer, AbsurdDeclaredSizeFailsBeforeInflating) {
    TempDir dir;
    auto path = dir / "bomb.wotbreplay";
    // 300 MiB of zeros deflate to a few hundred KiB.
    auto made = test_support::run_shell(
        "python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED); "
        "w=z.open('battle_results.dat','w',force_zip64=True); [w.write(bytes(1<<20)) for _ in range(300)]; w.close(); z.close()\" " +
        path.string());
    ASSERT_EQ(made.status, 0) << made.err;
    // The container is read directly; the error must name both the file and the member before any
    // large inflation.
    std::string error = failure_of([&] { rp::read_replay_parts(path); });
    EXPECT_NE(error.find("bomb.wotbreplay: battle_results.dat"), std::string::npos) << error;
}

TEST(ReplayContainer, EveryTruncationFailsCleanly) {
    std::string full = core::read_file(fixtures() / "battle.wotbreplay");
    TempDir dir;
    auto path = dir / "cut.wotbreplay";
    size_t failed = 0;
    // Every seventh length from 0 up to one byte short of the whole file is tried.
    for (size_t len = 0; len < full.size(); len += 7) {
        test_support::write_text(path, full.substr(0, len));
        failed += failure_of([&] { rp::parse_replay(path); }).empty() ? 0 : 1;
    }
    // That is ceil(size / 7) attempts, all failing; for a 100-byte file, lengths 0 to 98 give 15
    // attempts and (100 + 6) / 7 = 15.
    EXPECT_EQ(failed, (full.size() + 6) / 7);  // without its central directory no prefix is an archive
}

TEST(ReplayContainer, RecognisingAndListingReplays) {
    EXPECT_TRUE(rp::is_replay("a/b.wotbreplay"));
    EXPECT_TRUE(rp::is_replay("b.tbreplay"));
    // A bare ".wotbreplay" has no stem, so it is not a replay, while ".d.wotbreplay" is.
    EXPECT_FALSE(rp::is_replay(".wotbreplay"));
    // Matching the suffix is case-sensitive here.
    EXPECT_FALSE(rp::is_replay("b.WOTBREPLAY"));
    EXPECT_FALSE(rp::is_replay("b_full.dat"));

    TempDir dir;
    // Empty files are enough, since listing looks only at names.
    for (const char* name : {"b.wotbreplay", "a.tbreplay", "c.wotbreplay", ".d.wotbreplay", "e.txt", "F.WOTBREPLAY"}) {
        test_support::write_text(dir / name, "");
    }
    auto names = [](const std::vector<std::filesystem::path>& paths) {
        std::vector<std::string> out;
        for (const auto& p : paths) {
            out.push_back(p.filename().string());
        }
        return out;
    };
    // Results are sorted by name; on "linux" the upper-case suffix is not listed and e.txt never
    // is.
    EXPECT_EQ(names(rp::iter_replays(dir.path(), "linux")),
              (std::vector<std::string>{".d.wotbreplay", "a.tbreplay", "b.wotbreplay", "c.wotbreplay"}));
    // On "win32" the upper-case suffix also counts, and it is listed after the others.
    EXPECT_EQ(names(rp::iter_replays(dir.path(), "win32")),
              (std::vector<std::string>{".d.wotbreplay", "a.tbreplay", "b.wotbreplay", "c.wotbreplay", "F.WOTBREPLAY"}));
    // A missing directory gives an empty list rather than an error.
    EXPECT_TRUE(rp::iter_replays(dir / "missing", "linux").empty());
}

}  // namespace
