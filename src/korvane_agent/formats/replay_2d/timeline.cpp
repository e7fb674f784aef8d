#include "korvane_agent/formats/replay_2d/timeline.h"

#include <algorithm>
#include <array>
#include <cerrno>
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

double round_t(double t) { return core::round_half_even(t, 2); }
double round_xz(double v) { return core::round_half_even(v, 1); }
double round_angle(double a) { return core::round_half_even(a, 3); }

// A sample is worth keeping only when its time and values are real numbers inside the battle:
// a corrupt time would otherwise stop the track for good (every later sample looks earlier), and
// a NaN has no place in the JSON.
bool sane_sample(double t, std::initializer_list<double> values) {
    if (!std::isfinite(t) || t >= _TIME_LIMIT) {
        return false;
    }
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Whether a sample at `t` is kept after one kept at `last` (nothing when none was kept yet).
bool due(const std::optional<double>& last, double t, double step) {
    return !last || t - *last >= step;
}

struct TurretSample {
    double t = 0, angle = 0;
};

struct Entity {
    uint32_t id = 0;
    std::vector<std::string> names;  // the first creation packet's name candidates
    std::vector<TrackPoint> track;
    std::optional<double> last_pos;  // unrounded time of the last kept position
    std::vector<TurretSample> turret;
    std::optional<double> last_turret;
    std::vector<double> shots;                        // rounded times, in stream order
    std::vector<std::pair<double, double>> gun;       // [t, reload], rounded
    std::optional<double> last_hit;                   // latest rounded time it received damage
    bool bound = false;
};

struct DamageRow {
    double t = 0;
    uint32_t attacker = 0, target = 0;
    uint16_t points = 0;
};

struct DamageKey {
    double t;
    uint32_t attacker, target;
    uint16_t points;
    bool operator==(const DamageKey&) const = default;
};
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

struct Projectile {
    std::optional<std::pair<double, uint32_t>> shot;  // rounded time, shooter
    std::optional<std::pair<double, double>> impact;  // rounded x, z
};

// Everything one walk over the packets collects.
struct Collected {
    double duration = 0.0;
    std::string_view setup_payload;
    bool have_setup = false;
    std::vector<Entity> entities;
    std::unordered_map<uint32_t, size_t> index;
    std::vector<size_t> named;         // entities in the order they got name candidates
    std::vector<size_t> track_order;   // ... of their first position sample
    std::vector<size_t> turret_order;  // ... of their first turret sample
    std::vector<size_t> shot_order;    // ... of their first shot
    std::vector<std::array<double, 3>> aim;
    std::optional<double> last_aim;
    std::vector<DamageRow> damage;
    std::unordered_set<DamageKey, DamageKeyHash> damage_seen;
    std::unordered_map<HitKey, std::pair<uint8_t, uint8_t>, HitKeyHash> crits;
    std::unordered_map<uint32_t, Projectile> projectiles;
    std::vector<uint32_t> projectile_order;  // by first shot

    size_t slot(uint32_t id) {
        auto [it, fresh] = index.try_emplace(id, entities.size());
        if (fresh) {
            entities.push_back({});
            entities.back().id = id;
        }
        return it->second;
    }
    Entity& entity(uint32_t id) { return entities[slot(id)]; }
};

void on_event(Collected& c, double t, std::string_view payload) {
    auto event = decode_event(payload);
    if (!event || !std::isfinite(t)) {
        return;  // an event without a real time cannot be placed on the timeline
    }
    double t2 = round_t(t);
    switch (event->code) {
    case _EVT_DAMAGE:
        if (auto hit = decode_damage(event->body); hit && hit->points != 0) {
            if (c.damage_seen.insert({t2, hit->attacker, hit->target, hit->points}).second) {
                c.damage.push_back({t2, hit->attacker, hit->target, hit->points});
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
            if (c.entities[i].shots.empty()) {
                c.shot_order.push_back(i);
            }
            c.entities[i].shots.push_back(t2);
            if (shot->projectile) {
                Projectile& p = c.projectiles[*shot->projectile];
                if (!p.shot) {
                    c.projectile_order.push_back(*shot->projectile);
                }
                p.shot = std::make_pair(t2, shot->shooter);
            }
        }
        break;
    case _EVT_PROJECTILE:
        if (auto impact = decode_impact(event->body); impact && std::isfinite(impact->x) && std::isfinite(impact->z)) {
            c.projectiles[impact->projectile].impact = std::make_pair(round_xz(impact->x), round_xz(impact->z));
        }
        break;
    case _EVT_GUN:
        if (auto gun = decode_gun_state(event->body)) {
            c.entity(gun->entity_id).gun.emplace_back(t2, core::round_half_even(gun->reload, 2));
        }
        break;
    default:
        break;
    }
}

Collected collect(std::string_view stream, double step) {
    Collected c;
    for (const Packet& packet : _iter_packets(stream)) {
        double t = packet.time;
        if (t > c.duration && t < _TIME_LIMIT) {
            c.duration = t;
        }
        switch (packet.type) {
        case _T_SETUP:
            if (!c.have_setup) {
                c.have_setup = true;
                c.setup_payload = packet.payload;
            }
            break;
        case _T_SPAWN:
            if (packet.payload.size() >= _SPAWN_MIN_SIZE) {
                if (auto spawn = decode_spawn(packet.payload); spawn && !spawn->names.empty()) {
                    size_t i = c.slot(spawn->entity_id);
                    if (c.entities[i].names.empty()) {
                        c.entities[i].names = std::move(spawn->names);
                        c.named.push_back(i);
                    }
                }
            }
            break;
        case _T_POS:
            if (auto pos = decode_position(packet.payload); pos && sane_sample(t, {pos->x, pos->z, pos->hull_yaw})) {
                size_t i = c.slot(pos->entity_id);
                Entity& e = c.entities[i];
                if (due(e.last_pos, t, step)) {
                    if (e.track.empty()) {
                        c.track_order.push_back(i);
                    }
                    e.track.push_back({round_t(t), round_xz(pos->x), round_xz(pos->z), round_angle(pos->hull_yaw)});
                    e.last_pos = t;
                }
            }
            break;
        case _T_AIM:
            if (auto aim = decode_aim(packet.payload); aim && sane_sample(t, {aim->x, aim->z}) && due(c.last_aim, t, step)) {
                c.aim.push_back({round_t(t), round_xz(aim->x), round_xz(aim->z)});
                c.last_aim = t;
            }
            break;
        case _T_TURRET:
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
    auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; };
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
    if (text.empty() || text.front() == '_' || text.back() == '_') {
        return std::nullopt;
    }
    uint64_t value = 0;
    bool overflow = false;
    char previous = 0;
    for (char ch : text) {
        if (ch == '_') {
            if (previous == '_') {
                return std::nullopt;
            }
        } else if (ch >= '0' && ch <= '9') {
            const auto digit = static_cast<uint64_t>(ch - '0');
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
    return negative ? -static_cast<WaitKey>(value) : static_cast<WaitKey>(value);
}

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
            waits[*id] = value.get<double>();
        } else {
            waits.erase(*id);  // a value that is not a number counts as no waiting time
        }
    }
    return waits;
}

Json setup_json(const Json& setup) {
    Json out = Json::object();
    for (const char* key : {"avgMmr", "mmType", "battleLevel"}) {
        auto found = setup.find(key);
        out[key] = found == setup.end() ? Json(nullptr) : *found;
    }
    return out;
}

// ---- the roster ----

const Json& field(const Json& row, const char* key) {
    static const Json null_value;
    if (!row.is_object()) {
        return null_value;
    }
    auto found = row.find(key);
    return found == row.end() ? null_value : *found;
}

// `value` or 0 for missing, null and zero, as the record keeps hit points: integers stay integers.
Json number_or_zero(const Json& value) {
    return value.is_number() ? value : Json(0);
}

Json max_hp(const Json& row) {
    Json received = number_or_zero(field(row, "damage_received"));
    Json left = number_or_zero(field(row, "hitpoints_left"));
    if (received.is_number_float() || left.is_number_float()) {
        return received.get<double>() + std::max(0.0, left.get<double>());
    }
    return received.get<int64_t>() + std::max<int64_t>(0, left.get<int64_t>());
}

Json wait_json(const Json& row, const std::map<WaitKey, double>& waits) {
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
        return nullptr;
    }
    return rounded;
}

// A small array of numbers, built in place: tracks hold tens of thousands of these, and the
// initializer-list constructor copies every element once more.
template <typename... Numbers>
Json numbers(Numbers... values) {
    Json out(Json::value_t::array);
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(sizeof...(values));
    (items.emplace_back(values), ...);
    return out;
}

Json point_json(const TrackPoint& p) { return numbers(p.t, p.x, p.z, p.yaw); }

}  // namespace

