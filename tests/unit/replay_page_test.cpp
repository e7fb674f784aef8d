// The 2D replay page builder on the simulator's battles: the placeholders of the built-in template
// filled once each, the page's values in their element, battle texts kept as text, the players
// enriched from the tank reference and the battle record, the author's targets, the map picture
// and the class icons, and the failure that names the file.

#include "korvane_agent/services/replay_page.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "korvane_agent/formats/replay_2d/timeline.h"
#include "korvane_agent/formats/replay_parser.h"
#include "support/forge.h"

namespace fs = std::filesystem;
namespace page = korvane_agent::replay_page;
using core::Json;
using test_support::fixtures;
using test_support::TempDir;

namespace {

// The exact opening tag that data_text looks for. The page's JSON is read from just after this tag
// up to the next closing script tag.
const std::string DATA_OPEN = "<script type=\"application/json\" id=\"replay-data\">";
// The keys the data object must carry. The first test compares them as a vector, so the order of
// the keys is checked as well as the set.
const std::vector<std::string> PAGE_KEYS = {"title", "map",     "mapname",  "dur",        "ally", "author",
                                            "data",  "targets", "playable", "classicons", "mode", "mapkey"};

// Counts occurrences that do not overlap. After each match the search resumes past the end of the
// needle, so "aaaa" with needle "aa" counts 2, not 3.
size_t count_of(std::string_view text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

// The text of the page's one data element.
std::string data_text(const std::string& html) {
    // A missing or repeated data element is recorded as a test failure, but the function still
    // goes on and returns what it finds.
    EXPECT_EQ(count_of(html, DATA_OPEN), 1u);
    size_t start = html.find(DATA_OPEN);
    // With no opening tag the result is an empty string.
    if (start == std::string::npos) {
        return "";
    }
    start += DATA_OPEN.size();
    // The length is the position of the closing tag minus the start. If no closing tag follows,
    // find gives npos and substr takes the rest of the page.
    return html.substr(start, html.find("</script>", start) - start);
}

// Parses the data element's text as JSON.
Json data_of(const std::string& html) { return Json::parse(data_text(html)); }

// Keys in the order the Json object iterates them. The tests use this to check key order.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) {
        keys.push_back(key);
    }
    return keys;
}

// Reads the fixture's companion "<name>.truth.json". The tests use its "expected" part and its
// "battle" description.
Json truth_of(const std::string& name) {
    return Json::parse(test_support::read_text(fixtures() / (name + ".truth.json")));
}

// What the builder reads besides the replay, from folders of the test's own (empty unless filled).
struct Sources {
    // Declared before maps and icons, which are built from it. Members are initialised in
    // declaration order, so the folder exists as a path when they are made.
    TempDir dir;
    fs::path maps = dir / "map_images";
    fs::path icons = dir / "tank_class_icons";
    std::shared_ptr<korvane_agent::tankopedia::TankMap> tanks = std::make_shared<korvane_agent::tankopedia::TankMap>();

    // Both folders are made up front, so the builder always finds them present, even when a test
    // leaves them empty.
    Sources() {
        fs::create_directories(maps);
        fs::create_directories(icons);
    }
    // The lambda captures the shared_ptr by value, so the PageSources keeps the map alive. Entries
    // a test adds to *tanks before calling build_html show up in the page.
    page::PageSources get() const {
        return {[tanks = tanks]() -> korvane_agent::tankopedia::TankMapPtr { return tanks; }, maps, icons};
    }
};

