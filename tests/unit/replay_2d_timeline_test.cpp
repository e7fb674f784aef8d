// The battle timeline and the clutch count. The simulated battles of the fixture generator are
// the main oracle: their truth files say where every tank was, who shot whom and when each tank
// died, independently of the bytes the decoder reads. Small hand-made streams cover the rules a
// simulated battle never meets (sampling corners, corrupt samples, name choice, death rules).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "core/fs.h"
#include "core/text.h"
#include "korvane_agent/formats/replay_2d/clutch.h"
#include "korvane_agent/formats/replay_2d/packets.h"
#include "korvane_agent/formats/replay_2d/timeline.h"
#include "korvane_agent/formats/replay_parser.h"
#include "support/forge.h"
#include "support/zip_writer.h"

namespace r2 = korvane_agent::replay_2d;
namespace fs = std::filesystem;
using core::Json;
using test_support::TempDir;

namespace {

// ---- hand-made streams ----

std::string le32(uint32_t v) {
    // Writes v little-endian, lowest byte first: 258 (0x0102) becomes the bytes 02 01 00 00. Every
    // multi-byte field of the hand-made streams goes through this or le16.
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    return out;
}
// Two bytes, low byte first; 0xFFFF gives FF FF, the largest turret value rich_battle writes.
std::string le16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string f32(float v) {
    // The float's bit pattern is copied out with memcpy and written as a 32-bit word, so NaN and
    // infinity reach the stream bit for bit, which the corrupt-sample cases depend on.
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return le32(bits);
}
std::string pad(std::string s, size_t size) {
    // Only ever grows the string with zero bytes: pad("abcd", 2) stays "abcd", so a payload longer
    // than the target keeps its full length.
    s.resize(std::max(s.size(), size), '\0');
    return s;
}

// Written into time, coordinate and yaw fields to make samples the timeline has to skip.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// A packet stream written packet by packet, in the layouts the client uses.
struct Stream {
    // Packets only; member() puts the header in front of them.
    std::string bytes;

