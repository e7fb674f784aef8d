#pragma once
// What the history views read of one stored payload (BattleView), the two readers that fill it,
// and what the journal and the insights make of it. Internal to state/: the store's views
// (store_views.cpp) and the public functions of history.h are built from these.
//
// Thread safety: a PayloadReader or an InsightsBuilder is used by one thread at a time; the
// functions keep no state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "korvane_agent/state/history.h"
#include "korvane_agent/state/history_keys.h"

namespace korvane_agent::state::history {

using core::Json;

// Deeper text is refused by core::parse_untrusted; the fast reader hands it over instead.
inline constexpr int MAX_DEPTH = 128;

// The spare bytes the fast reader reads past the end of a payload (simdjson's padding; the fast
// reader checks that the two agree).
inline constexpr std::size_t PAYLOAD_PADDING = 64;

enum BattleKey {
    b_map_id,
    b_map_name,
    b_mode_flag,
    b_result,
    b_room_type,
    b_room_type_id,
    b_finished_at,
    b_duration_s
};
inline constexpr Keys<8> BATTLE_KEYS({"map_id", "map_name", "mode_flag", "result", "room_type", "room_type_id",
                                      "finished_at", "duration_s"});

enum AuthorKey {
    a_account_id,
    a_nickname,
    a_tank_name,
    a_damage_dealt,
    a_credits_total,
    a_xp_total,
    a_free_xp,
    a_survived,
    a_shots,
    a_hits,
    a_penetrations,
    a_team,
    a_earned_achievements,
    a_personal_targets
};
inline constexpr Keys<14> AUTHOR_KEYS({"account_id", "nickname", "tank_name", "damage_dealt", "credits_total",
                                       "xp_total", "free_xp", "survived", "shots", "hits", "penetrations", "team",
                                       "earned_achievements", "personal_targets"});

enum TargetKey { t_target_tank_id, t_target_account_id, t_damage, t_penetrations, t_hits, t_killed };
inline constexpr Keys<6> TARGET_KEYS({"target_tank_id", "target_account_id", "damage", "penetrations", "hits",
                                      "killed"});

enum PlayerKey {
    p_account_id,
    p_nickname,
    p_clan_tag,
    p_team,
    p_platoon_id,
    p_tank_id,
    p_damage_dealt,
    p_enemies_destroyed,
    p_damage_assisted,
    p_damage_blocked,
    p_enemies_spotted,
    p_base_xp,
    p_survived,
    p_credits_earned,
    p_def_points,
    p_capture_points,
    p_damage_received,
    p_penetrations_received,
    p_damage_assisted_1,
    p_damage_assisted_2,
    p_xp_damage,
    p_xp_assist,
    p_xp_team,
    p_victory_points_earned,
    p_victory_points_seized,
    p_mastery,
    p_display_rating,
    p_medal_ids
};
inline constexpr Keys<28> PLAYER_KEYS({"account_id",
                                       "nickname",
                                       "clan_tag",
                                       "team",
                                       "platoon_id",
                                       "tank_id",
                                       "damage_dealt",
                                       "enemies_destroyed",
                                       "damage_assisted",
                                       "damage_blocked",
                                       "enemies_spotted",
                                       "base_xp",
                                       "survived",
                                       "credits_earned",
                                       "def_points",
                                       "capture_points",
                                       "damage_received",
                                       "penetrations_received",
                                       "damage_assisted_1",
                                       "damage_assisted_2",
                                       "xp_damage",
                                       "xp_assist",
                                       "xp_team",
                                       "victory_points_earned",
                                       "victory_points_seized",
                                       "mastery",
                                       "display_rating",
                                       "medal_ids"});

template <std::size_t N>
struct Fields {
    std::array<Json, N> v;  // null until read: a missing key reads as null
    const Json& operator[](int key) const { return v[static_cast<std::size_t>(key)]; }
};

using Player = Fields<28>;
using Target = Fields<6>;

// What the views read of one payload. Objects the record lacks (or holds as another kind of
// value) read as empty; array elements that are not objects are not players or targets.
struct BattleView {
    Json server;
    Json arena_unique_id;
    Json clutch_1vn;
    Fields<8> battle;
    Fields<14> author;  // personal_targets stays null: the entries are in `targets`
    std::vector<Target> targets;
    std::vector<Player> players;