// The simulated battle `source` with its battle record replaced by `battle` (the simulator's
// battle description, encoded again by the fixture generator's own protobuf and pickle writers);
// the packet stream and meta.json stay as they are.
fs::path with_battle(const fs::path& dir, const std::string& name, const Json& battle,
                     const std::string& source = "sim_clutch") {
    // The battle description is handed to the Python program as a JSON file.
    fs::path battle_file = dir / (name + ".battle.json");
    test_support::write_text(battle_file, battle.dump());
    fs::path out = dir / (name + ".wotbreplay");
    // The program's arguments are: argv[1] the source replay, argv[2] the battle JSON, argv[3] the
    // output replay, and argv[4] the forge tools folder put on the import path. Every zip member
    // is copied unchanged except battle_results.dat, which is replaced by the re-encoded record.
    std::string program =
        "import json, sys, zipfile\n"
        "sys.path.insert(0, sys.argv[4])\n"
        "import battle_message, results_stream\n"
        "battle = json.load(open(sys.argv[2], encoding='utf-8'))\n"
        "dat = results_stream.stream(battle['arena_id'], battle_message.encode(battle), 2, 'bytes', 'tuple')\n"
        "src = zipfile.ZipFile(sys.argv[1]); out = zipfile.ZipFile(sys.argv[3], 'w', zipfile.ZIP_DEFLATED)\n"
        "for n in src.namelist():\n"
        "    out.writestr(n, dat if n == 'battle_results.dat' else src.read(n))\n"
        "out.close()\n";
    // Each argument goes through a shell, so each one is quoted. KORVANE_PYTHON and
    // KORVANE_SOURCE_DIR are build-time macros.
    auto made = test_support::run_shell(
        std::string(KORVANE_PYTHON) + " -c " + test_support::shell_quote(program) + " " +
        test_support::shell_quote((fixtures() / (source + ".wotbreplay")).string()) + " " +
        test_support::shell_quote(battle_file.string()) + " " + test_support::shell_quote(out.string()) + " " +
        test_support::shell_quote(std::string(KORVANE_SOURCE_DIR) + "/tools/forge"));
    // A failing script is reported with its stderr, but the output path is returned either way.
    EXPECT_EQ(made.status, 0) << made.err;
    return out;
}

// The player of the simulator's battle description named `nickname`.
Json& player_named(Json& battle, const std::string& nickname) {
    // Finds a player by exact nickname with a linear search. It returns a reference into `battle`,
    // so callers can rename the player in place. It throws when no player matches.
    for (Json& player : battle["players"]) {
        if (player["nickname"] == nickname) {
            return player;
        }
    }
    throw std::runtime_error("no player " + nickname);
}

TEST(ReplayPage, FillsEveryPlaceholderOnceWithTheBattlesValues) {
    Sources sources;
    const fs::path replay = fixtures() / "sim_clutch.wotbreplay";
    // The sources are empty: no tanks, no map picture and no class icons.
    page::Page built = page::build_html(replay, sources.get());
    const std::string_view tpl = page::replay_page_template();
    // Preconditions on the built-in template: the data placeholder appears once, and the title
    // placeholder at least once.
    ASSERT_EQ(count_of(tpl, "__KORVANE_REPLAY_DATA__"), 1u);
    ASSERT_GE(count_of(tpl, "__KORVANE_TITLE__"), 1u);

    // No placeholder of any kind is left unfilled.
    EXPECT_EQ(count_of(built.html, "__KORVANE_"), 0u);
    // rfind with position 0 checks only whether the page starts with the doctype.
    EXPECT_EQ(built.html.rfind("<!DOCTYPE html>", 0), 0u);
    const std::string title = "Korvane_Ace — victory";
    EXPECT_NE(built.html.find("<title>2D-реплей — " + title + "</title>"), std::string::npos);
    // In the markup as it is; in the data with its dash escaped.
    EXPECT_EQ(count_of(built.html, title), count_of(tpl, "__KORVANE_TITLE__"));
    EXPECT_EQ(count_of(data_text(built.html), "\"title\":\"Korvane_Ace \\u2014 victory\""), 1u);
    // The ASCII map name matches once per map-name placeholder, plus once more in the data's
    // "mapname".
    EXPECT_EQ(count_of(built.html, "Alpenstadt"), count_of(tpl, "__KORVANE_MAPNAME__") + 1);

    const Json data = data_of(built.html);
    EXPECT_EQ(keys_of(data), PAGE_KEYS);
    EXPECT_EQ(data["title"], title);
    // The maps folder is empty, so there is no picture and the map key stays "".
    EXPECT_EQ(data["map"], nullptr);
    EXPECT_EQ(data["mapname"], "Alpenstadt");
    EXPECT_EQ(data["dur"], built.timeline.duration);
    EXPECT_EQ(data["dur"], truth_of("sim_clutch")["expected"]["duration"]);
    EXPECT_EQ(data["ally"], 1);
    EXPECT_EQ(data["author"], "Korvane_Ace");
    EXPECT_EQ(data["targets"], Json::array());
    // The playable frame used by default.
    EXPECT_EQ(data["playable"], (Json{{"cx", 0.5}, {"cy", 0.5}, {"hx", 0.44}, {"hy", 0.44}}));
    EXPECT_EQ(data["classicons"], Json::object());
    EXPECT_EQ(data["mode"], 1);
    EXPECT_EQ(data["mapkey"], "");

    // `data` is the timeline with four keys more on each player entry, in the page's compact
    // ASCII form: the same text as the timeline's own writer gives once those keys are dropped.
    Json timeline = data["data"];
    // Every player entry has 16 keys, and the enrichment keys are the last four. Once they are
    // removed, the text must match the timeline writer's compact ASCII output exactly.
    for (Json& player : timeline["players"]) {
        std::vector<std::string> keys = keys_of(player);
        ASSERT_EQ(keys.size(), 16u);
        EXPECT_EQ(std::vector<std::string>(keys.end() - 4, keys.end()),
                  (std::vector<std::string>{"tank_type", "tier", "tank_name", "st"}));
        for (const char* extra : {"tank_type", "tier", "tank_name", "st"}) {
            player.erase(extra);
        }
    }
    EXPECT_EQ(core::dump(timeline, core::JsonStyle::compact_ascii),
              korvane_agent::replay_2d::timeline_json(built.timeline, core::JsonStyle::compact_ascii));
    // The 14 players of the fixture.
    EXPECT_EQ(built.timeline.players.size(), 14u);
}

