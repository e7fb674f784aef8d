#pragma once
// The battle timeline: every player tank the replay shows, tied to its row of the battle record
// by the nickname in its creation packet, with its sampled track, turret angles, shots, the damage
// rows between bound tanks, the recording player's reload times and aim points, each tank's time
// of death, the moment the battle started moving and the spread of all positions.
//
// The timeline is a JSON object with fourteen keys in a fixed order (is_available, duration,
// match_start, players, tracks, turret, turret_offset, aim, damage, shots, author_reload,
// tracers, setup, bounds); the clutch count reads it, the replay page embeds and draws it. Times
// are rounded to 2 decimals, coordinates to 1, angles to 3 (core::round_half_even).
//
// Stateless: any number of threads may build timelines at once.

#include <cstdint>
#include <filesystem>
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

// One point of a track, already rounded: time (2 decimals), x and z (1), hull yaw (3).
struct TrackPoint {
    double t = 0, x = 0, z = 0, yaw = 0;
};

// The roster maps nickname -> the player's row of the battle record (account_id, team, tank_id,
// clan_tag, platoon_id, base_xp, survived, damage_received, hitpoints_left; each may be missing).
// A null or non-object roster counts as absent. fps above 0 keeps at most one position, turret
// and aim sample per 1/fps seconds; 0 or below keeps every sample in time order.
//
// {"is_available": false} when the container has no readable "data.wotreplay" member.
// Throws TimelineError when a waiting-time key is not an integer.
core::Json build_timeline(const std::filesystem::path& path, const core::Json& roster = nullptr, double fps = 10.0,
                          const std::optional<std::string>& author_nickname = std::nullopt);

// The same for a "data.wotreplay" member already in memory (header included; see
// read_data_stream). Never answers {"is_available": false} alone: that is the container's case.
core::Json build_timeline_member(std::string_view member, const core::Json& roster = nullptr, double fps = 10.0,
                                 const std::optional<std::string>& author_nickname = std::nullopt);

// When a destroyed tank died, from its track alone: the stream keeps repeating a wreck's frozen
// position, so the death is the start of the still tail (points within 1.5 m of the last one,
// the first point never counted), when that tail lasts more than 2 s; otherwise the tank died on
// the move, at its last point. Nothing for an empty track.
std::optional<double> _death_time(const std::vector<TrackPoint>& track);

}  // namespace korvane_agent::replay_2d
