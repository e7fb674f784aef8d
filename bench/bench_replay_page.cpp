// In-process timings of the standalone 2D replay page (services/replay_page), on three simulated
// battles that bench/run.sh writes with `forge.py battle-sim` into the fixture folder:
//
//   page_240s.wotbreplay       the simulator's default battle (240 s, seed 1)
//   telemetry_5mb.wotbreplay   the timeline benchmarks' battle (500 s, author at 30 Hz, 5 MB stream)
//   page_900s.wotbreplay       a 15-minute battle (seed 3)
//
//   build_html/<battle>      the whole page: the container's record, the timeline, the enriched
//                            players (a tank map holding every tank of the battle), the shipped
//                            class icons and the filled template; page_bytes is its size
//   build_timeline/<battle>  the timeline alone with the same roster and author: build_html less
//                            this is the page's own cost, which should stay under 100 ms
//   page_data_writer/<battle>  from a timeline already built: the enriched timeline's text as the
//                            page embeds it, written piece by piece from the structs
//   page_data_tree/<battle>  the same text made the other way: the timeline as a JSON tree, the
//                            four keys added to each player, then dumped

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "korvane_agent/formats/replay_2d/clutch.h"
#include "korvane_agent/formats/replay_2d/timeline.h"
#include "korvane_agent/formats/replay_parser.h"
#include "korvane_agent/services/replay_page.h"

namespace fs = std::filesystem;
namespace r2 = korvane_agent::replay_2d;
namespace page = korvane_agent::replay_page;
using core::Json;