TEST(ReplayPage, PlayersGainTheirTankAndTheirStatisticsByExactNickname) {
    Sources sources;
    (*sources.tanks)[3649] = Json{{"name", "Т-54"}, {"type", "mediumTank"}, {"tier", 9}, {"nation", "ussr"}};
    (*sources.tanks)[1] = Json{{"name", "Tiger"}, {"type", "heavyTank"}, {"tier", 7}, {"nation", "germany"}};
    page::Page built = page::build_html(fixtures() / "sim_clutch.wotbreplay", sources.get());
    const std::string text = data_text(built.html);
    const Json data = Json::parse(text);
    const Json truth = truth_of("sim_clutch");

    // The battle record's result row for each player, keyed by nickname.
    std::map<std::string, Json> results;
    for (const Json& player : truth["battle"]["players"]) {
        results[player["nickname"].get<std::string>()] = player["result"];
    }
    int with_tank = 0;
    for (const Json& player : data["data"]["players"]) {
        const std::string nickname = player["nickname"].get<std::string>();
        SCOPED_TRACE(nickname);
        const Json& tank_id = player["tank_id"];
        // Players with a known tank get its type, tier and name. Players with an unknown tank get
        // nulls in all three.
        if (tank_id == 3649) {
            EXPECT_EQ(player["tank_type"], "mediumTank");
            EXPECT_EQ(player["tier"], 9);
            EXPECT_EQ(player["tank_name"], "Т-54");
            ++with_tank;
        } else if (tank_id == 1) {
            EXPECT_EQ(player["tank_name"], "Tiger");
            EXPECT_EQ(player["tank_type"], "heavyTank");
            ++with_tank;
        } else {
            EXPECT_EQ(player["tank_type"], nullptr);
            EXPECT_EQ(player["tier"], nullptr);
            EXPECT_EQ(player["tank_name"], nullptr);
        }
        const Json& st = player["st"];
        // "st" always has these eleven keys in this order, even when every value is unknown.
        EXPECT_EQ(keys_of(st), (std::vector<std::string>{"dmg", "ast", "blk", "spot", "kills", "xp", "shots", "hits",
                                                         "pen", "recv", "hpl"}));
        // Nicknames bind to the record only when they match exactly, letter case included.
        if (nickname == "shellshock_3") {
            // The stream spells it in other letter case than the record: bound, but no statistics.
            EXPECT_NE(player["team"], nullptr);
            for (const auto& [key, value] : st.items()) {
                EXPECT_EQ(value, nullptr) << key;
            }
            continue;
        }
        ASSERT_TRUE(results.count(nickname));
        const Json& row = results[nickname];
        EXPECT_EQ(st["dmg"], row["damage_dealt"]);
        EXPECT_EQ(st["xp"], row["base_xp"]);
        EXPECT_EQ(st["shots"], row["shots"]);
        EXPECT_EQ(st["hits"], row["hits_dealt"]);
        EXPECT_EQ(st["pen"], row["penetrations_dealt"]);
        EXPECT_EQ(st["recv"], row["damage_received"]);
        EXPECT_EQ(st["hpl"], row["hitpoints_left"]);
        EXPECT_EQ(st["kills"], row["enemies_destroyed"]);
        // "ast" is the sum of the two assisted-damage fields. "blk" is 0 for every matched player
        // in this fixture.
        EXPECT_EQ(st["ast"], row["damage_assisted_1"].get<int64_t>() + row["damage_assisted_2"].get<int64_t>());
        EXPECT_EQ(st["blk"], 0);
    }
    // Exactly two players drove a tank the reference knows.
    EXPECT_EQ(with_tank, 2);
    // The data element keeps non-ASCII escaped.
    EXPECT_NE(text.find("\"\\u0422-54\""), std::string::npos);
    EXPECT_EQ(text.find("Т-54"), std::string::npos);
}