    Stream& add(uint32_t type, float t, const std::string& payload) {
        // Each packet is a 4-byte payload length, the 4-byte type, the float time, then the
        // payload; returning *this lets the builders chain.
        bytes += le32(static_cast<uint32_t>(payload.size())) + le32(type) + f32(t) + payload;
        return *this;
    }
    Stream& spawn(float t, uint32_t eid, const std::vector<std::string>& names) {
        // Creation payload: the entity id, 20 zero bytes, then each candidate name as a one-byte
        // length, its bytes and two zero bytes, so {"CLN", "Real_Name"} gives 3 "CLN" 0 0 9
        // "Real_Name" 0 0.
        std::string p = le32(eid) + std::string(20, '\0');
        for (const std::string& n : names) {
            p += static_cast<char>(n.size()) + n + std::string(2, '\0');
        }
        // Full creations are padded to 120 bytes; WithoutPlayerTanks writes one of 100 bytes,
        // which the timeline treats as a base and binds to no player.
        return add(r2::_T_SPAWN, t, pad(p, 120));
    }
    Stream& pos(float t, uint32_t eid, float x, float z, float yaw = 0.5f) {
        // Position payload: entity id, two zero words, then x, a fixed height of 10 and z as
        // floats; the yaw float follows at byte 36, and the whole is padded to _POS_SIZE.
        std::string p = le32(eid) + le32(0) + le32(0) + f32(x) + f32(10) + f32(z);
        p = pad(p, 36) + f32(yaw);
        return add(r2::_T_POS, t, pad(p, r2::_POS_SIZE));
    }
    Stream& aim(float t, float x, float z) {
        // Aim carries no entity id: x in the first four bytes, z at byte 16, 24 bytes in all.
        return add(r2::_T_AIM, t, f32(x) + std::string(12, '\0') + f32(z) + std::string(8, '\0'));
    }
    Stream& turret(float t, uint32_t eid, uint16_t value) {
        // Turret payload: entity id, the _TURRET_A word, three zero bytes, then the 16-bit value
        // at bytes 11 and 12.
        return add(r2::_T_TURRET, t, le32(eid) + le32(r2::_TURRET_A) + std::string(3, '\0') + le16(value));
    }
    Stream& event(float t, uint32_t code, const std::string& body) {
        // Every event shares one envelope: a zero word, the event code, the body length, then the
        // body that the helpers below build.
        return add(r2::_T_EVENT, t, le32(0) + le32(code) + le32(static_cast<uint32_t>(body.size())) + body);
    }
    Stream& damage(float t, uint32_t attacker, uint32_t target, uint16_t points) {
        // Damage body: attacker, target, ten zero bytes, then the 16-bit points, so 65535 is the
        // most one hit can carry.
        return event(t, r2::_EVT_DAMAGE, le32(attacker) + le32(target) + std::string(10, '\0') + le16(points));
    }
    Stream& crit(float t, uint32_t target, uint8_t module, uint8_t severity) {
        // Crit body: target, a zero word, then three single bytes, the first always 1, then module
        // and severity.
        return event(t, r2::_EVT_CRIT,
                     le32(target) + le32(0) + std::string{1, static_cast<char>(module), static_cast<char>(severity)});
    }
    Stream& shot(float t, uint32_t shooter, std::optional<uint32_t> projectile) {
        // Without a projectile id the body is only the shooter's four bytes; such a shot gets an
        // entry in shots but no tracer.
        return event(t, r2::_EVT_SHOT, le32(shooter) + (projectile ? le32(*projectile) : ""));
    }
    Stream& impact(float t, uint32_t projectile, float x, float z) {
        // Impact body: projectile id, then x, a zero height and z; tracers take their x and z from
        // here.
        return event(t, r2::_EVT_PROJECTILE, le32(projectile) + f32(x) + f32(0) + f32(z));
    }
    Stream& gun(float t, uint32_t eid, float reload) {
        // Gun-state body: entity id, one zero byte, then the reload float that author_reload
        // reports.
        return event(t, r2::_EVT_GUN, le32(eid) + std::string(1, '\0') + f32(reload));
    }
    // A member is the magic word, a zero word, the length 4 and four bytes of metadata, then the
    // packets.
    std::string member() const { return le32(r2::_MAGIC) + le32(0) + le32(4) + "meta" + bytes; }
};

// The pickles CPython writes for `expressions` (protocol 2), from one interpreter run.
std::vector<std::string> python_pickles(const std::vector<std::string>& expressions) {
    // One interpreter run serves all expressions: each is passed as its own argument, evaluated
    // with eval and printed as the hex of its protocol-2 pickle on its own line.
    std::string program = "import pickle, sys\nfor e in sys.argv[1:]: print(pickle.dumps(eval(e), 2).hex())";
    std::string command = "python3 -c " + test_support::shell_quote(program);
    for (const std::string& e : expressions) {
        command += " " + test_support::shell_quote(e);
    }
    auto result = test_support::run_shell(command);
    EXPECT_EQ(result.status, 0) << result.err;
    // out starts with one empty string that the first line fills; every newline opens the next
    // one.
    std::vector<std::string> out(1);
    // Stopping at i + 1 < size skips the final newline, so no empty entry opens after the last
    // line, and each substr reads a whole hex pair.
    for (size_t i = 0; i + 1 < result.out.size();) {
        if (result.out[i] == '\n') {
            out.emplace_back();
            ++i;
            continue;
        }
        // Two hex digits make one byte: "80" gives 0x80.
        out.back().push_back(static_cast<char>(std::stoi(result.out.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    // Trims or pads to one pickle per expression, so a failed run still yields the count callers
    // index into, as empty strings, after the EXPECT above has reported it.
    out.resize(expressions.size());
    return out;
}

std::string python_pickle(const std::string& expression) { return python_pickles({expression})[0]; }

// The timeline as its JSON text reads back.
Json as_json(const r2::Timeline& tl) { return Json::parse(r2::timeline_json(tl, core::JsonStyle::spaced)); }

Json timeline(const Stream& s, const Json& roster = nullptr, double fps = 10.0,
              std::optional<std::string> author = std::nullopt) {
    // Defaults cover the common case: no roster, ten samples a second, no author.
    return as_json(r2::build_timeline_member(s.member(), roster, fps, author));
}

using test_support::write_zip;

std::vector<double> times_of(const Json& samples) {
    std::vector<double> out;
    for (const Json& s : samples) {
        // The first element of every sample row is its time.
        out.push_back(s[0].get<double>());
    }
    return out;
}

// Returns a pointer into tl's players array, so tl must outlive it; null when no player has that
// eid.
const Json* player(const Json& tl, int64_t eid) {
    for (const Json& p : tl["players"]) {
        if (p["eid"] == eid) {
            return &p;
        }
    }
    return nullptr;
}

// Half to even, as the timeline rounds: r(42.25, 1) is 42.2 and r(13.25, 1) is 13.2.
double r(double v, int decimals) { return core::round_half_even(v, decimals); }

// ---- the simulated battles ----

// Samples kept at the timeline's step, on the float32 times the stream holds.
std::vector<Json> sampled(const Json& samples, double step = 0.1) {
    // Reproduces the keep rule the timeline must apply: keep the first sample, then drop any
    // sample earlier than the last kept one or less than step after it; only a kept sample moves
    // the reference. Times 1.0, 1.05, 1.1 give 1.0 and 1.1.
    std::vector<Json> out;
    std::optional<double> last;
    for (const Json& s : samples) {
        double t = s[0].get<double>();
        // The comparison runs on the float32 values widened to double, as the stream stored them,
        // so 1.1f minus 1.0f is just over 0.1 and that sample is kept.
        if (last && (t < *last || t - *last < step)) {
            continue;
        }
        out.push_back(s);
        last = t;
    }
    return out;
}

void compare_with_truth(const Json& tl, const Json& truth) {
    // expected holds the values the generator derived (duration, match start, death times, damage
    // rows, clutch count); the rest of truth is raw simulation, rebuilt below into the timeline's
    // shape.
    const Json& expected = truth["expected"];
    ASSERT_TRUE(tl["is_available"].get<bool>());
    EXPECT_EQ(tl["duration"], expected["duration"]);
    EXPECT_EQ(tl["match_start"], expected["match_start"]);
    // A constant present in every timeline, the simulated ones and the hand-made ones alike.
    EXPECT_EQ(tl["turret_offset"], 3.1416);

    // Players, in the order their creation packets came.
    std::vector<int64_t> order;
    for (const Json& p : tl["players"]) {
        order.push_back(p["eid"].get<int64_t>());
    }
    // Player order must equal the order the creation packets arrived in, not eid order.
    EXPECT_EQ(Json(order), truth["creation_order"]);
    const int64_t author_eid = truth["author"]["eid"].get<int64_t>();
    for (const Json& e : truth["entities"]) {
        SCOPED_TRACE(e["nickname"].get<std::string>());
        const Json* p = player(tl, e["eid"].get<int64_t>());
        ASSERT_NE(p, nullptr);
        // The stream's spelling of the name is compared, while the trace label uses the roster
        // nickname.
        EXPECT_EQ((*p)["nickname"], e["stream_nickname"]);
        EXPECT_EQ((*p)["team"], e["team"]);
        EXPECT_EQ((*p)["tank_id"], e["tank_id"]);
        EXPECT_EQ((*p)["platoon_id"], e["platoon_id"] == 0 ? Json(nullptr) : e["platoon_id"]);  // 0: no platoon
        EXPECT_EQ((*p)["survived"], e["survived"]);
        EXPECT_EQ((*p)["max_hp"], e["max_hp"]);
        // Waiting time rounds to one decimal and a result of 0 becomes null: 0.04 gives 0.0 and so
        // null, 12.34 gives 12.3.
        double wait = r(e["wait"].get<double>(), 1);
        EXPECT_EQ((*p)["wait"], wait == 0 ? Json(nullptr) : Json(wait));
        // expected.death_t is keyed by the eid as text.
        EXPECT_EQ((*p)["death_t"], expected["death_t"][std::to_string(e["eid"].get<int64_t>())]);
        // Only the entity the truth names as author may be marked.
        EXPECT_EQ((*p)["is_author"], e["eid"] == author_eid);
    }

    // Tracks: the simulated samples at the 0.1 s step, keys in order of first sample.
    std::vector<std::pair<double, std::string>> first;
    // Bounds cover the rounded, kept track points only; turret, aim and tracer coordinates never
    // widen them.
    double x_min = 1e9, x_max = -1e9, z_min = 1e9, z_max = -1e9;
    for (const auto& [eid, samples] : truth["samples"].items()) {
        Json want = Json::array();
        for (const Json& s : sampled(samples)) {
            // Track rows: time to 2 decimals, x and z to 1, yaw to 3.
            want.push_back({r(s[0].get<double>(), 2), r(s[1].get<double>(), 1), r(s[2].get<double>(), 1),
                            r(s[3].get<double>(), 3)});
            x_min = std::min(x_min, want.back()[1].get<double>());
            x_max = std::max(x_max, want.back()[1].get<double>());
            z_min = std::min(z_min, want.back()[2].get<double>());
            z_max = std::max(z_max, want.back()[2].get<double>());
        }
        EXPECT_EQ(tl["tracks"][eid], want) << eid;
        // The raw first sample, which sampled always keeps, orders the keys; equal first times
        // fall back to eid text order in the sort.
        first.push_back({samples[0][0].get<double>(), eid});
    }
    std::sort(first.begin(), first.end());
    std::vector<std::string> keys;
    for (const auto& [eid, samples] : tl["tracks"].items()) {
        keys.push_back(eid);
    }
    // Sizes first, so the index walk below cannot run past either list.
    ASSERT_EQ(keys.size(), first.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(keys[i], first[i].second);
    }
    EXPECT_EQ(tl["bounds"], (Json{{"x_min", x_min}, {"x_max", x_max}, {"z_min", z_min}, {"z_max", z_max}}));

    for (const auto& [eid, samples] : truth["turret"].items()) {
        Json want = Json::array();
        for (const Json& s : sampled(samples)) {
            // Turret rows hold the time and the value to 3 decimals.
            want.push_back({r(s[0].get<double>(), 2), r(s[1].get<double>(), 3)});
        }
        EXPECT_EQ(tl["turret"][eid], want) << eid;
    }
    Json aim = Json::array();
    // Aim is one list, not keyed by entity.
    for (const Json& s : sampled(truth["aim"])) {
        aim.push_back({r(s[0].get<double>(), 2), r(s[1].get<double>(), 1), r(s[2].get<double>(), 1)});
    }
    EXPECT_EQ(tl["aim"], aim);

    // Damage rows, deduplicated and with the recording player's module hits joined.
    std::map<std::pair<double, int64_t>, std::pair<int, int>> crits;
    for (const Json& c : truth["crits"]) {
        crits[{r(c["t"].get<double>(), 2), c["target"].get<int64_t>()}] = {c["module"].get<int>(), c["severity"].get<int>()};
    }
    Json rows = Json::array();
    for (const Json& d : expected["damage_rows"]) {
        // Attacker and target become strings, as track keys are; points stay a number.
        Json row = {d[0], std::to_string(d[1].get<int64_t>()), std::to_string(d[2].get<int64_t>()), d[3]};
        // A module hit joins a row only when rounded time and target both match; it then adds
        // module and severity as fifth and sixth values.
        if (auto c = crits.find({d[0].get<double>(), d[2].get<int64_t>()}); c != crits.end()) {
            row.push_back(c->second.first);
            row.push_back(c->second.second);
        }
        rows.push_back(row);
    }
    EXPECT_EQ(tl["damage"], rows);
    // Guards that the fixtures contain module hits at all, so the join is exercised.
    EXPECT_FALSE(crits.empty());

    // Shots per shooter (order of first shot) and one tracer per shot, every shot having landed.
    Json shots = Json::object();
    Json tracers = Json::array();
    // Every truth shot has an impact, so each becomes one tracer, listed in truth order, with
    // impacts rounded to one decimal.
    for (const Json& s : truth["shots"]) {
        std::string shooter = std::to_string(s["shooter"].get<int64_t>());
        double t = r(s["t"].get<double>(), 2);
        shots[shooter].push_back(t);
        tracers.push_back({t, shooter, r(s["impact"][0].get<double>(), 1), r(s["impact"][1].get<double>(), 1)});
    }
    for (auto& [shooter, times] : shots.items()) {
        // Shot times per shooter come out ascending, whatever order the truth lists them in.
        std::sort(times.begin(), times.end());
    }
    EXPECT_EQ(tl["shots"], shots);
    EXPECT_EQ(tl["tracers"], tracers);

    Json reload = Json::array();
    for (const Json& g : truth["gun_states"]) {
        double value = g[2].get<double>();
        // Only gun states with code 0 or 3 and a value strictly between 1 and 60 are reloads; 60.0
        // itself is left out, as the hand-made gun case also shows.
        if ((g[1] == 0 || g[1] == 3) && value > 1.0 && value < 60.0) {
            reload.push_back({r(g[0].get<double>(), 2), r(value, 2)});
        }
    }
    // Guards that there is something to compare.
    EXPECT_FALSE(reload.empty());
    EXPECT_EQ(tl["author_reload"], reload);

    // setup carries just these three entries of the setup data, whatever else it holds.
    EXPECT_EQ(tl["setup"], (Json{{"avgMmr", truth["setup"]["avgMmr"]},
                                 {"mmType", truth["setup"]["mmType"]},
                                 {"battleLevel", truth["setup"]["battleLevel"]}}));
}

Json truth_of(const std::string& name) {
    // Truth files sit beside the replays as <name>.truth.json.
    return Json::parse(core::read_file(test_support::fixtures() / (name + ".truth.json")));
}

}  // namespace

TEST(TimelineSimulated, EveryReadableBattleMatchesItsTruth) {
    for (const char* name : {"sim_clutch", "sim_plain", "sim_truncated"}) {
        SCOPED_TRACE(name);
        fs::path replay = test_support::fixtures() / (std::string(name) + ".wotbreplay");
        Json record = korvane_agent::replay_parser::parse_replay(replay);
        Json tl =
            as_json(r2::build_timeline(replay, r2::roster_of(record), 10.0, record["author"]["nickname"].get<std::string>()));
        // The top-level keys must appear in exactly this order; the loop checks order, and the
        // count check after it catches keys missing at the end.
        const char* keys[] = {"is_available", "duration", "match_start", "players", "tracks", "turret", "turret_offset",
                              "aim", "damage", "shots", "author_reload", "tracers", "setup", "bounds"};
        size_t k = 0;
        for (const auto& [key, value] : tl.items()) {
            // Stops before an extra key would index past the array.
            ASSERT_LT(k, std::size(keys));
            EXPECT_EQ(key, keys[k++]);
        }
        EXPECT_EQ(k, std::size(keys));
        compare_with_truth(tl, truth_of(name));
    }
}

TEST(TimelineSimulated, UnreadableContainersGiveOnlyUnavailable) {
    TempDir dir;
    // Starts with the two zip signature bytes but is no archive.
    core::write_file_atomic(dir / "not_a_zip.wotbreplay", "PK nothing");
    // Four ways to fail: an archive without the stream member, a member with the wrong magic, a
    // file that is not an archive, and no file at all.
    for (fs::path file : {test_support::fixtures() / "sim_no_member.wotbreplay",
                          test_support::fixtures() / "sim_bad_magic.wotbreplay", dir / "not_a_zip.wotbreplay",
                          dir / "missing.wotbreplay"}) {
        r2::Timeline tl = r2::build_timeline(file);
        EXPECT_FALSE(tl.stream_read) << file;
        for (core::JsonStyle style : {core::JsonStyle::indented, core::JsonStyle::spaced}) {
            // Nothing but is_available false is written, in every style, unlike a readable stream
            // without player tanks, which still writes the full key set.
            EXPECT_EQ(r2::timeline_json(tl, style), core::dump(Json{{"is_available", false}}, style)) << file;
        }
        // The players-only reader reports the same failures as no value.
        EXPECT_FALSE(r2::timeline_players(file).has_value()) << file;
    }
}

TEST(ClutchSimulated, CountsWhatTheSimulatorPlanned) {
    // The unreadable fixtures are included too; each truth file names its own expected result.
    for (const char* name : {"sim_clutch", "sim_plain", "sim_truncated", "sim_no_member", "sim_bad_magic"}) {
        SCOPED_TRACE(name);
        fs::path replay = test_support::fixtures() / (std::string(name) + ".wotbreplay");
        Json record = korvane_agent::replay_parser::parse_replay(replay);
        const Json truth = truth_of(name);
        const Json& want = truth["expected"]["clutch_1vn"];
        std::optional<int64_t> got = r2::clutch_1vn(replay, record);
        // An absent count is compared as JSON null.
        EXPECT_EQ(got ? Json(*got) : Json(nullptr), want);
    }
    // Pins the clutch fixture to 3 directly, independent of its truth file.
    EXPECT_EQ(r2::clutch_1vn(test_support::fixtures() / "sim_clutch.wotbreplay",
                             korvane_agent::replay_parser::parse_replay(test_support::fixtures() / "sim_clutch.wotbreplay")),
              3);
}

// ---- the cheap check on the record ----

TEST(Clutch, CheapCheckRulesOutMostBattles) {
    // Builds the three parts the cheap check reads: the author, the battle's winner_team and the
    // player list.
    auto record = [](Json author, Json winner, Json players) {
        return Json{{"author", author}, {"battle", {{"winner_team", winner}}}, {"players", players}};
    };
    auto p = [](int64_t id, Json team, Json survived) {
        return Json{{"account_id", id}, {"team", team}, {"survived", survived}, {"nickname", "p" + std::to_string(id)}};
    };
    // The author is account 1 and alive; its team is found only through the player list.
    Json me = {{"account_id", 1}, {"survived", true}, {"nickname", "p1"}};
    // The one shape that passes: the author alive on winning team 1 with both teammates dead.
    Json clutch_players = {p(1, 1, true), p(2, 1, false), p(3, 1, false), p(4, 2, true)};
    // Each case changes one thing from that shape; a survived of 1 instead of false, a null
    // winner, a missing winner key or a null team each rule the battle out.
    struct Case {
        const char* what;
        Json record;
        bool could;
    } cases[] = {
        {"author alone on a winning side", record(me, 1, clutch_players), true},
        {"one teammate survived", record(me, 1, {p(1, 1, true), p(2, 1, true), p(3, 1, false)}), false},
        {"draw", record(me, nullptr, clutch_players), false},
        {"no winner key", Json{{"author", me}, {"battle", Json::object()}, {"players", clutch_players}}, false},
        {"defeat", record(me, 2, clutch_players), false},
        {"author dead", record({{"account_id", 1}, {"survived", false}}, 1, clutch_players), false},
        {"author without account", record({{"survived", true}}, 1, clutch_players), false},
        {"author not among players", record(me, 1, {p(2, 1, false), p(4, 2, true)}), false},
        {"author's team null", record(me, 1, {p(1, nullptr, true), p(2, 1, false)}), false},
        {"no teammates", record(me, 1, {p(1, 1, true), p(4, 2, true)}), false},
        {"teammate survived as 1", record(me, 1, {p(1, 1, true), p(2, 1, 1)}), false},
        {"empty record", Json::object(), false},
    };
    for (const Case& c : cases) {
        // The cheap check reads only the record, never the replay.
        EXPECT_EQ(r2::_could_be_clutch(c.record), c.could) << c.what;
    }
    // A battle that fails the check gives nothing even for a replay that holds a clutch.
    Json sim = korvane_agent::replay_parser::parse_replay(test_support::fixtures() / "sim_clutch.wotbreplay");
    // A null winner_team fails the cheap check, so clutch_1vn gives no count though the stream
    // holds a clutch of 3.
    sim["battle"]["winner_team"] = nullptr;
    EXPECT_FALSE(r2::clutch_1vn(test_support::fixtures() / "sim_clutch.wotbreplay", sim));
}

TEST(Clutch, RosterKeysPlayersByNicknameLaterWins) {
    // Entries with an empty or missing nickname are dropped; the second "A" replaces the first,
    // and each value is the whole player object.
    Json record = {{"players",
                    {{{"nickname", "A"}, {"team", 1}}, {{"nickname", ""}, {"team", 1}}, {{"team", 2}},
                     {{"nickname", "A"}, {"team", 2}}, {{"nickname", "B"}, {"team", 1}}}}};
    EXPECT_EQ(r2::roster_of(record),
              (Json{{"A", {{"nickname", "A"}, {"team", 2}}}, {"B", {{"nickname", "B"}, {"team", 1}}}}));
}

// ---- clutch counts on hand-made battles ----

namespace {

// Author 1 and teammates 2, 3 on team 1; enemies 11..15 on team 2. `deaths` (entity -> time)
// come as the last damage each receives; the record marks the same tanks destroyed.
struct ClutchBattle {
    // Each listed tank gets one 100-point hit at its time; the record marks exactly these as not
    // survived.
    std::map<uint32_t, float> deaths;
    // Hidden tanks still appear in the record, only not in the stream.
    std::set<uint32_t> hidden = {};  // never appear in the stream
    // Pickled setup bytes; when empty, no setup packet is written.
    std::string setup = {};

    std::optional<int64_t> count(const TempDir& dir) const {
        Stream s;
        if (!setup.empty()) {
            // Setup goes at time 0, before every tank.
            s.add(r2::_T_SETUP, 0, setup);
        }
        std::vector<uint32_t> all = {1, 2, 3, 11, 12, 13, 14, 15};
        for (uint32_t id : all) {
            if (!hidden.count(id)) {
                // Each visible tank is created at 0.1 s under one name and placed once at 1 s, at
                // x equal to its id, which binds it.
                s.spawn(0.1f, id, {"tank" + std::to_string(id)}).pos(1, id, float(id), 0);
            }
        }
        for (const auto& [id, t] : deaths) {
            // Teammates (ids below 10) are hit by enemy 11, enemies by the author, tank 1.
            s.damage(t, id < 10 ? 11 : 1, id, 100);
        }
        Json players = Json::array();
        for (uint32_t id : all) {
            // All eight players are listed, hidden ones included, so the record alone cannot tell
            // which tanks the stream shows.
            players.push_back({{"account_id", id}, {"nickname", "tank" + std::to_string(id)}, {"team", id < 10 ? 1 : 2},
                               {"survived", !deaths.count(id)}});
        }
        // The author alive on winning team 1 passes the cheap check whenever both teammates are in
        // deaths.
        Json record = {{"author", {{"account_id", 1}, {"survived", true}, {"nickname", "tank1"}}},
                       {"battle", {{"winner_team", 1}}},
                       {"players", players}};
        // Every case writes the same file name in dir, replacing the one before.
        fs::path file = dir / "c.wotbreplay";
        write_zip(file, {{"data.wotreplay", s.member()}});
        return r2::clutch_1vn(file, record);
    }
};

}  // namespace

TEST(Clutch, CountsEnemiesAliveWhenTheLastTeammateFell) {
    // The last two cases give no count: with both teammates hidden no last teammate's death is
    // read, and a non-integer waiting-time key fails the timeline, which clutch_1vn reports as no
    // value.
    TempDir dir;
    struct Case {
        const char* what;
        ClutchBattle battle;
        std::optional<int64_t> want;
    } cases[] = {
        {"two enemies died before, three alive", {{{2, 30}, {3, 50}, {11, 20}, {12, 40}, {13, 60}, {14, 70}, {15, 80}}}, 3},
        {"every enemy died before", {{{2, 30}, {3, 90}, {11, 20}, {12, 40}, {13, 60}, {14, 70}, {15, 80}}}, 0},
        {"an enemy dying at that very moment is not counted", {{{2, 30}, {3, 50}, {11, 50}, {12, 55}, {13, 60}, {14, 70}, {15, 80}}}, 4},
        {"enemies never seen are not counted", {{{2, 30}, {3, 50}, {11, 60}, {12, 60}, {13, 60}, {14, 70}, {15, 80}}, {14, 15}}, 3},
        {"no teammate in the stream", {{{2, 30}, {3, 50}, {11, 60}, {12, 60}, {13, 60}, {14, 70}, {15, 80}}, {2, 3}}, std::nullopt},
        {"a bad waiting-time key fails the timeline",
         {{{2, 30}, {3, 50}, {11, 20}, {12, 40}, {13, 60}, {14, 70}, {15, 80}}, {}, python_pickle("{'playerWaitTimes': {'x1': 3.0}}")},
         std::nullopt},
    };
    // Case one: teammates fall at 30 and 50, so the count is taken at 50; enemies 11 (20 s) and 12
    // (40 s) are dead by then, leaving 13, 14 and 15. In case three enemy 11 dies exactly at 50
    // and is not counted, leaving 12 to 15; in case four, 14 and 15 never appear, so only 11 to 13
    // count.
    for (const Case& c : cases) {
        EXPECT_EQ(c.battle.count(dir), c.want) << c.what;
    }
}

// ---- hand-made timelines ----

TEST(Timeline, WithoutPlayerTanksEverythingIsEmptyButTheDuration) {
    Stream s;
    // Tank 7 has a full creation packet but never moves; 8 is a base, so its movement binds
    // nothing; 9 moves without any creation packet.
    s.spawn(0.1f, 7, {"Smallish"}).add(r2::_T_SPAWN, 0.2f, pad(le32(8) + "\x05Named", 100));  // 100 bytes: a base
    // Type-22 packets add only a time; the one at 150000 s is left out of the duration, so 42.25
    // sets it and rounds half to even to 42.2.
    s.pos(1, 8, 0, 0).pos(2, 9, 1, 1).add(22, 150000, "x").add(22, 42.25f, "");
    Json tl = timeline(s);
    // With no bound tank is_available is false, yet unlike an unreadable file every key is still
    // written, empty.
    EXPECT_EQ(tl, (Json{{"is_available", false},
                        {"duration", 42.2},  // 42.25 rounds to even; the 150000 s packet does not count
                        {"match_start", 0.0},
                        {"players", Json::array()},
                        {"tracks", Json::object()},
                        {"turret", Json::object()},
                        {"turret_offset", 3.1416},
                        {"aim", Json::array()},
                        {"damage", Json::array()},
                        {"shots", Json::object()},
                        {"author_reload", Json::array()},
                        {"tracers", Json::array()},
                        {"setup", {{"avgMmr", nullptr}, {"mmType", nullptr}, {"battleLevel", nullptr}}},
                        {"bounds", Json::object()}}));
}

TEST(Timeline, SamplingStepAppliesAlikeToPositionsTurretAndAim) {
    struct Case {
        const char* what;
        double fps;
        std::vector<float> times;
        std::vector<double> kept;
    } cases[] = {
        {"0.05 s later dropped, 0.1 s after the first kept", 10, {1.0f, 1.05f, 1.1f}, {1.0, 1.1}},
        {"an earlier time is dropped", 10, {2.0f, 1.5f, 2.2f}, {2.0, 2.2}},
        {"an earlier time does not move the reference", 10, {2.0f, 1.0f, 2.06f, 2.2f}, {2.0, 2.2}},
        {"fps 0 keeps all but earlier times", 0, {1.0f, 1.0f, 1.01f, 0.5f, 1.02f}, {1.0, 1.0, 1.01, 1.02}},
        {"negative fps is fps 0", -5, {1.0f, 1.001f}, {1.0, 1.0}},
        {"fps 2 keeps half-second steps", 2, {1.0f, 1.3f, 1.5f, 1.9f, 2.0f}, {1.0, 1.5, 2.0}},
    };
    // The step is 1/fps: at fps 2 the times 1.0, 1.3, 1.5, 1.9, 2.0 keep 1.0, 1.5 and 2.0; at fps
    // 0 or below every time is kept except one earlier than the last kept, so the repeated 1.0
    // stays and 0.5 goes.
    for (const Case& c : cases) {
        Stream s;
        // Created at time 0 with a single name, so tank 5 is bound by its first position.
        s.spawn(0, 5, {"Tanker"});
        for (float t : c.times) {
            // Each time writes a position, a turret sample and an aim sample, so the three lists
            // must apply the same rule and come out equal.
            s.pos(t, 5, 10, 10).turret(t, 5, 0).aim(t, 3, 4);
        }
        Json tl = timeline(s, nullptr, c.fps);
        EXPECT_EQ(times_of(tl["tracks"]["5"]), c.kept) << c.what;
        EXPECT_EQ(times_of(tl["turret"]["5"]), c.kept) << c.what;
        EXPECT_EQ(times_of(tl["aim"]), c.kept) << c.what;
    }
}

TEST(Timeline, CorruptSamplesAreSkippedAndEndNothing) {
    Stream s;
    s.spawn(0, 5, {"Tanker"});
    // Each corrupt sample sits between good ones; none may stop the good ones after it.
    s.pos(1.0f, 5, 1, 1).pos(150000, 5, 2, 2).pos(1.2f, 5, 3, 3).pos(NaN, 5, 4, 4).pos(1.4f, 5, NaN, 5)
        .pos(1.6f, 5, 6, 6, INF).pos(INF, 5, 7, 7).pos(1.8f, 5, 8, 8);
    // Aim keeps 1.0 and 1.6: a time of 1e30, a NaN x and an infinite z each void their sample.
    s.aim(1.0f, 1, 1).aim(1e30f, 2, 2).aim(1.2f, NaN, 3).aim(1.4f, 4, INF).aim(1.6f, 5, 5);
    s.turret(1.0f, 5, 0).turret(100000, 5, 1).turret(NaN, 5, 2).turret(1.2f, 5, 3);
    // The shot at NaN time is dropped, so the impact for projectile 77, itself with a NaN x, joins
    // nothing; projectile 78 makes the only tracer.
    s.shot(NaN, 5, 77).impact(2.0f, 77, NaN, 1).shot(2.5f, 5, 78).impact(2.6f, 78, 1, 2);
    Json tl = timeline(s);
    // 1.4 goes for its NaN x and 1.6 for its infinite yaw; the out-of-range and NaN times go too,
    // and none of them becomes the reference for the step.
    EXPECT_EQ(times_of(tl["tracks"]["5"]), (std::vector<double>{1.0, 1.2, 1.8}));
    EXPECT_EQ(times_of(tl["aim"]), (std::vector<double>{1.0, 1.6}));
    EXPECT_EQ(times_of(tl["turret"]["5"]), (std::vector<double>{1.0, 1.2}));
    EXPECT_EQ(tl["tracers"], (Json{{2.5, "5", 1.0, 2.0}}));
    // Duration is the last valid packet time, the impact at 2.6; the 150000 s and infinite times
    // do not stretch it.
    EXPECT_EQ(tl["duration"], 2.6);
    for (const char* key : {"tracks", "aim", "turret", "tracers", "shots"}) {
        // No corrupt value may leak into the text as null, checked in the compact ASCII style.
        EXPECT_EQ(core::dump(tl[key], core::JsonStyle::compact_ascii).find("null"), std::string::npos) << key;
    }
}

TEST(Timeline, DamageRowsDeduplicatedAndJoinedWithModuleHits) {
    Stream s;
    // Both tanks are created at 0 and placed at 1, so both are bound; tank 9 never is.
    s.spawn(0, 1, {"Alpha"}).spawn(0, 2, {"Bravo"}).pos(1, 1, 0, 0).pos(1, 2, 50, 0);
    s.damage(10.001f, 1, 2, 300).damage(10.004f, 1, 2, 300)     // the same hit twice: one row
        .damage(12.0f, 1, 2, 300)                               // an equal hit later: its own row
        .damage(13.0f, 1, 2, 0)                                 // no damage: no row
        .damage(14.0f, 1, 2, 250).crit(14.001f, 2, 35, 2)       // module hit on the same rounded time
        .damage(15.0f, 1, 2, 120).crit(15.02f, 2, 31, 1)        // different rounded time: not joined
        .crit(16.0f, 2, 34, 1).crit(16.0f, 2, 33, 2).damage(16.0f, 1, 2, 90)  // the later hit replaces
        .damage(17.0f, 9, 2, 80);                               // unbound attacker: no row
    Json tl = timeline(s);
    // 10.001 and 10.004 both round to 10.0 with equal attacker, target and points, so they make
    // one row; at 16 the crit written second, module 33, is the one joined.
    EXPECT_EQ(tl["damage"], (Json{{10.0, "1", "2", 300},
                                  {12.0, "1", "2", 300},
                                  {14.0, "1", "2", 250, 35, 2},
                                  {15.0, "1", "2", 120},
                                  {16.0, "1", "2", 90, 33, 2}}));
}

TEST(Timeline, NicknameChoiceAndRosterBinding) {
    // Real_Name's max_hp is damage_received plus hitpoints_left, 400 + 800 = 1200; ShellShock_3,
    // with null damage and -20 left, gets 0.
    Json roster = {
        {"Real_Name", {{"account_id", 100}, {"team", 1}, {"tank_id", 3649}, {"clan_tag", "CLN"}, {"platoon_id", 7},
                       {"base_xp", 900}, {"survived", true}, {"damage_received", 400}, {"hitpoints_left", 800}}},
        {"ShellShock_3", {{"account_id", 101}, {"team", 2}, {"survived", true}, {"damage_received", nullptr},
                          {"hitpoints_left", -20}}},
    };
    Stream s;
    // Key 100 is an integer and '101' a string, and both match account ids; 0.04 rounds to 0.0 and
    // so gives no wait.
    s.add(r2::_T_SETUP, 0, python_pickle("{'playerWaitTimes': {100: 12.34, '101': 0.04}, 'avgMmr': 1500.5, "
                                         "'mmType': 3, 'battleLevel': 8}"));
    s.spawn(0.1f, 30, {"CLN", "Real_Name"})    // clan tag first: the roster picks the nickname
        .spawn(0.2f, 20, {"shellshock_3"})     // other letter case in the stream
        .spawn(0.3f, 10, {"TAG", "Stranger"})  // nobody in the roster: the first candidate
        .spawn(0.4f, 40, {"NoTrack"})          // never moves: not bound
        .spawn(0.5f, 30, {"Second_Packet"});   // the first creation packet wins
    // Tank 40 gets no position, so it stays unbound and out of players and tracks.
    s.pos(1, 10, 0, 0).pos(1, 20, 0, 0).pos(1, 30, 0, 0);
    // Only the author's tank 20 counts: 3.0, 7.25 and 7.5 are reloads, 60.0 is not below 60, and
    // tank 30's 9.0 is not the author's.
    s.gun(3, 20, 7.5f).gun(2, 20, 7.25f).gun(2, 20, 3.0f).gun(2, 30, 9.0f).gun(4, 20, 60.0f);
    // The author is named in a letter case matching neither the stream nor the roster and still
    // matches tank 20.
    Json tl = timeline(s, roster, 10, "SHELLSHOCK_3");
    Json players = tl["players"];
    ASSERT_EQ(players.size(), 3u);
    // Players follow creation order 30, 20, 10; clan tag and the other roster fields come from the
    // entry the chosen nickname found.
    EXPECT_EQ(players[0], (Json{{"eid", 30}, {"nickname", "Real_Name"}, {"team", 1}, {"tank_id", 3649},
                                {"clan_tag", "CLN"}, {"platoon_id", 7}, {"base_xp", 900}, {"survived", true},
                                {"max_hp", 1200}, {"wait", 12.3}, {"death_t", nullptr}, {"is_author", false}}));
    // The nickname keeps the stream's spelling though the roster entry was matched regardless of
    // case.
    EXPECT_EQ(players[1], (Json{{"eid", 20}, {"nickname", "shellshock_3"}, {"team", 2}, {"tank_id", nullptr},
                                {"clan_tag", nullptr}, {"platoon_id", nullptr}, {"base_xp", nullptr}, {"survived", true},
                                {"max_hp", 0}, {"wait", nullptr}, {"death_t", nullptr}, {"is_author", true}}));
    EXPECT_EQ(players[2]["nickname"], "TAG");
    EXPECT_EQ(players[2]["team"], nullptr);
    EXPECT_EQ(players[2]["max_hp"], 0);
    // Reloads are ordered by time and, at equal times, by value: (2, 3.0) precedes (2, 7.25)
    // though 7.25 was written first.
    EXPECT_EQ(tl["author_reload"], (Json{{2.0, 3.0}, {2.0, 7.25}, {3.0, 7.5}}));
    EXPECT_EQ(tl["setup"], (Json{{"avgMmr", 1500.5}, {"mmType", 3}, {"battleLevel", 8}}));
    EXPECT_FALSE(tl["tracks"].contains("40"));

    // An author who matches no bound tank: nobody is the author and there are no reloads.
    Json nobody = timeline(s, roster, 10, "Ghost");
    EXPECT_EQ(nobody["author_reload"], Json::array());
    for (const Json& p : nobody["players"]) {
        EXPECT_FALSE(p["is_author"].get<bool>());
    }
    // Without a roster every tank is bound under its first candidate.
    Json bare = timeline(s);
    // Without a roster the first name candidate wins, even when it is a clan tag.
    EXPECT_EQ(bare["players"][0]["nickname"], "CLN");
    EXPECT_EQ(bare["players"].size(), 3u);
}

TEST(Timeline, WaitingTimeKeysMustBeIntegers) {
    Stream s;
    // Tank 5 is bound by one position at 1 s; only the setup packet differs between cases.
    s.spawn(0, 5, {"Tanker"}).pos(1, 5, 0, 0);
    Json roster = {{"Tanker", {{"account_id", 60000001}}}};
    struct Case {
        std::string waits;
        Json wait;
    } good[] = {
        {"{60000001: 0.04}", nullptr},
        {"{'60000001': 0.049}", nullptr},
        {"{'60000001': 0.05}", 0.1},  // 0.05 lies just above the half as a double
        {"{' +60000001 ': 7.25}", 7.2},
        {"{'60_000_001': 9.0}", 9.0},
        {"{60000001: 'slow'}", nullptr},
        {"{}", nullptr},
        {"None", nullptr},
    };
    // String keys may carry surrounding spaces, a plus sign and single underscores between digits,
    // as the good cases show; letters, a digit string ending in a letter, a double underscore, an
    // empty string, None and a tuple each make the build throw.
    const std::vector<std::string> bad = {"{'abc': 1.0}", "{'12a': 1.0}", "{'1__2': 1.0}",
                                          "{'': 1.0}",    "{None: 1.0}",  "{(1, 2): 1.0}"};
    // Among the good cases, values rounding to 0.0 and values that are not numbers give null, as
    // do an empty mapping and None; 7.25 rounds half to even to 7.2.
    std::vector<std::string> expressions;
    for (const Case& c : good) {
        expressions.push_back("{'playerWaitTimes': " + c.waits + "}");
    }
    for (const std::string& waits : bad) {
        expressions.push_back("{'playerWaitTimes': " + waits + "}");
    }
    // All pickles come from one interpreter run, good cases first, then bad, the order next walks
    // below.
    const std::vector<std::string> pickles = python_pickles(expressions);
    size_t next = 0;
    for (const Case& c : good) {
        // Each case copies the base stream and appends its setup packet after the position; read
        // there, it still applies.
        Stream with = s;
        with.add(r2::_T_SETUP, 0, pickles[next++]);
        EXPECT_EQ(timeline(with, roster)["players"][0]["wait"], c.wait) << c.waits;
    }
    for (const std::string& waits : bad) {
        Stream with = s;
        with.add(r2::_T_SETUP, 0, pickles[next++]);
        try {
            timeline(with, roster);
            // Reached only if no TimelineError was thrown.
            ADD_FAILURE() << waits << " was accepted";
        } catch (const r2::TimelineError& failure) {
            // The message must contain the Russian phrase for the waiting-time key, so a failure
            // from elsewhere cannot pass for this one.
            EXPECT_NE(std::string(failure.what()).find("ключ времени ожидания"), std::string::npos) << failure.what();
        }
    }
}

// Account ids are unsigned 64-bit: an id at 2^63 or above finds its own waiting time, and neither
// the negative number it would wrap to nor a key too large for 64 bits matches it.
TEST(Timeline, WaitingTimesOfAccountIdsAboveTheSignedRange) {
    Stream s;
    s.spawn(0, 5, {"Tanker"}).pos(1, 5, 0, 0);
    struct Case {
        uint64_t account;
        std::string waits;
        Json wait;
    } cases[] = {
        {9223372036854775813ull, "{9223372036854775813: 4.0}", 4.0},
        {9223372036854775813ull, "{'9223372036854775813': 4.0}", 4.0},
        {9223372036854775813ull, "{-9223372036854775803: 4.0}", nullptr},
        {18446744073709551615ull, "{18446744073709551615: 5.0}", 5.0},
        {18446744073709551615ull, "{'18446744073709551616': 5.0}", nullptr},
        {18446744073709551615ull, "{-1: 5.0}", nullptr},
    };
    // The negative keys are the wrapped forms: 9223372036854775813 - 2^64 = -9223372036854775803,
    // and 18446744073709551615 wraps to -1; '18446744073709551616' is 2^64, one past the largest
    // id.
    std::vector<std::string> expressions;
    for (const Case& c : cases) {
        expressions.push_back("{'playerWaitTimes': " + c.waits + "}");
    }
    const std::vector<std::string> pickles = python_pickles(expressions);
    for (size_t i = 0; i < std::size(cases); ++i) {
        Stream with = s;
        with.add(r2::_T_SETUP, 0, pickles[i]);
        // The roster is built per case so each account id keeps its full unsigned value.
        Json roster = {{"Tanker", {{"account_id", cases[i].account}}}};
        EXPECT_EQ(timeline(with, roster)["players"][0]["wait"], cases[i].wait) << cases[i].waits;
    }
}

TEST(Timeline, DeathTimes) {
    auto battle = [](Json survived, std::function<void(Stream&)> fill) {
        Stream s;
        // Victim 5 is created first and so is players[0]; its roster entry carries only survived,
        // and shooter 6 is placed once so that it is bound.
        s.spawn(0, 5, {"Victim"}).spawn(0, 6, {"Shooter"}).pos(0.5f, 6, 100, 100);
        fill(s);
        return timeline(s, Json{{"Victim", {{"survived", survived}}}})["players"][0]["death_t"];
    };
    // Positions every 0.5 s from 1 s to end; x grows 4 m a second until stop, then stays, so with
    // stop 270 the tank sits at x 1080 from 270 to 300.
    auto drive_then_stand = [](Stream& s, float stop, float end) {
        // Float steps of 0.5 are exact, and the 1e-3 margin keeps the end point itself.
        for (float t = 1; t <= end + 1e-3f; t += 0.5f) {
            float x = std::min(t, stop) * 4;  // 4 m/s, then still
            s.pos(t, 5, x, 0);
        }
    };
    // A survivor's frozen tail means nothing.
    EXPECT_EQ(battle(true, [&](Stream& s) { drive_then_stand(s, 270, 300); }), nullptr);
    // A null survived is treated like a survivor: no death time.
    EXPECT_EQ(battle(nullptr, [&](Stream& s) { drive_then_stand(s, 270, 300); }), nullptr);
    // Destroyed without recorded damage, still for the last 30 s: the first still point.
    EXPECT_EQ(battle(false, [&](Stream& s) { drive_then_stand(s, 270, 300); }), 270.0);
    // Stopped 1.5 s before the recording ends: died on the move, at the last point.
    EXPECT_EQ(battle(false, [&](Stream& s) { drive_then_stand(s, 298.5f, 300); }), 300.0);
    // Recorded damage wins over the track, even from an unbound attacker; the latest hit counts.
    EXPECT_EQ(battle(false, [&](Stream& s) {
                  drive_then_stand(s, 270, 300);
                  // The hit at 250.004 from unbound 99 is the latest and rounds to 250.0; the 200
                  // s hit from 6, written after it, does not replace it.
                  s.damage(250.004f, 99, 5, 10).damage(200, 6, 5, 10);
              }),
              250.0);
    // A hit at time 0.0 does not count as the death.
    EXPECT_EQ(battle(false, [&](Stream& s) {
                  // 0.001 rounds to 0.0 and a hit at 0.0 is ignored, so the still tail decides:
                  // 270.
                  s.damage(0.001f, 6, 5, 10);
                  drive_then_stand(s, 270, 300);
              }),
              270.0);
}

TEST(Timeline, DeathTimeOfATrack) {
    using P = r2::TrackPoint;
    struct Case {
        const char* what;
        std::vector<P> track;
        std::optional<double> want;
    } cases[] = {
        {"empty", {}, std::nullopt},
        {"one point", {{4, 0, 0, 0}}, 4.0},
        {"still from the second point on", {{1, 0, 0, 0}, {2, 50, 0, 0}, {3, 50, 0, 0}, {9, 50.5, 1, 0}}, 2.0},
        {"the first point is never examined", {{1, 0, 0, 0}, {2, 0, 0, 0}, {9, 0, 0, 0}}, 2.0},
        {"moving to the end", {{1, 0, 0, 0}, {2, 5, 0, 0}, {3, 10, 0, 0}}, 3.0},
        {"tail of exactly 2 s is not frozen", {{1, 0, 0, 0}, {2, 10, 0, 0}, {4, 10, 0, 0}}, 4.0},
        {"tail just over 2 s is", {{1, 0, 0, 0}, {2, 10, 0, 0}, {4.01, 10, 0, 0}}, 2.0},
        {"1.5 m is still inside the tail", {{1, 0, 0, 0}, {2, 8.5, 0, 0}, {5, 10, 0, 0}}, 2.0},
        {"last point alone after a jump", {{1, 0, 0, 0}, {2, 0, 0, 0}, {9, 40, 0, 0}}, 9.0},
    };
    // A death comes from the earliest point after the first from which the track stays still for
    // more than 2 s, else from the last point: tail 2 to 4 s is exactly 2 s and gives 4, tail 2 to
    // 4.01 s gives 2; a move of 1.5 m still counts as still.
    for (const Case& c : cases) {
        EXPECT_EQ(r2::_death_time(c.track), c.want) << c.what;
    }
}

TEST(Timeline, MatchStartIsTheThirdTankToLeaveItsSpawn) {
    struct Case {
        const char* what;
        std::vector<float> departures;  // one tank each; 0 means it never moves more than 5 m
        double want;
    } cases[] = {
        {"nobody moves", {0, 0}, 0.0},
        {"one mover", {0, 17.3f}, 17.3},
        {"two movers: the earlier", {20.0f, 14.0f, 0}, 14.0},
        {"three or more: the third", {30.0f, 12.0f, 15.0f, 13.0f}, 15.0},
        {"rounded to one decimal", {13.25f, 13.0f, 12.0f}, 13.2},
    };
    for (const Case& c : cases) {
        Stream s;
        uint32_t eid = 1;
        for (float go : c.departures) {
            // Each tank is exactly 5 m from its first position by 2 s, which is not yet a
            // departure; going to z 4.1 puts it about 5.08 m away at the given time.
            s.spawn(0, eid, {"Tank" + std::to_string(eid)}).pos(1, eid, 0, 0).pos(2, eid, 3, 4);  // exactly 5 m
            if (go > 0) {
                s.pos(go, eid, 3, 4.1f);
            }
            ++eid;
        }
        // With 30, 12, 15, 13 the sorted departures are 12, 13, 15, 30 and the third is 15; one or
        // two movers give the earliest, none gives 0.0; 13.25 rounds half to even to 13.2.
        EXPECT_EQ(timeline(s)["match_start"], c.want) << c.what;
    }
}

TEST(Timeline, ShotsAndTracersOnlyForBoundShooters) {
    Stream s;
    s.spawn(0, 1, {"Alpha"}).pos(1, 1, 0, 0).pos(1, 2, 9, 9);  // 2 moves but has no name
    s.shot(5, 1, 100).impact(5.3f, 100, 10.04f, 20.06f)      // a tracer
        .shot(4, 1, std::nullopt)                           // no projectile: a shot, no tracer
        .impact(6, 101, 1, 1)                               // impact without a shot
        .shot(7, 2, 102).impact(7.2f, 102, 1, 1)            // unbound shooter
        .shot(8, 1, 103)                                    // no impact
        .shot(9, 1, 104).impact(9.5f, 104, 3, 3).impact(9.6f, 104, 4, 4)  // the later impact wins
        .shot(3, 1, 105).impact(3.1f, 105, 5, 5).shot(10, 1, 105);         // a later shot takes the time
    Json tl = timeline(s);
    // Each shooter's times come out sorted: the shots at 3 and 4 come first though written later,
    // and 105's second shot at 10 adds a time of its own.
    EXPECT_EQ(tl["shots"], (Json{{"1", {3.0, 4.0, 5.0, 8.0, 9.0, 10.0}}}));
    // Impacts round to one decimal, 20.06 to 20.1; the tracer for 105 takes the later shot's time
    // 10 but keeps the impact at (5, 5), and the shot at 3 keeps no tracer.
    EXPECT_EQ(tl["tracers"], (Json{{5.0, "1", 10.0, 20.1}, {9.0, "1", 4.0, 4.0}, {10.0, "1", 5.0, 5.0}}));
    // A tank that moves without a creation packet gets no track, so its shot 102 is ignored.
    EXPECT_FALSE(tl["tracks"].contains("2"));
}

// ---- the text ----

namespace {

// Three tanks with everything a timeline holds, and roster values of every kind: a fractional
// hit point count, a platoon id beyond the signed range, text outside ASCII, a negative number.
Stream rich_battle() {
    Stream s;
    // Setup holds a nested, non-ASCII mmType and text for battleLevel, copied as they come; waits
    // round to 12.3 and 4.0, and 0.04 gives null.
    s.add(r2::_T_SETUP, 0,
          python_pickle("{'playerWaitTimes': {100: 12.34, '101': 3.96, 102: 0.04}, 'avgMmr': 1500.5, "
                        "'mmType': {'k': [1, 2.5, None, '\\xe9']}, 'battleLevel': 'VIII'}"));
    s.spawn(0.1f, 30, {"CLN", "Real_Name"}).spawn(0.2f, 20, {"shellshock_3"}).spawn(0.3f, 10, {"TAG", "Stranger"});
    s.spawn(0.4f, 40, {"NoTrack"});
    // Tank 10 has only this point: -0.04 rounds to -0.0 and keeps its sign in the text, as bounds
    // x_min also shows.
    s.pos(1, 10, -0.04f, 0.05f, 6.2831f).pos(1, 20, 1e-3f, -123.456f, -3.14159f).pos(1, 30, 600.25f, -0.25f, 0.0005f);
    for (int i = 2; i < 9; ++i) {
        s.pos(float(i), 30, 600.25f + float(i) * 3.3f, -0.25f - float(i), 0.0005f * float(i));
        // Tank 20's points come 0.03 s after the whole seconds, giving track times 2.03 to 8.03,
        // while tank 30 moves on the whole seconds.
        s.pos(float(i) + 0.03f, 20, 1e-3f, -123.456f + float(i) * 2.5f, -3.14159f);
    }
    // In the expected text 12345 reads back as 1.184 and 0xFFFF as 6.283; the sample at 1.7 is 0.2
    // s after 1.5 and is kept.
    s.turret(1.5f, 30, 12345).turret(1.5f, 20, 0xFFFF).turret(1.7f, 30, 1);
    // The aim at 2.05 is under a step after 2.0; only the fps-0 case keeps it.
    s.aim(2.0f, -5.55f, 7.05f).aim(2.05f, 1, 1).aim(2.5f, 1e5f, -0.05f);
    // The hit at 3.004 rounds to 3.0 and joins the crit written at 3.0; 65535 is the largest a
    // damage packet carries; attacker 99 is unbound and gives no row.
    s.damage(3.004f, 30, 20, 300).crit(3.0f, 20, 35, 2).damage(4, 10, 30, 65535).damage(4.5f, 99, 10, 5);
    // Tank 30 shoots at 2.5 with projectile 7 and at 2.25 without one; the impact -1.35f reads
    // back as -1.4.
    s.shot(2.5f, 30, 7).impact(2.7f, 7, 1.25f, -1.35f).shot(2.25f, 30, std::nullopt).shot(2.6f, 20, 8).impact(2.9f, 8, 0, 0);
    // All three author values lie between 1 and 60 and come out ordered by time, then value.
    s.gun(2, 20, 7.25f).gun(3, 20, 59.99f).gun(2, 20, 1.5f);
    return s;
}

Json rich_roster() {
    // Real_Name has 400.5 damage and -3 hit points left, giving max_hp 400.5, so negative hit
    // points add nothing; ShellShock_3 gives 1200 + 800 = 2000; Stranger has no damage or hit
    // points and gets 0.
    return Json{{"Real_Name", {{"account_id", 100}, {"team", 1}, {"tank_id", 3649}, {"clan_tag", "Кот\u00e9"},
                               {"platoon_id", nullptr}, {"base_xp", 900}, {"survived", false},
                               {"damage_received", 400.5}, {"hitpoints_left", -3}}},
                {"ShellShock_3", {{"account_id", 101}, {"team", 2}, {"survived", false}, {"damage_received", 1200},
                                  {"hitpoints_left", 800}, {"platoon_id", 18446744073709551615ull}}},
                {"Stranger", {{"account_id", 102}, {"team", 2}, {"survived", true}, {"base_xp", -7}}}};
}

}  // namespace

// The text as the timeline was written when it was still built as a JSON tree and dumped: every
// number keeps its form (integers, "-0.0", the shortest digits of each rounded double), every key
// its place, in each of the writer's styles.
TEST(TimelineText, SameBytesAsTheTreeGave) {
    // Case three, with no roster, author or step, keeps the aim at 2.05 and gives every bound tank
    // null team and survived, zero max_hp and no reloads.
    struct Case {
        const char* what;
        Stream stream;
        Json roster;
        double fps;
        std::optional<std::string> author;
        core::JsonStyle style;
        std::string text;
    } cases[] = {
        {"everything, spaced", rich_battle(), rich_roster(), 10, "SHELLSHOCK_3", core::JsonStyle::spaced,
            R"({"is_available": true, "duration": 8.0, "match_start": 2.0, "players": [{"eid": 30, "nickname": "Real_Name", "team": 1,)"
            R"( "tank_id": 3649, "clan_tag": "Котé", "platoon_id": null, "base_xp": 900, "survived": false, "max_hp": 400.5, "wait": 12.3,)"
            R"( "death_t": 4.0, "is_author": false}, {"eid": 20, "nickname": "shellshock_3", "team": 2, "tank_id": null, "clan_tag": null,)"
            R"( "platoon_id": 18446744073709551615, "base_xp": null, "survived": false, "max_hp": 2000, "wait": 4.0, "death_t": 3.0,)"
            R"( "is_author": true}, {"eid": 10, "nickname": "Stranger", "team": 2, "tank_id": null, "clan_tag": null, "platoon_id": null,)"
            R"( "base_xp": -7, "survived": true, "max_hp": 0, "wait": null, "death_t": null, "is_author": false}], "tracks": {"10": [[1.0,)"
            R"( -0.0, 0.1, 6.283]], "20": [[1.0, 0.0, -123.5, -3.142], [2.03, 0.0, -118.5, -3.142], [3.03, 0.0, -116.0, -3.142],)"
            R"( [4.03, 0.0, -113.5, -3.142], [5.03, 0.0, -111.0, -3.142], [6.03, 0.0, -108.5, -3.142], [7.03, 0.0, -106.0, -3.142],)"
            R"( [8.03, 0.0, -103.5, -3.142]], "30": [[1.0, 600.2, -0.2, 0.001], [2.0, 606.8, -2.2, 0.001], [3.0, 610.2, -3.2,)"
            R"( 0.002], [4.0, 613.5, -4.2, 0.002], [5.0, 616.8, -5.2, 0.003], [6.0, 620.0, -6.2, 0.003], [7.0, 623.3, -7.2, 0.004],)"
            R"( [8.0, 626.7, -8.2, 0.004]]}, "turret": {"30": [[1.5, 1.184], [1.7, 0.0]], "20": [[1.5, 6.283]]}, "turret_offset": 3.1416,)"
            R"( "aim": [[2.0, -5.6, 7.1], [2.5, 100000.0, -0.1]], "damage": [[3.0, "30", "20", 300, 35, 2], [4.0, "10", "30",)"
            R"( 65535]], "shots": {"30": [2.25, 2.5], "20": [2.6]}, "author_reload": [[2.0, 1.5], [2.0, 7.25], [3.0, 59.99]],)"
            R"( "tracers": [[2.5, "30", 1.2, -1.4], [2.6, "20", 0.0, 0.0]], "setup": {"avgMmr": 1500.5, "mmType": {"k": [1, 2.5,)"
            R"( null, "é"]}, "battleLevel": "VIII"}, "bounds": {"x_min": -0.0, "x_max": 626.7, "z_min": -123.5, "z_max": 0.1}})"},
        {"everything, ASCII for a page", rich_battle(), rich_roster(), 10, "SHELLSHOCK_3", core::JsonStyle::compact_ascii,
            R"({"is_available":true,"duration":8.0,"match_start":2.0,"players":[{"eid":30,"nickname":"Real_Name","team":1,"tank_id":3649,)"
            R"("clan_tag":"\u041a\u043e\u0442\u00e9","platoon_id":null,"base_xp":900,"survived":false,"max_hp":400.5,"wait":12.3,)"
            R"("death_t":4.0,"is_author":false},{"eid":20,"nickname":"shellshock_3","team":2,"tank_id":null,"clan_tag":null,"platoon_id":18446744073709551615,)"
            R"("base_xp":null,"survived":false,"max_hp":2000,"wait":4.0,"death_t":3.0,"is_author":true},{"eid":10,"nickname":"Stranger",)"
            R"("team":2,"tank_id":null,"clan_tag":null,"platoon_id":null,"base_xp":-7,"survived":true,"max_hp":0,"wait":null,)"
            R"("death_t":null,"is_author":false}],"tracks":{"10":[[1.0,-0.0,0.1,6.283]],"20":[[1.0,0.0,-123.5,-3.142],[2.03,0.0,)"
            R"(-118.5,-3.142],[3.03,0.0,-116.0,-3.142],[4.03,0.0,-113.5,-3.142],[5.03,0.0,-111.0,-3.142],[6.03,0.0,-108.5,-3.142],)"
            R"([7.03,0.0,-106.0,-3.142],[8.03,0.0,-103.5,-3.142]],"30":[[1.0,600.2,-0.2,0.001],[2.0,606.8,-2.2,0.001],[3.0,610.2,)"
            R"(-3.2,0.002],[4.0,613.5,-4.2,0.002],[5.0,616.8,-5.2,0.003],[6.0,620.0,-6.2,0.003],[7.0,623.3,-7.2,0.004],[8.0,626.7,)"
            R"(-8.2,0.004]]},"turret":{"30":[[1.5,1.184],[1.7,0.0]],"20":[[1.5,6.283]]},"turret_offset":3.1416,"aim":[[2.0,-5.6,)"
            R"(7.1],[2.5,100000.0,-0.1]],"damage":[[3.0,"30","20",300,35,2],[4.0,"10","30",65535]],"shots":{"30":[2.25,2.5],"20":[2.6]},)"
            R"("author_reload":[[2.0,1.5],[2.0,7.25],[3.0,59.99]],"tracers":[[2.5,"30",1.2,-1.4],[2.6,"20",0.0,0.0]],"setup":{"avgMmr":1500.5,)"
            R"("mmType":{"k":[1,2.5,null,"\u00e9"]},"battleLevel":"VIII"},"bounds":{"x_min":-0.0,"x_max":626.7,"z_min":-123.5,)"
            R"("z_max":0.1}})"},
        {"no roster, every sample", rich_battle(), nullptr, 0, std::nullopt, core::JsonStyle::spaced,
            R"({"is_available": true, "duration": 8.0, "match_start": 2.0, "players": [{"eid": 30, "nickname": "CLN", "team": null,)"
            R"( "tank_id": null, "clan_tag": null, "platoon_id": null, "base_xp": null, "survived": null, "max_hp": 0, "wait": null,)"
            R"( "death_t": null, "is_author": false}, {"eid": 20, "nickname": "shellshock_3", "team": null, "tank_id": null, "clan_tag": null,)"
            R"( "platoon_id": null, "base_xp": null, "survived": null, "max_hp": 0, "wait": null, "death_t": null, "is_author": false},)"
            R"( {"eid": 10, "nickname": "TAG", "team": null, "tank_id": null, "clan_tag": null, "platoon_id": null, "base_xp": null,)"
            R"( "survived": null, "max_hp": 0, "wait": null, "death_t": null, "is_author": false}], "tracks": {"10": [[1.0, -0.0,)"
            R"( 0.1, 6.283]], "20": [[1.0, 0.0, -123.5, -3.142], [2.03, 0.0, -118.5, -3.142], [3.03, 0.0, -116.0, -3.142], [4.03,)"
            R"( 0.0, -113.5, -3.142], [5.03, 0.0, -111.0, -3.142], [6.03, 0.0, -108.5, -3.142], [7.03, 0.0, -106.0, -3.142], [8.03,)"
            R"( 0.0, -103.5, -3.142]], "30": [[1.0, 600.2, -0.2, 0.001], [2.0, 606.8, -2.2, 0.001], [3.0, 610.2, -3.2, 0.002],)"
            R"( [4.0, 613.5, -4.2, 0.002], [5.0, 616.8, -5.2, 0.003], [6.0, 620.0, -6.2, 0.003], [7.0, 623.3, -7.2, 0.004], [8.0,)"
            R"( 626.7, -8.2, 0.004]]}, "turret": {"30": [[1.5, 1.184], [1.7, 0.0]], "20": [[1.5, 6.283]]}, "turret_offset": 3.1416,)"
            R"( "aim": [[2.0, -5.6, 7.1], [2.05, 1.0, 1.0], [2.5, 100000.0, -0.1]], "damage": [[3.0, "30", "20", 300, 35, 2],)"
            R"( [4.0, "10", "30", 65535]], "shots": {"30": [2.25, 2.5], "20": [2.6]}, "author_reload": [], "tracers": [[2.5, "30",)"
            R"( 1.2, -1.4], [2.6, "20", 0.0, 0.0]], "setup": {"avgMmr": 1500.5, "mmType": {"k": [1, 2.5, null, "é"]}, "battleLevel": "VIII"},)"
            R"( "bounds": {"x_min": -0.0, "x_max": 626.7, "z_min": -123.5, "z_max": 0.1}})"},
        {"nobody bound, indented", Stream().spawn(0.1f, 7, {"Smallish"}).add(22, 42.25f, ""), nullptr, 10, std::nullopt,
         core::JsonStyle::indented,
            "{\n"
            "  \"is_available\": false,\n"
            "  \"duration\": 42.2,\n"
            "  \"match_start\": 0.0,\n"
            "  \"players\": [],\n"
            "  \"tracks\": {},\n"
            "  \"turret\": {},\n"
            "  \"turret_offset\": 3.1416,\n"
            "  \"aim\": [],\n"
            "  \"damage\": [],\n"
            "  \"shots\": {},\n"
            "  \"author_reload\": [],\n"
            "  \"tracers\": [],\n"
            "  \"setup\": {\n"
            "    \"avgMmr\": null,\n"
            "    \"mmType\": null,\n"
            "    \"battleLevel\": null\n"
            "  },\n"
            "  \"bounds\": {}\n"
            "}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(r2::timeline_json(r2::build_timeline_member(c.stream.member(), c.roster, c.fps, c.author), c.style),
                  c.text)
            << c.what;
    }
}

// The clutch count's players, found without keeping tracks, are the timeline's own, deaths read
// off a track included.
TEST(TimelinePlayers, SameAsTheWholeTimelineGives) {
    // Wraps the player list in an otherwise empty Timeline marked read, so the writer puts out the
    // players just as for a whole timeline.
    auto players_text = [](std::vector<r2::TimelinePlayer> players) {
        r2::Timeline only;
        only.stream_read = true;
        only.players = std::move(players);
        return as_json(only)["players"];
    };
    // A roster naming one tank as destroyed, so its death must come from damage or from its track.
    auto dead = [](const char* nickname) { return Json{{nickname, {{"survived", false}, {"team", 1}}}}; };
    auto drive_then_stand = [](Stream& s, uint32_t eid, float stop, float end) {
        for (float t = 1; t <= end + 1e-3f; t += 0.5f) {
            s.pos(t, eid, std::min(t, stop) * 4, 0);  // 4 m/s, then still
        }
    };
    Stream frozen;  // destroyed without recorded damage: the death comes from the still tail
    frozen.spawn(0, 5, {"Victim"}).spawn(0, 6, {"Shooter"}).spawn(0, 7, {"Other"});
    // Victim 5 stops at 100 s and stands until 160, so its death is 100; tank 7 stops at 30;
    // shooter 6 is placed once and hit by 5 at 80, which gives its death.
    drive_then_stand(frozen, 5, 100, 160);
    drive_then_stand(frozen, 7, 30, 160);
    frozen.pos(0.5f, 6, 100, 100).damage(80, 5, 6, 10);
    Stream mixed = frozen;  // the victim hit at last: the damage wins
    // 150.004 rounds to 150.0, later than the still point at 100, and recorded damage wins over
    // the track.
    mixed.damage(150.004f, 6, 5, 10);
    Json both_dead = {{"Victim", {{"survived", false}}}, {"Other", {{"survived", false}}}, {"Shooter", {{"survived", false}}}};
    struct Case {
        const char* what;
        Stream stream;
        Json roster;
        double fps;
        std::optional<std::string> author;
    } cases[] = {
        {"everything", rich_battle(), rich_roster(), 10, "SHELLSHOCK_3"},
        {"no roster", rich_battle(), nullptr, 0, std::nullopt},
        {"a death from the track", frozen, dead("Victim"), 10, "victim"},
        {"deaths from tracks and damage", frozen, both_dead, 10, std::nullopt},
        {"deaths from tracks at every sample", frozen, both_dead, 0, std::nullopt},
        {"damage before the track", mixed, both_dead, 10, "Other"},
    };
    // The author "victim" matches "Victim" regardless of case; the fps-0 case checks the deaths
    // still agree when no sample is dropped.
    for (const Case& c : cases) {
        const std::string member = c.stream.member();
        r2::Timeline whole = r2::build_timeline_member(member, c.roster, c.fps, c.author);
        EXPECT_EQ(players_text(r2::timeline_players_member(member, c.roster, c.fps, c.author)), as_json(whole)["players"])
            << c.what;
    }
    // The deaths the cases are about are there at all.
    Json players = players_text(r2::timeline_players_member(frozen.member(), both_dead, 10, std::nullopt));
    // Players come in creation order 5, 6, 7: the victim's still point at 100, the shooter's hit
    // at 80 and tank 7's still point at 30.
    EXPECT_EQ(players[0]["death_t"], 100.0);
    EXPECT_EQ(players[2]["death_t"], 30.0);
    EXPECT_EQ(players[1]["death_t"], 80.0);

    for (const char* name : {"sim_clutch", "sim_plain", "sim_truncated"}) {
        fs::path replay = test_support::fixtures() / (std::string(name) + ".wotbreplay");
        Json record = korvane_agent::replay_parser::parse_replay(replay);
        std::string author = record["author"]["nickname"].get<std::string>();
        // The players-only reader over the simulated fixtures must give the same list as the full
        // build.
        std::optional<std::vector<r2::TimelinePlayer>> players = r2::timeline_players(replay, r2::roster_of(record), 10, author);
        ASSERT_TRUE(players.has_value()) << name;
        EXPECT_EQ(players_text(*players), as_json(r2::build_timeline(replay, r2::roster_of(record), 10, author))["players"])
            << name;
    }
    // A bad waiting-time key fails both alike.
    Stream bad = frozen;
    // 'x' is no integer key, so the players-only reader throws as the full build does.
    bad.add(r2::_T_SETUP, 0, python_pickle("{'playerWaitTimes': {'x': 1.0}}"));
    EXPECT_THROW(r2::timeline_players_member(bad.member(), both_dead), r2::TimelineError);
}

// What the replay page adds to each player comes after the twelve keys, inside the player.
TEST(TimelineText, CallersMayAddKeysToEachPlayer) {
    r2::Timeline tl = r2::build_timeline_member(rich_battle().member(), rich_roster(), 10, "SHELLSHOCK_3");
    core::JsonWriter writer(core::JsonStyle::spaced);
    // The callback runs once per player inside its object; tier is the eid divided by 10 (30 gives
    // 3) and tank_name the nickname with "'s".
    r2::write_timeline(writer, tl, [](core::JsonWriter& w, const r2::TimelinePlayer& p) {
        w.key("tier");
        w.number(p.eid / 10);
        w.key("tank_name");
        w.string(p.nickname + "'s");
    });
    Json with = Json::parse(writer.text());
    Json plain = as_json(tl);
    ASSERT_EQ(with["players"].size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        Json player = with["players"][i];
        EXPECT_EQ(player["tier"], tl.players[i].eid / 10);
        EXPECT_EQ(player["tank_name"], tl.players[i].nickname + "'s");
        std::vector<std::string> keys;
        for (const auto& [key, value] : player.items()) {
            keys.push_back(key);
        }
        // Twelve standard keys plus the two added ones, the added ones last, in the order written.
        EXPECT_EQ(keys.size(), 14u);
        EXPECT_EQ(keys.back(), "tank_name");
        player.erase("tier");
        player.erase("tank_name");
        // With the extras removed each player equals the plain text's.
        EXPECT_EQ(player, plain["players"][i]);
    }
    with.erase("players");
    plain.erase("players");
    // Nothing outside players changes.
    EXPECT_EQ(with, plain);
}