namespace {

// Resolves name inside the KORVANE_BENCH_FIXTURES folder. It throws rather than skipping, so an
// unset variable or a missing simulated battle surfaces as an exception from whichever benchmark
// first asks for that battle.
fs::path fixture(const std::string& name) {
    const char* dir = std::getenv("KORVANE_BENCH_FIXTURES");
    if (dir == nullptr || *dir == '\0') {
        throw std::runtime_error("KORVANE_BENCH_FIXTURES is not set (a folder written by forge.py fixtures)");
    }
    fs::path file = fs::path(dir) / name;
    if (!fs::is_regular_file(file)) {
        throw std::runtime_error("missing " + file.string() + " (bench/run.sh writes it with forge.py battle-sim)");
    }
    return file;
}

// Everything the four benchmarks of one fixture share, prepared once outside any timed loop: the
// replay's path, its parsed record, the roster and author nickname derived from it, the tank map
// and the sources the page builder reads.
struct Battle {
    fs::path replay;
    Json record;
    Json roster;
    std::string author;
    korvane_agent::tankopedia::TankMapPtr tanks;
    page::PageSources sources;
};

// Every tank of the battle is known to the reference, so every player entry is enriched in full.
const Battle& battle(const std::string& name) {
    // Keyed by fixture name and filled on first request, so each replay is parsed once per process
    // however many benchmarks use it. cache[name] inserts an empty slot before building; if
    // fixture() or parsing throws, the slot stays empty and the next call tries again.
    static std::map<std::string, std::unique_ptr<Battle>> cache;
    auto& slot = cache[name];
    if (!slot) {
        auto b = std::make_unique<Battle>();
        b->replay = fixture(name);
        b->record = korvane_agent::replay_parser::parse_replay(b->replay);
        b->roster = r2::roster_of(b->record);
        b->author = b->record["author"]["nickname"].get<std::string>();
        // A tank map with one made-up entry per tank_id among the players, all with the same type,
        // tier and nation; a player with tank_id 5 gets the name "Танк 5". Players without tank_id
        // add nothing, and a repeated id overwrites the same entry.
        auto tanks = std::make_shared<korvane_agent::tankopedia::TankMap>();
        for (const Json& player : b->record["players"]) {
            if (player.contains("tank_id")) {
                (*tanks)[player["tank_id"].get<int64_t>()] = Json{{"name", "Танк " + player["tank_id"].dump()},
                                                                  {"type", "mediumTank"},
                                                                  {"tier", 8},
                                                                  {"nation", "ussr"},
                                                                  {"isPremium", false},
                                                                  {"isCollectible", false}};
            }
        }
        // Icons are looked up under KORVANE_SOURCE_DIR, or under the working directory when that
        // is unset, so a run started elsewhere needs the variable.
        const char* source = std::getenv("KORVANE_SOURCE_DIR");
        fs::path icons = fs::path(source ? source : ".") / "resources/korvane_agent/tank_class_icons";
        b->tanks = tanks;
        // The tank source returns the one shared map on every call, so the page builder gets this
        // map and no other. The maps folder is a path in the temporary directory that nothing here
        // creates.
        b->sources = page::PageSources{[tanks]() -> korvane_agent::tankopedia::TankMapPtr { return tanks; },
                                       fs::temp_directory_path() / "korvane-bench-no-maps", icons};
        slot = std::move(b);
    }
    return *slot;
}

void BM_build_html(benchmark::State& state, const std::string& name) {
    const Battle& b = battle(name);
    size_t bytes = 0;
    for (auto _ : state) {
        page::Page built = page::build_html(b.replay, b.sources);
        // page_bytes reports the last iteration's HTML size; every iteration builds from the same
        // replay and sources.
        bytes = built.html.size();
        benchmark::DoNotOptimize(built);
    }
    state.counters["page_bytes"] = static_cast<double>(bytes);
}

void BM_build_timeline(benchmark::State& state, const std::string& name) {
    const Battle& b = battle(name);
    for (auto _ : state) {
        // The timeline is read from the replay file on every iteration. The roster, 10.0 and
        // author match the calls in the two page data benchmarks, so all three build the same
        // timeline.
        benchmark::DoNotOptimize(r2::build_timeline(b.replay, b.roster, 10.0, b.author));
    }
}

// The player entry's four keys as the page adds them, in both forms.
const char* const STAT_KEYS[][2] = {
    {"dmg", "damage_dealt"},        {"ast", "damage_assisted"},  {"blk", "damage_blocked"}, {"spot", "enemies_spotted"},
    {"kills", "enemies_destroyed"}, {"xp", "base_xp"},           {"shots", "shots"},        {"hits", "hits_dealt"},
    {"pen", "penetrations_dealt"},  {"recv", "damage_received"}, {"hpl", "hitpoints_left"},
};

// Builds the four keys the page adds to a player: tank_type, tier and tank_name from the tank map,
// and st, the player's stats under the short names of STAT_KEYS.
Json extra_keys(const Battle& b, const std::string& nickname, const Json& tank_id) {
    Json tank;
    // A tank_id that is not an integer, or not in the map, leaves tank null, and then all three
    // tank keys come out null.
    if (tank_id.is_number_integer()) {
        auto it = b.tanks->find(tank_id.get<int64_t>());
        if (it != b.tanks->end()) {
            tank = it->second;
        }
    }
    Json st = Json::object();
    const Json* row = nullptr;
    // There is no break, so with two players of the same nickname the last one wins. The scan
    // covers every player on every call, so both page data benchmarks pay a players-times-players
    // cost here alike.
    for (const Json& player : b.record["players"]) {
        if (player.value("nickname", "") == nickname) {
            row = &player;
        }
    }
    // Each stat is copied from its long field or set to null, so st always has all eleven keys. A
    // row with damage_dealt 1500 and no hits_dealt gives dmg 1500 and hits null.
    for (const auto& key : STAT_KEYS) {
        st[key[0]] = row && row->contains(key[1]) ? (*row)[key[1]] : Json();
    }
    return Json{{"tank_type", tank.is_object() ? tank["type"] : Json()},
                {"tier", tank.is_object() ? tank["tier"] : Json()},
                {"tank_name", tank.is_object() ? tank["name"] : Json()},
                {"st", std::move(st)}};
}

void BM_page_data_writer(benchmark::State& state, const std::string& name) {
    const Battle& b = battle(name);
    // The timeline is built once, outside the timed loop; each iteration only turns it into text.
    const r2::Timeline timeline = r2::build_timeline(b.replay, b.roster, 10.0, b.author);
    size_t bytes = 0;
    for (auto _ : state) {
        core::JsonWriter out(core::JsonStyle::compact_ascii);
        // write_timeline calls the lambda once per player with the writer, and the lambda appends
        // that player's extra keys through it as key and value pairs.
        r2::write_timeline(out, timeline, [&](core::JsonWriter& w, const r2::TimelinePlayer& player) {
            const Json extra = extra_keys(b, player.nickname, player.tank_id);
            for (const auto& [key, value] : extra.items()) {
                w.key(key);
                w.value(value);
            }
        });
        // The size of the last iteration's text, reported for comparison with page_data_tree on
        // the same battle.
        bytes = out.text().size();
        benchmark::DoNotOptimize(out.text());
    }
    state.counters["text_bytes"] = static_cast<double>(bytes);
}

// The timeline as a JSON tree, built from the structs the way the page's text would be if it
// went through a tree.
Json timeline_tree(const r2::Timeline& t) {
    // Entity ids become decimal strings, both as the object keys of tracks, turret and shots and
    // inside damage and tracer rows. Absent optionals become null.
    auto eid = [](uint32_t id) { return std::to_string(id); };
    auto opt = [](const std::optional<double>& v) { return v ? Json(*v) : Json(); };
    Json players = Json::array();
    for (const r2::TimelinePlayer& p : t.players) {
        players.push_back(Json{{"eid", p.eid},
                               {"nickname", p.nickname},
                               {"team", p.team},
                               {"tank_id", p.tank_id},
                               {"clan_tag", p.clan_tag},
                               {"platoon_id", p.platoon_id},
                               {"base_xp", p.base_xp},
                               {"survived", p.survived},
                               {"max_hp", p.max_hp},
                               {"wait", opt(p.wait)},
                               {"death_t", opt(p.death_t)},
                               {"is_author", p.is_author}});
    }
    Json tracks = Json::object();
    for (const r2::TankTrack& track : t.tracks) {
        Json points = Json::array();
        // Each track point is a four-element array [t, x, z, yaw], not an object.
        for (const r2::TrackPoint& q : track.points) {
            points.push_back(Json::array({q.t, q.x, q.z, q.yaw}));
        }
        tracks[eid(track.eid)] = std::move(points);
    }
    Json turret = Json::object();
    for (const r2::TankTurret& tt : t.turret) {
        Json samples = Json::array();
        for (const r2::TurretSample& s : tt.samples) {
            samples.push_back(Json::array({s.t, s.angle}));
        }
        turret[eid(tt.eid)] = std::move(samples);
    }
    Json aim = Json::array();
    for (const r2::AimPoint& a : t.aim) {
        aim.push_back(Json::array({a.t, a.x, a.z}));
    }
    Json damage = Json::array();
    for (const r2::DamageRow& d : t.damage) {
        Json row = Json::array({d.t, eid(d.attacker), eid(d.target), d.points});
        // A damage row has four elements, or six when a module is recorded: [t, attacker, target,
        // points, module, severity].
        if (d.module) {
            row.push_back(d.module->module);
            row.push_back(d.module->severity);
        }
        damage.push_back(std::move(row));
    }
    Json shots = Json::object();
    for (const r2::TankShots& s : t.shots) {
        shots[eid(s.eid)] = s.times;
    }
    Json reload = Json::array();
    for (const r2::ReloadSample& r : t.author_reload) {
        reload.push_back(Json::array({r.t, r.seconds}));
    }
    Json tracers = Json::array();
    for (const r2::Tracer& tr : t.tracers) {
        tracers.push_back(Json::array({tr.t, eid(tr.shooter), tr.x, tr.z}));
    }
    Json bounds = Json::object();
    // Without bounds the key is still present, as an empty object.
    if (t.bounds) {
        bounds = Json{{"x_min", t.bounds->x_min},
                      {"x_max", t.bounds->x_max},
                      {"z_min", t.bounds->z_min},
                      {"z_max", t.bounds->z_max}};
    }
    return Json{{"is_available", t.is_available()},
                {"duration", t.duration},
                {"match_start", t.match_start},
                {"players", std::move(players)},
                {"tracks", std::move(tracks)},
                {"turret", std::move(turret)},
                {"turret_offset", r2::TURRET_OFFSET},
                {"aim", std::move(aim)},
                {"damage", std::move(damage)},
                {"shots", std::move(shots)},
                {"author_reload", std::move(reload)},
                {"tracers", std::move(tracers)},
                {"setup",
                 Json{{"avgMmr", t.setup.avg_mmr}, {"mmType", t.setup.mm_type}, {"battleLevel", t.setup.battle_level}}},
                {"bounds", std::move(bounds)}};
}

void BM_page_data_tree(benchmark::State& state, const std::string& name) {
    const Battle& b = battle(name);
    const r2::Timeline timeline = r2::build_timeline(b.replay, b.roster, 10.0, b.author);
    size_t bytes = 0;
    for (auto _ : state) {
        // The tree is rebuilt every iteration, because the extra keys are written into it below.
        Json tree = timeline_tree(timeline);
        for (Json& player : tree["players"]) {
            // nickname and tank_id are read back from the tree, so extra_keys receives the same
            // values the writer path passes from the struct.
            const Json extra = extra_keys(b, player["nickname"].get<std::string>(), player["tank_id"]);
            for (const auto& [key, value] : extra.items()) {
                player[key] = value;
            }
        }
        // Dumped in the same compact_ascii style the writer benchmark uses, so text_bytes can be
        // compared between the two.
        std::string text = core::dump(tree, core::JsonStyle::compact_ascii);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["text_bytes"] = static_cast<double>(bytes);
}

}  // namespace

// Registers the four benchmarks for one fixture, each named by its function and battle_name and
// given the fixture's file name. The last line carries no semicolon, so each use supplies it.
#define KORVANE_PAGE_BENCH(battle_name, file)                                                              \
    BENCHMARK_CAPTURE(BM_build_html, battle_name, std::string(file))->Unit(benchmark::kMillisecond);       \
    BENCHMARK_CAPTURE(BM_build_timeline, battle_name, std::string(file))->Unit(benchmark::kMillisecond);   \
    BENCHMARK_CAPTURE(BM_page_data_writer, battle_name, std::string(file))->Unit(benchmark::kMillisecond); \
    BENCHMARK_CAPTURE(BM_page_data_tree, battle_name, std::string(file))->Unit(benchmark::kMillisecond)

// Each fixture is parsed once, by whichever of its four benchmarks runs first.
KORVANE_PAGE_BENCH(sim_240s, "page_240s.wotbreplay");
KORVANE_PAGE_BENCH(sim_500s_5mb, "telemetry_5mb.wotbreplay");
KORVANE_PAGE_BENCH(sim_900s, "page_900s.wotbreplay");