TEST(ReplayPage, AuthorTargetsCarryDamageKillsAndModules) {
    TempDir dir;
    Json battle = truth_of("sim_clutch")["battle"];
    // The rename happens in the record only. The target named by ref 109 must therefore take its
    // nick from the record.
    player_named(battle, "Maus_Pilot")["nickname"] = "Маус_Пилот";
    // Targets refer to players by their in-battle reference (101 + index in the simulator).
    battle["targets"] = Json::array({Json{
        {"entries",
         Json::array({
             Json{{"ref", 108},  // Blitzkrieger
                  {"details",
                   Json::array({Json{{"killed_flag", 0},
                                     {"penetrations", 3},
                                     {"hits", 4},
                                     {"damage", 910},
                                     {"modules_damaged", Json::array({Json::array({34, 1}), Json::array({31, 2})})},
                                     {"modules_destroyed", Json::array({Json::array({32, 1})})}}})}},
             Json{{"ref", 109},  // Maus_Pilot, renamed in the record
                  {"details", Json::array({Json{{"killed_flag", 1}, {"penetrations", 0}, {"damage", 0}}})}},
             Json{{"ref", 999},  // no such player: no name, left out
                  {"details", Json::array({Json{{"killed_flag", 1}, {"damage", 50}}})}},
         })}}});
    // A replay file whose record now carries these targets.
    fs::path replay = with_battle(dir.path(), "targets", battle);
    Sources sources;
    page::Page built = page::build_html(replay, sources.get());
    const std::string text = data_text(built.html);
    const Json data = Json::parse(text);
    // Ref 999 matches no player, so it is dropped. Each module pair keeps only its first element,
    // so [[34,1],[31,2]] becomes [34,31] and [[32,1]] becomes [32]. Missing module lists become
    // empty arrays, and "hits" is not carried over.
    EXPECT_EQ(data["targets"],
              Json::parse(R"([{"nick": "Blitzkrieger", "damage": 910, "pen": 3, "killed": true, "mod_dmg": [34, 31],
                              "mod_kill": [32]},
                             {"nick": "Маус_Пилот", "damage": 0, "pen": 0, "killed": false, "mod_dmg": [],
                              "mod_kill": []}])"));
    // The targets keep their names' letters as they are.
    EXPECT_NE(text.find("\"nick\": \"Маус_Пилот\""), std::string::npos);
}

// Names are the players' own: any of them may hold markup, quotes, or the name of a placeholder.
TEST(ReplayPage, BattleTextsStayText) {
    TempDir dir;
    Json battle = truth_of("sim_clutch")["battle"];
    // The author's name holds tags, an ampersand, both kinds of quote and a placeholder's name.
    const std::string author = "<b>Ace</b> & 'co' \"__KORVANE_MAPNAME__\"";
    // Written raw, this name would close the data element early.
    const std::string enemy = "</script><b>x";
    player_named(battle, "Korvane_Ace")["nickname"] = author;
    player_named(battle, "Blitzkrieger")["nickname"] = enemy;
    // A single target, ref 108, so the renamed enemy shows up in the data's targets.
    battle["targets"] = Json::array(
        {Json{{"entries", Json::array({Json{{"ref", 108}, {"details", Json::array({Json{{"damage", 10}}})}}})}}});
    fs::path replay = with_battle(dir.path(), "markup", battle);
    Sources sources;
    page::Page built = page::build_html(replay, sources.get());

    // The markup's title has all five characters escaped by html_escape, while the dash and
    // Cyrillic text stay as they are.
    const std::string escaped = "&lt;b&gt;Ace&lt;/b&gt; &amp; &#x27;co&#x27; &quot;__KORVANE_MAPNAME__&quot; — victory";
    EXPECT_NE(built.html.find("<title>2D-реплей — " + escaped + "</title>"), std::string::npos);
    EXPECT_EQ(built.html.find("<b>Ace"), std::string::npos);
    EXPECT_EQ(built.html.find("</script><b>"), std::string::npos);
    // The placeholder's name inside a nickname was not filled in: inserted text is not scanned.
    // (Once in each title of the markup, and in the data's title and author.)
    EXPECT_EQ(count_of(built.html, "__KORVANE_MAPNAME__"),
              count_of(page::replay_page_template(), "__KORVANE_TITLE__") + 2);

    const std::string text = data_text(built.html);
    EXPECT_EQ(text.find('<'), std::string::npos);
    EXPECT_NE(text.find("\\u003c/script>\\u003cb>x"), std::string::npos);
    const Json data = Json::parse(text);
    // After parsing, the names come back exactly as given.
    EXPECT_EQ(data["author"], author);
    EXPECT_EQ(data["title"], author + " — victory");
    ASSERT_EQ(data["targets"].size(), 1u);
    EXPECT_EQ(data["targets"][0]["nick"], enemy);
}

