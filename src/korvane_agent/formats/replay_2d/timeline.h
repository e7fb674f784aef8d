#pragma once
// The battle timeline: every player tank the replay shows, tied to its row of the battle record
// by the nickname in its creation packet, with its sampled track, turret angles, shots, the damage
// rows between bound tanks, the recording player's reload times and aim points, each tank's time
// of death, the moment the battle started moving and the spread of all positions.
//
// build_timeline fills plain structs; timeline_json / write_timeline turn them into the JSON the
// replay page embeds and `--telemetry` prints: an object with fourteen keys in a fixed order
// (is_available, duration, match_start, players, tracks, turret, turret_offset, aim, damage,
// shots, author_reload, tracers, setup, bounds). Times are rounded to 2 decimals, coordinates to
// 1, angles to 3 (core::round_half_even); the structs hold the values already rounded. The clutch
// count needs only the players, and timeline_players gives them without collecting the rest.
//
// Stateless: any number of threads may build timelines at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace korvane_agent::replay_2d {

// Raised only for a waiting-time key of the setup block that is not an integer; every other
// kind of damage yields a smaller (or unavailable) timeline instead.
class TimelineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Packet times from here on are not battle time but damage (a battle lasts minutes): they do
// not count towards the duration, and position, turret and aim samples this late are dropped.
inline constexpr double _TIME_LIMIT = 100000.0;

// π as the timeline gives it: the gun points along hull yaw + turret angle + this.
inline constexpr double TURRET_OFFSET = 3.1416;

// One point of a track, already rounded: time (2 decimals), x and z (1), hull yaw (3).
struct TrackPoint {
    double t = 0, x = 0, z = 0, yaw = 0;
};

// One bound tank. The roster fields hold the value of the player's row as it is (any JSON value,
// normally an integer, text or boolean), null when the row lacks the key.
struct TimelinePlayer {
    uint32_t eid = 0;
    std::string nickname;  // the chosen name candidate, spelled as in the stream
    core::Json team, tank_id, clan_tag, platoon_id, base_xp, survived;
    // damage_received + max(0, hitpoints_left), missing or null counting as 0: an integer, or a
    // floating-point number when either is one.
    core::Json max_hp;
    std::optional<double> wait;     // queue waiting time, 1 decimal; nothing when missing or 0.0
    std::optional<double> death_t;  // when the row says the tank did not survive
    bool is_author = false;
};

// Series keyed by a bound tank, in the order of each tank's first sample.
struct TankTrack {
    uint32_t eid = 0;
    std::vector<TrackPoint> points;
};
struct TurretSample {
    double t = 0, angle = 0;  // 2 and 3 decimals; the angle relative to the hull, in [0, 2π)
};
struct TankTurret {
    uint32_t eid = 0;
    std::vector<TurretSample> samples;
};
struct TankShots {
    uint32_t eid = 0;
    std::vector<double> times;  // ascending
};

struct AimPoint {
    double t = 0, x = 0, z = 0;
};

// Damage between two bound tanks, with the module the recording player hit on the target at the
// same rounded time, when there was one.
struct ModuleHit {
    uint8_t module = 0;    // 31 engine, 32 ammunition rack, 33 fuel tank, 34 tracks, 35 gun, 36 turret
    uint8_t severity = 0;  // 1 damaged, 2 destroyed
};
struct DamageRow {
    double t = 0;
    uint32_t attacker = 0, target = 0;
    uint16_t points = 0;
    std::optional<ModuleHit> module;
};

struct ReloadSample {
    double t = 0, seconds = 0;
};

// A shot of a bound tank whose projectile landed: when it was fired and where it landed.
struct Tracer {
    double t = 0;
    uint32_t shooter = 0;
    double x = 0, z = 0;
};

struct Bounds {
    double x_min = 0, x_max = 0, z_min = 0, z_max = 0;
};

// Three values of the setup block as decoded (any JSON value), null when it lacks them.
struct BattleSetup {
    core::Json avg_mmr, mm_type, battle_level;
};

struct Timeline {
    // False when the container had no readable "data.wotreplay" member: everything else is empty
    // and the JSON is {"is_available": false} alone.
    bool stream_read = false;
    double duration = 0;                  // 1 decimal
    double match_start = 0;               // 1 decimal
    std::vector<TimelinePlayer> players;  // in the order their entities first got names
    std::vector<TankTrack> tracks;
    std::vector<TankTurret> turret;
    std::vector<AimPoint> aim;
    std::vector<DamageRow> damage;            // stream order
    std::vector<TankShots> shots;             // order of each tank's first shot
    std::vector<ReloadSample> author_reload;  // by time, then reload time
    std::vector<Tracer> tracers;              // order of each projectile's first shot
    BattleSetup setup;
    std::optional<Bounds> bounds;  // nothing when there is no track

    bool is_available() const { return !players.empty(); }
};

// The roster maps nickname -> the player's row of the battle record (account_id, team, tank_id,
// clan_tag, platoon_id, base_xp, survived, damage_received, hitpoints_left; each may be missing).
// A null or non-object roster counts as absent. fps above 0 keeps at most one position, turret
// and aim sample per 1/fps seconds; 0 or below keeps every sample in time order.
//
// stream_read false when the container has no readable "data.wotreplay" member.
// Throws TimelineError when a waiting-time key is not an integer.
Timeline build_timeline(const std::filesystem::path& path, const core::Json& roster = nullptr, double fps = 10.0,
                        const std::optional<std::string>& author_nickname = std::nullopt);

// The same for a "data.wotreplay" member already in memory (header included; see
// read_data_stream); stream_read is always true.
Timeline build_timeline_member(std::string_view member, const core::Json& roster = nullptr, double fps = 10.0,
                               const std::optional<std::string>& author_nickname = std::nullopt);

// The players build_timeline would give, without collecting tracks, turret, aim, shots or
// tracers: the walk notes only names, whether a tank moved and the damage each received, and
// walks again for the tracks of destroyed tanks only when one lacks recorded damage. Nothing
// when the container has no readable member. Throws as build_timeline does.
std::optional<std::vector<TimelinePlayer>> timeline_players(
    const std::filesystem::path& path, const core::Json& roster = nullptr, double fps = 10.0,
    const std::optional<std::string>& author_nickname = std::nullopt);
std::vector<TimelinePlayer> timeline_players_member(std::string_view member, const core::Json& roster = nullptr,
                                                    double fps = 10.0,
                                                    const std::optional<std::string>& author_nickname = std::nullopt);

// Writes the timeline's JSON as the next value of `writer`. `more_player_keys`, when given, is
// called inside each player's object after its twelve keys, to add keys of the caller's own
// (the replay page adds what it knows of each tank).
using PlayerKeys = std::function<void(core::JsonWriter&, const TimelinePlayer&)>;
void write_timeline(core::JsonWriter& writer, const Timeline& timeline, const PlayerKeys& more_player_keys = {});

// The timeline's JSON text alone.
std::string timeline_json(const Timeline& timeline, core::JsonStyle style);

// When a destroyed tank died, from its track alone: the stream keeps repeating a wreck's frozen
// position, so the death is the start of the still tail (points within 1.5 m of the last one,
// the first point never counted), when that tail lasts more than 2 s; otherwise the tank died on
// the move, at its last point. Nothing for an empty track.
std::optional<double> _death_time(const std::vector<TrackPoint>& track);

}  // namespace korvane_agent::replay_2d