    void reset_record() {
        arena_unique_id = nullptr;
        clutch_1vn = nullptr;
        battle = {};
        author = {};
        targets.clear();
        players.clear();
    }
};

// Fills `view` from the whole parsed value of `text`; false when the payload is not an object
// holding a `parsed` object.
bool read_reference(std::string_view text, BattleView& view);

class FastReader;

// Reads one payload; false when it is not a battle the views show. The fast reader hands every
// text it does not vouch for to the reference reader, so both give the same answer.
class PayloadReader {
public:
    explicit PayloadReader(Reader reader);
    ~PayloadReader();
    PayloadReader(const PayloadReader&) = delete;
    PayloadReader& operator=(const PayloadReader&) = delete;

    bool read(const std::string& payload, BattleView& view);

private:
    Reader m_reader;
    std::unique_ptr<FastReader> m_fast;
};

// One journal row of a stored battle.
Json journal_row(const JournalSource& row, const BattleView& b);

// The journal row of a battle without its first two members (the row's id and status, which
// come from the stored row when the journal is read): the text core::dump writes for
// journal_row's answer, from the first member after "status" to the closing brace.
std::string journal_tail(const BattleView& b);
// Appends the journal row of `tail` for the row `arena_unique_id` and `status`: the same bytes as
// core::dump (spaced) of journal_row's answer.
void append_journal_row(std::string& out, std::string_view arena_unique_id, std::string_view status,
                        std::string_view tail);

// What the insights count of one battle, whoever asks: the per-battle half of the insights, so
// that a battle can be reduced once (when it is stored) and counted on every call. Values keep
// their exact JSON type, since the totals and the answer depend on it.
struct BattleFacts {
    enum Result : uint8_t { victory, defeat, other };
    struct Person {
        std::string account_id;  // the id as text
        Json nickname;           // null unless truthy (only truthy names rename a person)
        Json clan_tag;           // null unless truthy
    };
    struct Hit {
        std::string account_id;
        Json damage;
        bool killed = false;
    };

    bool counted = false;  // false when the author has no account id: the battle is not counted
    std::string owner;     // the author's account id as text
    Result result = other;
    Json damage, spot, block, track;
    std::vector<Person> opponents;  // the other team's players, in roster order
    std::vector<Hit> hits;          // the author's targets that have an account id
    Json clutch;                    // the clutch entry, or null when the battle is none
    bool platoon = false;
    std::vector<Person> partners;  // the author's platoon mates, in roster order
};

// The facts of one battle read into `b`.
BattleFacts facts_of(const BattleView& b);

// The facts as bytes and back: decode_facts(encode_facts(f)) gives f again, every value with its
// JSON type. decode_facts answers false on bytes it did not write (they are then left out).
std::string encode_facts(const BattleFacts& facts);
bool decode_facts(std::string_view bytes, BattleFacts& facts);

// What the store keeps beside a payload: whether it is a battle the views show, its journal tail
// and its encoded facts. Raise DIGEST_VERSION whenever what the views compute from a payload
// changes (the journal's members, the medal names, the facts or their encoding): digests of an
// older version are ignored and built again.
inline constexpr int64_t DIGEST_VERSION = 1;
struct Digest {
    bool ok = false;
    std::string journal;
    std::string insights;
};
Digest digest_of(PayloadReader& reader, BattleView& view, const std::string& payload);

// The insights, fed battle by battle in storage order.
class InsightsBuilder {
public:
    explicit InsightsBuilder(const InsightsOptions& options);
    ~InsightsBuilder();
    InsightsBuilder(const InsightsBuilder&) = delete;
    InsightsBuilder& operator=(const InsightsBuilder&) = delete;

    void add(const BattleView& b);  // add(facts_of(b))
    void add(const BattleFacts& facts);
    Json result();

private:
    class Counts;
    std::unique_ptr<Counts> m_counts;
};

}  // namespace korvane_agent::state::history