TEST(ReplayPage, AnAuthorWithoutNicknameTitlesWithADash) {
    TempDir dir;
    Json battle = truth_of("sim_plain")["battle"];
    // An empty nickname is shown as a dash in the title.
    player_named(battle, "Korvane_Ace")["nickname"] = "";
    fs::path replay = with_battle(dir.path(), "nameless", battle, "sim_plain");
    Sources sources;
    page::Page built = page::build_html(replay, sources.get());
    const Json data = data_of(built.html);
    // The title has the form "<author or dash> — <outcome>". The markup's title adds the
    // "2D-реплей — " prefix.
    EXPECT_EQ(data["title"], "— — defeat");
    EXPECT_NE(built.html.find("<title>2D-реплей — — — defeat</title>"), std::string::npos);
    // No author nickname, so no tank is the author's.
    for (const Json& player : data["data"]["players"]) {
        // With an empty author nickname, no player is marked as the author.
        EXPECT_EQ(player["is_author"], false);
    }
}

TEST(ReplayPage, MapPictureBecomesADataAddressWithItsCalibration) {
    Sources sources;
    // The length is given explicitly because the bytes contain an embedded zero, which would
    // otherwise end the string.
    const std::string jpeg("\xff\xd8\xff\xe0picture\x00bytes\xff\xd9", 19);
    // The picture is looked up by the file name map_<key>.jpg.
    test_support::write_text(sources.maps / "map_alpenstadt.jpg", jpeg);
    page::Page built = page::build_html(fixtures() / "sim_clutch.wotbreplay", sources.get());
    const Json data = data_of(built.html);
    // The data address is the JPEG prefix followed by the base64 of the file's bytes.
    EXPECT_EQ(data["map"], "data:image/jpeg;base64," + core::base64_encode(jpeg));
    EXPECT_EQ(data["mapkey"], "alpenstadt");
    // Alpenstadt has no calibration row: the default frame.
    EXPECT_EQ(data["playable"], (Json{{"cx", 0.5}, {"cy", 0.5}, {"hx", 0.44}, {"hy", 0.44}}));

    // No key, an empty key, or a key with no file in the folder all give no address.
    EXPECT_EQ(page::_map_data_uri(std::nullopt, sources.maps), std::nullopt);
    EXPECT_EQ(page::_map_data_uri(std::string(""), sources.maps), std::nullopt);
    EXPECT_EQ(page::_map_data_uri(std::string("canal"), sources.maps), std::nullopt);
    EXPECT_EQ(page::_map_data_uri(std::string("alpenstadt"), sources.maps),
              "data:image/jpeg;base64," + core::base64_encode(jpeg));
}

