#pragma once
// The battle record in plain structs, as the decoders fill it, and its two outward forms: JSON text
// written straight from the structs, and the ordered JSON tree that most callers read.
//
// The structs hold exactly what the record's JSON holds, in the same order, so that writing them
// gives the text the record has always had. Integers read from the message are 0 when missing;
// the members noted "0 is null" are written as null when 0. The few values copied unconverted from
// a replay's meta.json (any JSON value) are kept as core::Json.
//
// Plain values: copy and move freely; nothing refers to the bytes they were decoded from.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace korvane_agent::replay_parser {

struct ModuleCount {
    uint64_t module = 0;
    uint64_t count = 0;
};

struct PersonalTarget {
    uint64_t target_ref = 0;
    std::optional<uint64_t> target_account_id;   // absent: the reference matched no result entry
    std::optional<std::string> target_nickname;  // the matched player's name, when it has one
    std::optional<uint64_t> target_tank_id;      // the matched player's tank, when it has results
    bool spotted = false;
    bool killed = false;
    uint64_t penetrations = 0, hits = 0, crits = 0, damage = 0, assist = 0;
    std::vector<ModuleCount> modules_damaged;
    std::vector<ModuleCount> modules_destroyed;
};

struct Stripe {
    std::string_view id;  // the stripe's name (a constant)
    uint64_t ribbon = 0;
    std::string_view rarity;  // "common", "rare", "epic" or "legendary" (a constant)
    uint64_t rarity_level = 0, count = 0, value = 0;
};

struct XpPair {
    uint64_t base = 0;
    uint64_t premium = 0;
};

struct Economy {
    XpPair damage, assist, active, team, free, combat_total;
    uint64_t total_premium = 0;
    uint64_t credits_base = 0, credits_premium = 0, special_award = 0;
};

struct Achievement {
    uint64_t id = 0;
    uint64_t value = 0;
    uint64_t g = 0;  // the list it came from: 27 or 28
};

struct PlayerRecord {
    // The roster keys, which every player carries.
    uint64_t account_id = 0;
    std::optional<std::string> nickname;
    uint64_t platoon_id = 0;  // 0 is null
    uint64_t team = 0;        // 0 is null
    std::optional<std::string> clan_tag;
    uint64_t rank = 0;  // 0 is null

    // Present only for a player with a result entry.
    bool has_result = false;
    uint64_t credits_earned = 0, base_xp = 0, shots = 0, hits_dealt = 0, penetrations_dealt = 0, damage_dealt = 0,
             damage_assisted_1 = 0, damage_assisted_2 = 0, damage_received = 0, hits_received = 0, capture_points = 0,
             def_points = 0, non_pen_hits_received = 0, penetrations_received = 0, enemies_spotted = 0,
             enemies_damaged = 0, enemies_destroyed = 0, victory_points_earned = 0, victory_points_seized = 0,
             tank_id = 0, damage_blocked = 0;
    int64_t hitpoints_left = 0;
    bool survived = false;
    std::vector<uint64_t> medal_ids;
    std::optional<double> mm_rating;
    std::optional<int64_t> display_rating;
    std::optional<int64_t> rating_delta;
    uint64_t damage_assisted = 0, xp_damage = 0, xp_assist = 0, xp_team = 0;
    std::vector<Achievement> achievements;
    int64_t mastery = 0;
};

struct BattleInfo {
    core::Json map_id;    // the message's number; a replay's meta may put any value here
    core::Json map_name;  // text or null; a replay's meta may put any value here
    uint64_t mode_flag = 0;
    uint64_t room_type_id = 0;
    std::optional<std::string_view> room_type;  // a constant
    int64_t timestamp = 0;
    std::optional<std::string> finished_at;
    uint64_t winner_team = 0;  // 0 is null
    std::string_view result;   // "victory", "defeat" or "draw"
    // From a replay's meta (BattleRecord::has_meta): unconverted values.
    core::Json duration_s;
    core::Json arena_bonus_type;
    std::optional<std::string> started_at;  // absent when meta has no usable start time
};

struct AuthorRecord {
    uint64_t credits_total = 0, xp_total = 0, shots = 0, hits = 0, splashes = 0, penetrations = 0, damage_dealt = 0,
             account_id = 0, team = 0;
    int64_t hitpoints_left = 0;
    bool survived = false;
    uint64_t free_xp = 0;
    uint64_t mastery = 0;
    std::vector<PersonalTarget> personal_targets;
    std::vector<Stripe> stripes;
    Economy economy;
    // With the author in the roster, `nickname` and `clan_tag` follow `economy`; otherwise a
    // replay's meta puts `nickname` after `earned_achievements`, and without meta it is absent.
    bool in_roster = false;
    core::Json nickname;  // the roster's text or null; meta's "playerName", unconverted
    std::optional<std::string> clan_tag;
    std::vector<std::string> earned_achievements;
    // From a replay's meta (BattleRecord::has_meta): unconverted values.
    core::Json tank_name;
    core::Json camouflage_id;
};

struct RecordSource {
    std::string_view kind;  // "replay" or "battle_results"
    std::string file;       // the file's name, valid UTF-8
};

struct BattleRecord {
    std::string arena_unique_id;
    BattleInfo battle;
    AuthorRecord author;
    std::vector<PlayerRecord> players;  // in record order: by team, then damage dealt
    std::vector<uint64_t> unknown_tags;
    // A replay whose meta.json said something: the meta keys of `battle` and `author`, and
    // `client_version`, are part of the record.
    bool has_meta = false;
    core::Json client_version;
    std::optional<RecordSource> source;  // absent for the bare battle-results decoding
};

// The record as JSON text in `style` (what `--parse` prints, without its final line end).
std::string record_text(const BattleRecord& record, core::JsonStyle style);

// The record as an ordered JSON tree; core::dump of it gives record_text's text.
core::Json record_json(const BattleRecord& record);

}  // namespace korvane_agent::replay_parser
