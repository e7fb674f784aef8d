/*
 * Reads a replay's packet stream and turns it into a battle timeline of players, tank tracks,
 * turret angles, aim, damage, shots, reloads and tracers, then writes it as JSON. `collect` walks
 * the packets once into a `Collected`, thinning samples to the step set by `fps`. Its `Keep`
 * decides how much is stored beyond names, movement and damage received. `bind_players` then ties
 * moved, named entities to the roster's rows and marks them bound, and `build_timeline_member`
 * keeps only what belongs to bound entities. `timeline_players_member` makes a light walk and,
 * only when a destroyed tank has no recorded hit, a second walk for the tracks of those tanks
 * alone.
 */
#include "korvane_agent/formats/replay_2d/timeline.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/text.h"
#include "korvane_agent/formats/replay_2d/packets.h"

namespace korvane_agent::replay_2d {

namespace fs = std::filesystem;
using core::Json;

namespace {

// The decimal places used here match those `write_timeline` prints: two for times, one for x and
// z, three for angles.
double round_t(double t) { return core::round_half_even(t, 2); }
double round_xz(double v) { return core::round_half_even(v, 1); }
double round_angle(double a) { return core::round_half_even(a, 3); }

// A sample is worth keeping only when its time and values are real numbers inside the battle:
// a corrupt time would otherwise stop the track for good (every later sample looks earlier), and
// a NaN has no place in the JSON.
bool sane_sample(double t, std::initializer_list<double> values) {
    // Times at or past `_TIME_LIMIT` are refused like NaN or infinite ones, so one corrupt time
    // cannot hold back every later sample of a track.
    if (!std::isfinite(t) || t >= _TIME_LIMIT) {
        return false;
    }
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Whether a sample at `t` is kept after one kept at `last` (nothing when none was kept yet).
bool due(const std::optional<double>& last, double t, double step) { return !last || t - *last >= step; }

// Everything the walk gathers for one entity id. It lives in `Collected::entities` at the position
// `slot` gave it, and that position never changes.
struct Entity {
    uint32_t id = 0;
    std::vector<std::string> names;  // the first creation packet's name candidates
    // Set even when the track is not kept or the sample is thinned away, so a light walk can still
    // bind the player.
    bool moved = false;              // it has a position sample: it can be bound
    std::vector<TrackPoint> track;
    // Unrounded, so thinning compares real times. With step 0.1, samples at 0.00, 0.04, 0.10 and
    // 0.13 keep only 0.00 and 0.10.
    std::optional<double> last_pos;  // unrounded time of the last kept position
    std::vector<TurretSample> turret;
    std::optional<double> last_turret;
    std::vector<double> shots;                   // rounded times, in stream order
    std::vector<std::pair<double, double>> gun;  // [t, reload], rounded
    std::optional<double> last_hit;              // latest rounded time it received damage
    // Set only by `bind_players`. Later output steps drop the tracks, turret, shots, damage and
    // tracers of entities left unbound.
    bool bound = false;
};

// Identity of a damage event, used to drop repeats: the same rounded time, attacker, target and
// points count once.
struct DamageKey {
    double t;
    uint32_t attacker, target;
    uint16_t points;
    bool operator==(const DamageKey&) const = default;
};
// Combines the bit pattern of the time with both ids and the points.
struct DamageKeyHash {
    size_t operator()(const DamageKey& k) const {
        uint64_t bits;
        std::memcpy(&bits, &k.t, sizeof bits);
        uint64_t h = bits * 0x9E3779B97F4A7C15ull;
        h ^= (uint64_t(k.attacker) << 32 | k.target) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
        h ^= k.points + (h << 6) + (h >> 2);
        return static_cast<size_t>(h);
    }
};

// A crit is matched to a damage row by the same rounded time and target.
struct HitKey {
    double t;
    uint32_t target;
    bool operator==(const HitKey&) const = default;
};
struct HitKeyHash {
    size_t operator()(const HitKey& k) const {
        uint64_t bits;
        std::memcpy(&bits, &k.t, sizeof bits);
        return static_cast<size_t>((bits * 0x9E3779B97F4A7C15ull) ^ k.target);
    }
};

// Joins the shot event and the impact event of one projectile id; either may arrive first. A
// tracer is made only when both are present.
struct Projectile {
    std::optional<std::pair<double, uint32_t>> shot;  // rounded time, shooter
    std::optional<std::pair<double, double>> impact;  // rounded x, z
};

// What a walk keeps beyond the players' names, movement and damage received.
struct Keep {
    // `Keep{}` stores everything. `Keep{false, nullptr}` stores no tracks, and `Keep{false, &ids}`
    // stores only the tracks of those ids.
    bool everything = true;  // tracks, turret, aim, shots, projectiles, reloads, damage rows
    const std::unordered_set<uint32_t>* tracks_of = nullptr;  // else the tracks of these tanks only

    bool track(uint32_t id) const { return everything || (tracks_of != nullptr && tracks_of->count(id) != 0); }
};

// Everything one walk over the packets collects.
struct Collected {
    Keep keep;
    double duration = 0.0;
    // A view into the stream passed to `collect`. It is valid only while that buffer lives, so
    // `setup_map` must run before the member string goes away.
    std::string_view setup_payload;
    bool have_setup = false;
    std::vector<Entity> entities;
    // Maps an entity id to its position in `entities`.
    std::unordered_map<uint32_t, size_t> index;
    // These order lists give output in first-appearance order, independent of how the hash maps
    // iterate.
    std::vector<size_t> named;         // entities in the order they got name candidates
    std::vector<size_t> track_order;   // ... of their first position sample
    std::vector<size_t> turret_order;  // ... of their first turret sample
    std::vector<size_t> shot_order;    // ... of their first shot
    std::vector<AimPoint> aim;
    std::optional<double> last_aim;
    std::vector<DamageRow> damage;
    std::unordered_set<DamageKey, DamageKeyHash> damage_seen;
    // A later crit with the same time and target replaces an earlier one.
    std::unordered_map<HitKey, ModuleHit, HitKeyHash> crits;
    std::unordered_map<uint32_t, Projectile> projectiles;
    std::vector<uint32_t> projectile_order;  // by first shot

    // Creates the entity on first sight and returns an index, not a reference. `push_back` may
    // move `entities`, so callers fetch `entities[i]` again after each `slot` call.
    size_t slot(uint32_t id) {
        auto [it, fresh] = index.try_emplace(id, entities.size());
        if (fresh) {
            entities.push_back({});
            entities.back().id = id;
        }
        return it->second;
    }
    // The reference stays valid only until the next call that adds an entity.
    Entity& entity(uint32_t id) { return entities[slot(id)]; }
};

// Keeps the latest hit time even when events arrive out of order. Hits at 12.5 and then 9.3 leave
// 12.5; the first hit sets the value through `value_or`.
void hit(Collected& c, uint32_t target, double t2) {
    std::optional<double>& last = c.entity(target).last_hit;
    last = std::max(last.value_or(t2), t2);
}

// Decodes one event packet. Decoding failures are skipped silently.
void on_event(Collected& c, double t, std::string_view payload) {
    auto event = decode_event(payload);
    if (!event || !std::isfinite(t)) {
        return;  // an event without a real time cannot be placed on the timeline
    }
    double t2 = round_t(t);
    // A light walk only records when each target was hit, which `bind_players` needs for death
    // times. No damage rows, crits, shots or reloads are stored.
    if (!c.keep.everything) {
        if (event->code == _EVT_DAMAGE) {
            // Damage of zero points is not a hit and leaves no row.
            if (auto damage = decode_damage(event->body); damage && damage->points != 0) {
                hit(c, damage->target, t2);
            }
        }
        return;
    }
    switch (event->code) {
        case _EVT_DAMAGE:
            if (auto damage = decode_damage(event->body); damage && damage->points != 0) {
                // A repeated event is neither stored again nor counted as a new hit.
                if (c.damage_seen.insert({t2, damage->attacker, damage->target, damage->points}).second) {
                    c.damage.push_back({t2, damage->attacker, damage->target, damage->points, std::nullopt});
                    hit(c, damage->target, t2);
                }
            }
            break;
        case _EVT_CRIT:
            if (auto crit = decode_crit(event->body)) {
                c.crits[{t2, crit->target}] = {crit->module, crit->severity};
            }
            break;
        case _EVT_SHOT:
            if (auto shot = decode_shot(event->body)) {
                size_t i = c.slot(shot->shooter);
                // The first shot of an entity fixes its place in `shot_order`.
                if (c.entities[i].shots.empty()) {
                    c.shot_order.push_back(i);
                }
                c.entities[i].shots.push_back(t2);
                if (shot->projectile) {
                    Projectile& p = c.projectiles[*shot->projectile];
                    // Only the first shot for a projectile places it in `projectile_order`. A
                    // repeated shot event replaces the time and shooter but keeps that place.
                    if (!p.shot) {
                        c.projectile_order.push_back(*shot->projectile);
                    }
                    p.shot = std::make_pair(t2, shot->shooter);
                }
            }
            break;
        case _EVT_PROJECTILE:
            if (auto impact = decode_impact(event->body);
                impact && std::isfinite(impact->x) && std::isfinite(impact->z)) {
                // A later impact overwrites an earlier one. An entry made only by an impact never
                // enters `projectile_order`, so it never becomes a tracer.
                c.projectiles[impact->projectile].impact = std::make_pair(round_xz(impact->x), round_xz(impact->z));
            }
            break;
        case _EVT_GUN:
            if (auto gun = decode_gun_state(event->body)) {
                // Reload states are stored for every entity, but only the author's are output.
                c.entity(gun->entity_id).gun.emplace_back(t2, core::round_half_even(gun->reload, 2));
            }
            break;
        default:
            break;
    }
}

// Makes one pass over the packets. With step 0, every sane sample that is not earlier than the
// last kept one is stored, because `due` needs `t - last >= step`.
Collected collect(std::string_view stream, double step, Keep keep) {
    Collected c;
    c.keep = keep;
    for (const Packet& packet : _iter_packets(stream)) {
        double t = packet.time;
        // Duration is the largest packet time below `_TIME_LIMIT`, not the last packet's time. A
        // NaN time fails the comparison and is ignored.
        if (t > c.duration && t < _TIME_LIMIT) {
            c.duration = t;
        }
        switch (packet.type) {
            case _T_SETUP:
                // Only the first setup packet is used; later ones are ignored.
                if (!c.have_setup) {
                    c.have_setup = true;
                    c.setup_payload = packet.payload;
                }
                break;
            case _T_SPAWN:
                // Payloads shorter than `_SPAWN_MIN_SIZE` are skipped before decoding.
                if (packet.payload.size() >= _SPAWN_MIN_SIZE) {
                    if (auto spawn = decode_spawn(packet.payload); spawn && !spawn->names.empty()) {
                        size_t i = c.slot(spawn->entity_id);
                        // Only the first creation packet with names sets the candidates and the
                        // entity's place in `named`.
                        if (c.entities[i].names.empty()) {
                            c.entities[i].names = std::move(spawn->names);
                            c.named.push_back(i);
                        }
                    }
                }
                break;
            case _T_POS:
                if (auto pos = decode_position(packet.payload);
                    pos && sane_sample(t, {pos->x, pos->z, pos->hull_yaw})) {
                    size_t i = c.slot(pos->entity_id);
                    Entity& e = c.entities[i];
                    e.moved = true;
                    // Thinning is per entity: each tank's samples are spaced at least `step`
                    // apart.
                    if (c.keep.track(e.id) && due(e.last_pos, t, step)) {
                        if (e.track.empty()) {
                            c.track_order.push_back(i);
                        }
                        e.track.push_back({round_t(t), round_xz(pos->x), round_xz(pos->z), round_angle(pos->hull_yaw)});
                        e.last_pos = t;
                    }
                }
                break;
            case _T_AIM:
                // Aim and turret data are stored only when everything is kept.
                if (!c.keep.everything) {
                    break;
                }
                // Aim is one stream for the whole battle, thinned against a single `last_aim`.
                if (auto aim = decode_aim(packet.payload);
                    aim && sane_sample(t, {aim->x, aim->z}) && due(c.last_aim, t, step)) {
                    c.aim.push_back({round_t(t), round_xz(aim->x), round_xz(aim->z)});
                    c.last_aim = t;
                }
                break;
            case _T_TURRET:
                if (!c.keep.everything) {
                    break;
                }
                if (auto turret = decode_turret(packet.payload); turret && sane_sample(t, {turret->angle})) {
                    size_t i = c.slot(turret->entity_id);
                    Entity& e = c.entities[i];
                    if (due(e.last_turret, t, step)) {
                        if (e.turret.empty()) {
                            c.turret_order.push_back(i);
                        }
                        e.turret.push_back({round_t(t), round_angle(turret->angle)});
                        e.last_turret = t;
                    }
                }
                break;
            case _T_EVENT:
                on_event(c, t, packet.payload);
                break;
            default:
                break;
        }
    }
    return c;
}

// ---- setup and waiting times ----

// Account ids are unsigned 64-bit numbers, and keys may carry a sign, so keys are kept wider than
// both: an id at 2^63 or above matches its own key and never a negative one.
using WaitKey = __int128;
// Past every 64-bit account id: the stand-in for a key too large to be one.
constexpr WaitKey NO_ACCOUNT_KEY = static_cast<WaitKey>(UINT64_MAX) + 1;

// A waiting-time key as an integer: decimal digits with an optional sign, blanks around and
// single underscores between digits allowed, as account ids written by other programs come.
// Nothing when the text is not an integer; an integer beyond 64 bits is one, but matches no
// account, so it gives NO_ACCOUNT_KEY as a harmless stand-in.
std::optional<WaitKey> integer_key(std::string_view text) {
    // The blanks trimmed are space, tab, newline, carriage return, form feed and vertical tab.
    auto blank = [](char ch) {
        return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
    };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Runs after the sign is stripped, so `_12`, `12_`, `-_1` and a bare sign give nothing.
    if (text.empty() || text.front() == '_' || text.back() == '_') {
        return std::nullopt;
    }
    uint64_t value = 0;
    bool overflow = false;
    char previous = 0;
    for (char ch : text) {
        if (ch == '_') {
            // Single underscores between digits are skipped, so `1_2` gives 12; `1__2` gives
            // nothing.
            if (previous == '_') {
                return std::nullopt;
            }
        } else if (ch >= '0' && ch <= '9') {
            const auto digit = static_cast<uint64_t>(ch - '0');
            // `value * 10 + digit` fits only while value ≤ (UINT64_MAX − digit) / 10. The scan
            // goes on after an overflow, so a later non-digit still gives nothing rather than
            // `NO_ACCOUNT_KEY`.
            if (overflow || value > (UINT64_MAX - digit) / 10) {
                overflow = true;
            } else {
                value = value * 10 + digit;
            }
        } else {
            return std::nullopt;
        }
        previous = ch;
    }
    if (overflow) {
        return NO_ACCOUNT_KEY;
    }
    // `-0` gives 0. Negative keys reach −(2^64−1) and match no account.
    return negative ? -static_cast<WaitKey>(value) : static_cast<WaitKey>(value);
}

// Reads the `playerWaitTimes` map; when it is missing or not a map, the result is empty. A key
// that is not an integer throws `TimelineError`, which fails the whole build or player read.
std::map<WaitKey, double> waiting_times(const Json& setup) {
    std::map<WaitKey, double> waits;
    auto found = setup.find("playerWaitTimes");
    if (found == setup.end() || !found->is_object()) {
        return waits;
    }
    for (const auto& [key, value] : found->items()) {
        std::optional<WaitKey> id = integer_key(key);
        if (!id) {
            throw TimelineError("ключ времени ожидания не целое число: \"" + key + "\"");
        }
        if (value.is_number()) {
            // Keys such as `7` and `07` give the same integer, so the entry iterated later
            // decides. A non-number there erases an earlier number.
            waits[*id] = value.get<double>();
        } else {
            waits.erase(*id);  // a value that is not a number counts as no waiting time
        }
    }
    return waits;
}

// Missing keys give null. Present values are copied whatever their type.
BattleSetup setup_of(const Json& setup) {
    auto value = [&](const char* key) {
        auto found = setup.find(key);
        return found == setup.end() ? Json(nullptr) : *found;
    };
    return {value("avgMmr"), value("mmType"), value("battleLevel")};
}

// The setup map of the walk's setup packet; an empty map when there is none or it is not a map.
Json setup_map(const Collected& c) {
    // An empty payload is treated as no setup packet. `_parse_setup` gives an empty map when no
    // start reads to a map.
    Json setup = c.setup_payload.empty() ? Json::object() : _parse_setup(c.setup_payload);
    return setup.is_object() ? setup : Json::object();
}

// ---- the roster ----

const Json& field(const Json& row, const char* key) {
    // A reference is returned, so the fallback needs static lifetime.
    static const Json null_value;
    if (!row.is_object()) {
        return null_value;
    }
    auto found = row.find(key);
    return found == row.end() ? null_value : *found;
}

// `value` or 0 for missing, null and zero, as the record keeps hit points: integers stay integers.
Json number_or_zero(const Json& value) { return value.is_number() ? value : Json(0); }

// Damage received plus the non-negative hit points left. If either value is a float, the result is
// a float. For example, 1200 and −5 give 1200, and 800.0 and 300 give 1100.0.
Json max_hp(const Json& row) {
    Json received = number_or_zero(field(row, "damage_received"));
    Json left = number_or_zero(field(row, "hitpoints_left"));
    if (received.is_number_float() || left.is_number_float()) {
        return received.get<double>() + std::max(0.0, left.get<double>());
    }
    return received.get<int64_t>() + std::max<int64_t>(0, left.get<int64_t>());
}

// Looks up the row's integer `account_id`, signed or unsigned, in `waits`. The wait is rounded to
// one place, and zero or non-finite becomes nothing, so 0.04 gives null.
std::optional<double> wait_of(const Json& row, const std::map<WaitKey, double>& waits) {
    const Json& account = field(row, "account_id");
    double wait = 0.0;
    if (account.is_number_integer()) {
        WaitKey id = account.is_number_unsigned() ? static_cast<WaitKey>(account.get<uint64_t>())
                                                  : static_cast<WaitKey>(account.get<int64_t>());
        if (auto found = waits.find(id); found != waits.end()) {
            wait = found->second;
        }
    }
    double rounded = core::round_half_even(wait, 1);
    if (rounded == 0.0 || !std::isfinite(rounded)) {
        return std::nullopt;
    }
    return rounded;
}

struct Bound {
    std::vector<TimelinePlayer> players;
    std::optional<size_t> author;  // the entity of the first player who is the author
    // Players (by index) whose death comes from their track, which the walk did not keep.
    std::vector<size_t> death_from_track;
};

// Ties the named entities that moved to the roster's rows (marking them bound) and makes their
// player entries.
Bound bind_players(Collected& c, const Json& setup, const Json& roster,
                   const std::optional<std::string>& author_nickname) {
    // May throw from `waiting_times`. This happens before any entity is marked bound.
    const std::map<WaitKey, double> waits = waiting_times(setup);

    // Nicknames as the stream spells them may differ in letter case from the record's.
    const bool have_roster = roster.is_object();
    // Maps lowercase nickname to the record's own spelling. If two record nicknames differ only in
    // case, the one iterated later wins.
    std::unordered_map<std::string, std::string> lookup;
    if (have_roster) {
        for (const auto& [nickname, row] : roster.items()) {
            lookup[core::to_lower_ascii(nickname)] = nickname;
        }
    }
    const std::string author_lower = author_nickname ? core::to_lower_ascii(*author_nickname) : std::string();

    Bound out;
    static const Json empty_row = Json::object();
    // Players appear in the order their entities first got names.
    for (size_t i : c.named) {
        Entity& e = c.entities[i];
        // An entity that never moved stays unbound, so all its other data is dropped later.
        if (!e.moved) {
            continue;
        }
        // The first candidate found in the roster, compared without case, is used; otherwise the
        // first candidate. The player keeps the stream's spelling, while `row_key` holds the
        // record's spelling for the lookup.
        const std::string* chosen = &e.names.front();
        const std::string* row_key = chosen;
        for (const std::string& candidate : e.names) {
            if (auto found = lookup.find(core::to_lower_ascii(candidate)); found != lookup.end()) {
                chosen = &candidate;
                row_key = &found->second;
                break;
            }
        }
        // Without a matching row, every field is null and `max_hp` is 0.
        const Json* row = &empty_row;
        if (have_roster) {
            if (auto found = roster.find(*row_key); found != roster.end()) {
                row = &*found;
            }
        }
        TimelinePlayer p;
        p.eid = e.id;
        p.nickname = *chosen;
        p.team = field(*row, "team");
        p.tank_id = field(*row, "tank_id");
        p.clan_tag = field(*row, "clan_tag");
        p.platoon_id = field(*row, "platoon_id");
        p.base_xp = field(*row, "base_xp");
        p.survived = field(*row, "survived");
        p.max_hp = max_hp(*row);
        p.wait = wait_of(*row, waits);
        // Only an explicit `survived == false` gets a death time. The last hit is preferred, and a
        // hit recorded at time 0.0 counts as none.
        if (p.survived.is_boolean() && !p.survived.get<bool>()) {
            if (e.last_hit && *e.last_hit != 0.0) {
                p.death_t = *e.last_hit;
            } else if (c.keep.track(e.id)) {
                p.death_t = _death_time(e.track);
            } else {
                out.death_from_track.push_back(out.players.size());
            }
        }
        // Several players may be flagged as author, but `author` holds only the first one's
        // entity.
        p.is_author = author_nickname && core::to_lower_ascii(*chosen) == author_lower;
        if (p.is_author && !out.author) {
            out.author = i;
        }
        out.players.push_back(std::move(p));
        e.bound = true;
    }
    return out;
}

}  // namespace

// Finds when the tank stopped for good. Walking back, the latest sample more than 1.5 from the
// final point ends the search, and the next sample starts the resting tail.
std::optional<double> _death_time(const std::vector<TrackPoint>& track) {
    if (track.empty()) {
        return std::nullopt;
    }
    const TrackPoint& last = track.back();
    if (track.size() == 1) {
        return last.t;
    }
    size_t start = 1;
    // Index 0 is never tested, so when every later point is within 1.5 of the last one, the tail
    // starts at index 1.
    for (size_t i = track.size() - 1; i >= 1; --i) {
        if (std::hypot(track[i].x - last.x, track[i].z - last.z) > 1.5) {
            start = i + 1;
            break;
        }
    }
    // If the tail began more than 2 s before the final sample, its start is the death time. For t
    // 10, 20, 30, 40 at x 0, 50, 100, 100.5, the tail starts at 30 and 30 is returned.
    start = std::min(start, track.size() - 1);
    double tail = track[start].t;
    return last.t - tail > 2.0 ? tail : last.t;
}

// With no data stream, a default `Timeline` is returned. Its `stream_read` is false, so the writer
// emits only `is_available`.
Timeline build_timeline(const fs::path& path, const Json& roster, double fps,
                        const std::optional<std::string>& author_nickname) {
    std::optional<std::string> member = read_data_stream(path);
    if (!member) {
        return Timeline{};
    }
    return build_timeline_member(*member, roster, fps, author_nickname);
}

Timeline build_timeline_member(std::string_view member, const Json& roster, double fps,
                               const std::optional<std::string>& author_nickname) {
    // fps 10 gives a step of 0.1. fps 0 or below disables thinning.
    const double step = fps > 0 ? 1.0 / fps : 0.0;
    Collected c = collect(packet_stream(member), step, Keep{});
    // The setup must be parsed while `member` still holds the bytes that `setup_payload` views.
    const Json setup = setup_map(c);
    Bound bound = bind_players(c, setup, roster, author_nickname);

    Timeline tl;
    tl.stream_read = true;
    tl.duration = core::round_half_even(c.duration, 1);
    tl.players = std::move(bound.players);
    // Ids never seen in the stream count as unbound.
    auto is_bound = [&](uint32_t id) {
        auto found = c.index.find(id);
        return found != c.index.end() && c.entities[found->second].bound;
    };

    // The bounds cover only the kept points of bound tanks.
    Bounds box;
    bool any_point = false;
    std::vector<double> moved;
    for (size_t i : c.track_order) {
        Entity& e = c.entities[i];
        if (!e.bound) {
            continue;
        }
        // Every entity in `track_order` has at least one point, so `front` exists.
        const TrackPoint& first = e.track.front();
        bool left_spawn = false;
        for (const TrackPoint& p : e.track) {
            if (!any_point) {
                box = {p.x, p.x, p.z, p.z};
                any_point = true;
            }
            box.x_min = std::min(box.x_min, p.x);
            box.x_max = std::max(box.x_max, p.x);
            box.z_min = std::min(box.z_min, p.z);
            box.z_max = std::max(box.z_max, p.z);
            // Each tank adds one time: its first point more than 5 from its first sample.
            if (!left_spawn && std::hypot(p.x - first.x, p.z - first.z) > 5.0) {
                left_spawn = true;
                moved.push_back(p.t);
            }
        }
        // The track is moved out here. `bind_players` has already read tracks for death times, so
        // that order must stay.
        tl.tracks.push_back({e.id, std::move(e.track)});
    }
    if (any_point) {
        tl.bounds = box;
    }
    // The countdown holds every tank at its spawn; the third tank to leave it marks the start, so
    // one early twitch does not.
    std::sort(moved.begin(), moved.end());
    // For move times 31.2, 30.1 and 33.0, sorting gives 30.1, 31.2, 33.0, and the start is 33.0.
    // With fewer than three tanks, the earliest time is used.
    tl.match_start = core::round_half_even(moved.empty() ? 0.0 : moved[moved.size() >= 3 ? 2 : 0], 1);

    for (size_t i : c.turret_order) {
        Entity& e = c.entities[i];
        if (e.bound) {
            tl.turret.push_back({e.id, std::move(e.turret)});
        }
    }

    tl.aim = std::move(c.aim);

    // A row is kept only when both attacker and target are bound. A crit attaches only at the same
    // rounded time on the same target.
    for (DamageRow& row : c.damage) {
        if (!is_bound(row.attacker) || !is_bound(row.target)) {
            continue;
        }
        if (auto crit = c.crits.find({row.t, row.target}); crit != c.crits.end()) {
            row.module = crit->second;
        }
        tl.damage.push_back(row);
    }

    for (size_t i : c.shot_order) {
        Entity& e = c.entities[i];
        if (e.bound) {
            // Shots are stored in stream order, which may not follow time, so they are sorted
            // before output.
            std::sort(e.shots.begin(), e.shots.end());
            tl.shots.push_back({e.id, std::move(e.shots)});
        }
    }

    // The copy is sorted by time, then by reload. An author entity with id 0 gives no reload
    // samples.
    if (bound.author && c.entities[*bound.author].id != 0) {
        auto gun = c.entities[*bound.author].gun;
        std::sort(gun.begin(), gun.end());
        for (const auto& [t, reload] : gun) {
            tl.author_reload.push_back({t, reload});
        }
    }

    // Tracers follow first-shot order and need both a shot and an impact from a bound shooter.
    // `at` finds each id, because every listed id was inserted.
    for (uint32_t id : c.projectile_order) {
        const Projectile& p = c.projectiles.at(id);
        if (p.shot && p.impact && is_bound(p.shot->second)) {
            tl.tracers.push_back({p.shot->first, p.shot->second, p.impact->first, p.impact->second});
        }
    }

    tl.setup = setup_of(setup);
    return tl;
}

// Returns nothing when there is no data stream, unlike `build_timeline`, which returns an empty
// timeline.
std::optional<std::vector<TimelinePlayer>> timeline_players(const fs::path& path, const Json& roster, double fps,
                                                            const std::optional<std::string>& author_nickname) {
    std::optional<std::string> member = read_data_stream(path);
    if (!member) {
        return std::nullopt;
    }
    return timeline_players_member(*member, roster, fps, author_nickname);
}

std::vector<TimelinePlayer> timeline_players_member(std::string_view member, const Json& roster, double fps,
                                                    const std::optional<std::string>& author_nickname) {
    const double step = fps > 0 ? 1.0 / fps : 0.0;
    const std::string_view stream = packet_stream(member);
    // The light walk keeps no tracks but still records hit times for death.
    Collected c = collect(stream, step, Keep{false, nullptr});
    Bound bound = bind_players(c, setup_map(c), roster, author_nickname);
    if (!bound.death_from_track.empty()) {
        // A destroyed tank without recorded damage: its death is read off its track, so walk
        // again keeping the tracks of these tanks alone.
        std::unordered_set<uint32_t> wanted;
        for (size_t i : bound.death_from_track) {
            wanted.insert(bound.players[i].eid);
        }
        // The second walk uses the same stream and step, so thinning matches the full walk.
        // `entity` creates an empty entry for an id that never moved, which gives no death time.
        Collected tracks = collect(stream, step, Keep{false, &wanted});
        for (size_t i : bound.death_from_track) {
            TimelinePlayer& p = bound.players[i];
            p.death_t = _death_time(tracks.entity(p.eid).track);
        }
    }
    return std::move(bound.players);
}

// Keys are written in a fixed order. A timeline whose stream was not read writes only
// `is_available`.
void write_timeline(core::JsonWriter& w, const Timeline& tl, const PlayerKeys& more_player_keys) {
    w.begin_object();
    w.key("is_available");
    w.boolean(tl.is_available());
    if (!tl.stream_read) {
        w.end_object();
        return;
    }
    w.key("duration");
    w.number(tl.duration, 1);
    w.key("match_start");
    w.number(tl.match_start, 1);

    w.key("players");
    w.begin_array();
    for (const TimelinePlayer& p : tl.players) {
        w.begin_object();
        w.key("eid");
        w.number(p.eid);
        w.key("nickname");
        w.string(p.nickname);
        w.key("team");
        w.value(p.team);
        w.key("tank_id");
        w.value(p.tank_id);
        w.key("clan_tag");
        w.value(p.clan_tag);
        w.key("platoon_id");
        w.value(p.platoon_id);
        w.key("base_xp");
        w.value(p.base_xp);
        w.key("survived");
        w.value(p.survived);
        w.key("max_hp");
        w.value(p.max_hp);
        w.key("wait");
        if (p.wait) {
            w.number(*p.wait, 1);
        } else {
            w.null();
        }
        w.key("death_t");
        if (p.death_t) {
            w.number(*p.death_t, 2);
        } else {
            w.null();
        }
        w.key("is_author");
        w.boolean(p.is_author);
        // Extra keys from the caller follow the fixed ones in each player object.
        if (more_player_keys) {
            more_player_keys(w, p);
        }
        w.end_object();
    }
    w.end_array();

    // 16 characters hold any `uint32_t` in decimal. Each returned view points into the same
    // buffer, so it must be written before the next `id_text` call.
    char id[16];
    auto id_text = [&id](uint32_t eid) {
        return std::string_view(id, static_cast<size_t>(std::to_chars(id, id + sizeof id, eid).ptr - id));
    };

    w.key("tracks");
    w.begin_object();
    for (const TankTrack& track : tl.tracks) {
        w.key(id_text(track.eid));
        w.begin_array();
        for (const TrackPoint& p : track.points) {
            w.begin_array();
            w.number(p.t, 2);
            w.number(p.x, 1);
            w.number(p.z, 1);
            w.number(p.yaw, 3);
            w.end_array();
        }
        w.end_array();
    }
    w.end_object();

    w.key("turret");
    w.begin_object();
    for (const TankTurret& turret : tl.turret) {
        w.key(id_text(turret.eid));
        w.begin_array();
        for (const TurretSample& s : turret.samples) {
            w.begin_array();
            w.number(s.t, 2);
            w.number(s.angle, 3);
            w.end_array();
        }
        w.end_array();
    }
    w.end_object();

    w.key("turret_offset");
    w.number(TURRET_OFFSET, 4);

    w.key("aim");
    w.begin_array();
    for (const AimPoint& a : tl.aim) {
        w.begin_array();
        w.number(a.t, 2);
        w.number(a.x, 1);
        w.number(a.z, 1);
        w.end_array();
    }
    w.end_array();

    w.key("damage");
    w.begin_array();
    for (const DamageRow& row : tl.damage) {
        w.begin_array();
        w.number(row.t, 2);
        // Entity ids are strings here and in tracers, matching the object keys of tracks, turret
        // and shots. In `players` the same id is a number.
        w.string(id_text(row.attacker));
        w.string(id_text(row.target));
        w.number(row.points);
        // A crit adds a module and a severity, so such a damage row has six elements instead of
        // four.
        if (row.module) {
            w.number(row.module->module);
            w.number(row.module->severity);
        }
        w.end_array();
    }
    w.end_array();

    w.key("shots");
    w.begin_object();
    for (const TankShots& shots : tl.shots) {
        w.key(id_text(shots.eid));
        w.begin_array();
        for (double t : shots.times) {
            w.number(t, 2);
        }
        w.end_array();
    }
    w.end_object();

    w.key("author_reload");
    w.begin_array();
    for (const ReloadSample& r : tl.author_reload) {
        w.begin_array();
        w.number(r.t, 2);
        w.number(r.seconds, 2);
        w.end_array();
    }
    w.end_array();

    w.key("tracers");
    w.begin_array();
    for (const Tracer& tracer : tl.tracers) {
        w.begin_array();
        w.number(tracer.t, 2);
        w.string(id_text(tracer.shooter));
        w.number(tracer.x, 1);
        w.number(tracer.z, 1);
        w.end_array();
    }
    w.end_array();

    w.key("setup");
    w.begin_object();
    w.key("avgMmr");
    w.value(tl.setup.avg_mmr);
    w.key("mmType");
    w.value(tl.setup.mm_type);
    w.key("battleLevel");
    w.value(tl.setup.battle_level);
    w.end_object();

    // With no track points, `bounds` is an empty object.
    w.key("bounds");
    w.begin_object();
    if (tl.bounds) {
        w.key("x_min");
        w.number(tl.bounds->x_min, 1);
        w.key("x_max");
        w.number(tl.bounds->x_max, 1);
        w.key("z_min");
        w.number(tl.bounds->z_min, 1);
        w.key("z_max");
        w.number(tl.bounds->z_max, 1);
    }
    w.end_object();

    w.end_object();
}

// Writes without extra player keys.
std::string timeline_json(const Timeline& timeline, core::JsonStyle style) {
    core::JsonWriter writer(style);
    write_timeline(writer, timeline);
    return writer.take();
}

}  // namespace korvane_agent::replay_2d