TEST(ReplayPage, ClassIconsAreReadFromTheirFolder) {
    // The icons the program ships: all four, each one view box and its paths.
    auto shipped = page::_class_svgs(fs::path(KORVANE_SOURCE_DIR) / "resources/korvane_agent/tank_class_icons");
    std::vector<std::string> classes;
    for (const auto& [tank_class, icon] : shipped) {
        classes.push_back(tank_class);
        EXPECT_EQ(icon.vb, "0 0 24 24") << tank_class;
        EXPECT_FALSE(icon.ds.empty()) << tank_class;
    }
    // The classes come in this order: light, medium, heavy, AT-SPG.
    EXPECT_EQ(classes, (std::vector<std::string>{"lightTank", "mediumTank", "heavyTank", "AT-SPG"}));

    Sources sources;
    // The first viewBox and every d, in order; classes whose file is missing or lacks either are
    // left out.
    test_support::write_text(sources.icons / "ic_heavy_tank.svg",
                             "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 8\">\n"
                             "<g id=\"x\"><path d=\"M0 0L10 0Z\"/><path fill=\"red\" d = 'M1 1H2'/></g>"
                             "<svg viewBox=\"1 1 2 2\"><path d=\"M5 5\"/></svg></svg>");
    // The light icon has no d attribute (data-d does not count), so it is dropped.
    test_support::write_text(sources.icons / "ic_light_tank.svg",
                             "<svg viewBox=\"0 0 4 4\"><rect width=\"4\" height=\"4\" data-d=\"M0 0\"/></svg>");
    // The AT-SPG icon has paths but no viewBox, so it is dropped as well. The medium icon has no
    // file at all.
    test_support::write_text(sources.icons / "ic_at_spg.svg", "<svg><path d=\"M0 0L1 1Z\"/></svg>");
    auto icons = page::_class_svgs(sources.icons);
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].first, "heavyTank");
    EXPECT_EQ(icons[0].second.vb, "0 0 10 8");
    EXPECT_EQ(icons[0].second.ds, (std::vector<std::string>{"M0 0L10 0Z", "M1 1H2", "M5 5"}));

    // In the page, the icons that were kept become an object keyed by class, holding "vb" and
    // "ds".
    page::Page built = page::build_html(fixtures() / "sim_clutch.wotbreplay", sources.get());
    EXPECT_EQ(data_of(built.html)["classicons"],
              Json::parse(R"({"heavyTank": {"vb": "0 0 10 8", "ds": ["M0 0L10 0Z", "M1 1H2", "M5 5"]}})"));
}

TEST(ReplayPage, NoTimelineFailsNamingTheFileAndWritesNothing) {
    TempDir dir;
    Sources sources;
    // Both fixtures open as containers, but their telemetry cannot be parsed.
    for (const char* name : {"sim_no_member", "sim_bad_magic"}) {
        SCOPED_TRACE(name);
        const fs::path replay = fixtures() / (std::string(name) + ".wotbreplay");
        const fs::path out = dir / (std::string(name) + ".2d.html");
        try {
            page::render(replay, out, sources.get());
            ADD_FAILURE() << "no failure";
        } catch (const korvane_agent::replay_parser::ReplayParseError& failure) {
            // The message names the replay by its file name only, without the folder.
            EXPECT_EQ(std::string(failure.what()),
                      std::string(name) + ".wotbreplay: телеметрия не разобралась (другой формат клиента?)");
        }
    }
    // A container that does not open fails with the container's own error.
    EXPECT_THROW(page::render(fixtures() / "not_a_zip.wotbreplay", dir / "x.2d.html", sources.get()), std::exception);
    // None of the failures left an output file or a temporary file in the folder.
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // A page that is written replaces the file whole.
    const fs::path out = dir / "page.html";
    // An existing file, so the test can check that it is replaced.
    test_support::write_text(out, "old");
    auto timeline = page::render(fixtures() / "sim_plain.wotbreplay", out, sources.get());
    EXPECT_TRUE(timeline.is_available());
    // The file holds exactly the html that build_html gives for the same inputs, with nothing of
    // "old" left.
    EXPECT_EQ(test_support::read_text(out), page::build_html(fixtures() / "sim_plain.wotbreplay", sources.get()).html);
    // Only the page itself is left in the folder, with no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ReplayPage, DefaultOutputReplacesTheLastExtension) {
    struct Case {
        const char* replay;
        const char* page;
    } cases[] = {
        {"/r/20240501_1234_5_777.wotbreplay", "/r/20240501_1234_5_777.2d.html"},
        {"a.b/battle.tbreplay", "a.b/battle.2d.html"},
        {"dir.v1/name", "dir.v1/name.2d.html"},
        {"x.tar.wotbreplay", "x.tar.2d.html"},
    };
    for (const Case& c : cases) {
        // Only the file name's last extension is replaced with ".2d.html". A dot in a folder name
        // is ignored, and a name with no extension gets the suffix appended.
        EXPECT_EQ(page::default_output(c.replay), fs::path(c.page)) << c.replay;
    }
}

TEST(ReplayPage, HtmlEscapeCoversTheFiveCharacters) {
    // Only &, <, >, " and ' are escaped. The dash and Cyrillic letters pass through unchanged.
    EXPECT_EQ(page::html_escape("a&b<c>d\"e'f — ж"), "a&amp;b&lt;c&gt;d&quot;e&#x27;f — ж");
    // An empty string stays empty.
    EXPECT_EQ(page::html_escape(""), "");
}

}  // namespace