std::optional<double> _death_time(const std::vector<TrackPoint>& track) {
    if (track.empty()) {
        return std::nullopt;
    }
    const TrackPoint& last = track.back();
    if (track.size() == 1) {
        return last.t;
    }
    size_t start = 1;
    for (size_t i = track.size() - 1; i >= 1; --i) {
        if (std::hypot(track[i].x - last.x, track[i].z - last.z) > 1.5) {
            start = i + 1;
            break;
        }
    }
    start = std::min(start, track.size() - 1);
    double tail = track[start].t;
    return last.t - tail > 2.0 ? tail : last.t;
}

Json build_timeline(const fs::path& path, const Json& roster, double fps, const std::optional<std::string>& author_nickname) {
    std::optional<std::string> member = read_data_stream(path);
    if (!member) {
        return Json{{"is_available", false}};
    }
    return build_timeline_member(*member, roster, fps, author_nickname);
}

Json build_timeline_member(std::string_view member, const Json& roster, double fps,
                           const std::optional<std::string>& author_nickname) {
    const double step = fps > 0 ? 1.0 / fps : 0.0;
    Collected c = collect(packet_stream(member), step);

    Json setup = c.setup_payload.empty() ? Json::object() : _parse_setup(c.setup_payload);
    if (!setup.is_object()) {
        setup = Json::object();
    }
    const std::map<WaitKey, double> waits = waiting_times(setup);

    for (const DamageRow& row : c.damage) {
        std::optional<double>& last = c.entity(row.target).last_hit;
        last = std::max(last.value_or(row.t), row.t);
    }

    // Nicknames as the stream spells them may differ in letter case from the record's.
    const bool have_roster = roster.is_object();
    std::unordered_map<std::string, std::string> lookup;
    if (have_roster) {
        for (const auto& [nickname, row] : roster.items()) {
            lookup[core::to_lower_ascii(nickname)] = nickname;
        }
    }
    const std::string author_lower = author_nickname ? core::to_lower_ascii(*author_nickname) : std::string();

    Json players = Json::array();
    std::optional<size_t> author;
    static const Json empty_row = Json::object();
    for (size_t i : c.named) {
        Entity& e = c.entities[i];
        if (e.track.empty()) {
            continue;
        }
        const std::string* chosen = &e.names.front();
        const std::string* row_key = chosen;
        for (const std::string& candidate : e.names) {
            if (auto found = lookup.find(core::to_lower_ascii(candidate)); found != lookup.end()) {
                chosen = &candidate;
                row_key = &found->second;
                break;
            }
        }
        const Json* row = &empty_row;
        if (have_roster) {
            if (auto found = roster.find(*row_key); found != roster.end()) {
                row = &*found;
            }
        }
        Json death = nullptr;
        const Json& survived = field(*row, "survived");
        if (survived.is_boolean() && !survived.get<bool>()) {
            if (e.last_hit && *e.last_hit != 0.0) {
                death = *e.last_hit;
            } else if (auto when = _death_time(e.track)) {
                death = *when;
            }
        }
        bool is_author = author_nickname && core::to_lower_ascii(*chosen) == author_lower;
        if (is_author && !author) {
            author = i;
        }
        players.push_back(Json{{"eid", e.id},
                               {"nickname", *chosen},
                               {"team", field(*row, "team")},
                               {"tank_id", field(*row, "tank_id")},
                               {"clan_tag", field(*row, "clan_tag")},
                               {"platoon_id", field(*row, "platoon_id")},
                               {"base_xp", field(*row, "base_xp")},
                               {"survived", survived},
                               {"max_hp", max_hp(*row)},
                               {"wait", wait_json(*row, waits)},
                               {"death_t", std::move(death)},
                               {"is_author", is_author}});
        e.bound = true;
    }
    auto bound = [&](uint32_t id) {
        auto found = c.index.find(id);
        return found != c.index.end() && c.entities[found->second].bound;
    };

    Json tracks = Json::object();
    double x_min = 0, x_max = 0, z_min = 0, z_max = 0;
    bool any_point = false;
    std::vector<double> moved;
    for (size_t i : c.track_order) {
        const Entity& e = c.entities[i];
        if (!e.bound) {
            continue;
        }
        Json points = Json::array();
        points.get_ref<Json::array_t&>().reserve(e.track.size());
        const TrackPoint& first = e.track.front();
        bool left_spawn = false;
        for (const TrackPoint& p : e.track) {
            points.push_back(point_json(p));
            if (!any_point) {
                x_min = x_max = p.x;
                z_min = z_max = p.z;
                any_point = true;
            }
            x_min = std::min(x_min, p.x);
            x_max = std::max(x_max, p.x);
            z_min = std::min(z_min, p.z);
            z_max = std::max(z_max, p.z);
            if (!left_spawn && std::hypot(p.x - first.x, p.z - first.z) > 5.0) {
                left_spawn = true;
                moved.push_back(p.t);
            }
        }
        tracks[std::to_string(e.id)] = std::move(points);
    }
    // The countdown holds every tank at its spawn; the third tank to leave it marks the start, so
    // one early twitch does not.
    std::sort(moved.begin(), moved.end());
    double match_start = moved.empty() ? 0.0 : moved[moved.size() >= 3 ? 2 : 0];

    Json turret = Json::object();
    for (size_t i : c.turret_order) {
        const Entity& e = c.entities[i];
        if (!e.bound) {
            continue;
        }
        Json samples = Json::array();
        for (const TurretSample& s : e.turret) {
            samples.push_back(numbers(s.t, s.angle));
        }
        turret[std::to_string(e.id)] = std::move(samples);
    }

    Json aim = Json::array();
    aim.get_ref<Json::array_t&>().reserve(c.aim.size());
    for (const auto& a : c.aim) {
        aim.push_back(numbers(a[0], a[1], a[2]));
    }

    Json damage = Json::array();
    for (const DamageRow& row : c.damage) {
        if (!bound(row.attacker) || !bound(row.target)) {
            continue;
        }
        Json out = Json::array({row.t, std::to_string(row.attacker), std::to_string(row.target), row.points});
        if (auto crit = c.crits.find({row.t, row.target}); crit != c.crits.end()) {
            out.push_back(crit->second.first);
            out.push_back(crit->second.second);
        }
        damage.push_back(std::move(out));
    }

    Json shots = Json::object();
    for (size_t i : c.shot_order) {
        Entity& e = c.entities[i];
        if (!e.bound) {
            continue;
        }
        std::sort(e.shots.begin(), e.shots.end());
        shots[std::to_string(e.id)] = e.shots;
    }

    Json author_reload = Json::array();
    if (author && c.entities[*author].id != 0) {
        auto gun = c.entities[*author].gun;
        std::sort(gun.begin(), gun.end());
        for (const auto& [t, reload] : gun) {
            author_reload.push_back(Json::array({t, reload}));
        }
    }

    Json tracers = Json::array();
    for (uint32_t id : c.projectile_order) {
        const Projectile& p = c.projectiles.at(id);
        if (p.shot && p.impact && bound(p.shot->second)) {
            tracers.push_back(Json::array({p.shot->first, std::to_string(p.shot->second), p.impact->first, p.impact->second}));
        }
    }

    Json bounds = Json::object();
    if (any_point) {
        bounds = Json{{"x_min", x_min}, {"x_max", x_max}, {"z_min", z_min}, {"z_max", z_max}};
    }

    const bool available = !players.empty();
    return Json{{"is_available", available},
                {"duration", core::round_half_even(c.duration, 1)},
                {"match_start", core::round_half_even(match_start, 1)},
                {"players", std::move(players)},
                {"tracks", std::move(tracks)},
                {"turret", std::move(turret)},
                {"turret_offset", 3.1416},
                {"aim", std::move(aim)},
                {"damage", std::move(damage)},
                {"shots", std::move(shots)},
                {"author_reload", std::move(author_reload)},
                {"tracers", std::move(tracers)},
                {"setup", setup_json(setup)},
                {"bounds", std::move(bounds)}};
}

}  // namespace korvane_agent::replay_2d
