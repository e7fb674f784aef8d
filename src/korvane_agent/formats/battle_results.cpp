// The battle-results protobuf message, mapped onto the battle record's `battle`, `author` and
// `players`. No schema is published for this message: the field numbers below are all we know,
// and the root numbers outside _KNOWN_ROOT are listed in `_unknown_tags` so that a client update
// that moves fields gets noticed.
//
// Sub-messages fetched with get_msg/get_msgs must decode, or the file fails; the small list
// entries decoded here one by one (achievements, module entries, ribbons) are skipped when broken.

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "core/text.h"
#include "korvane_agent/formats/battle_record.h"
#include "korvane_agent/formats/replay_parser.h"

namespace korvane_agent::replay_parser {

namespace pb = protobuf_min;

namespace {

// Field numbers of the root message; these nine make up _KNOWN_ROOT, and any other number found on
// the root lands in _unknown_tags.
constexpr uint64_t _T_MODE_MAP = 1, _T_TS = 2, _T_WINNER = 3, _T_AUTHOR = 8, _T_ROOM = 9, _T_FREE_XP = 137,
                   _T_PLAYERS = 201, _T_RESULTS = 301, _T_PERSONAL = 302;
constexpr uint64_t _KNOWN_ROOT[] = {_T_MODE_MAP, _T_TS,      _T_WINNER,  _T_AUTHOR,  _T_ROOM,
                                    _T_FREE_XP,  _T_PLAYERS, _T_RESULTS, _T_PERSONAL};
// Root fields that are read but are not in _KNOWN_ROOT, so when present they are also listed in
// _unknown_tags.
constexpr uint64_t ROOT_ECONOMY = 11, ROOT_AUTHOR_EXTRAS = 150, ROOT_BASE_CREDITS = 183;

// Pairs a field number with a pointer to an unsigned member, so a table drives a loop of get_uint
// reads instead of one line per figure.
template <typename Record>
struct NumberedField {
    uint64_t number;
    uint64_t Record::*member;
};

// Read from the author message (root field 8) by decode_battle_results; a missing field leaves 0.
constexpr NumberedField<AuthorRecord> _AUTHOR_FIELDS[] = {
    {2, &AuthorRecord::credits_total}, {3, &AuthorRecord::xp_total},     {4, &AuthorRecord::shots},
    {5, &AuthorRecord::hits},          {6, &AuthorRecord::splashes},     {7, &AuthorRecord::penetrations},
    {8, &AuthorRecord::damage_dealt},  {101, &AuthorRecord::account_id}, {102, &AuthorRecord::team},
};

// The unsigned figures of a result entry (the record writes them in its own key order).
constexpr NumberedField<PlayerRecord> _RESULT_FIELDS[] = {
    {2, &PlayerRecord::credits_earned},         {3, &PlayerRecord::base_xp},
    {4, &PlayerRecord::shots},                  {5, &PlayerRecord::hits_dealt},
    {7, &PlayerRecord::penetrations_dealt},     {8, &PlayerRecord::damage_dealt},
    {9, &PlayerRecord::damage_assisted_1},      {10, &PlayerRecord::damage_assisted_2},
    {11, &PlayerRecord::damage_received},       {12, &PlayerRecord::hits_received},
    {21, &PlayerRecord::capture_points},        {22, &PlayerRecord::def_points},
    {13, &PlayerRecord::non_pen_hits_received}, {15, &PlayerRecord::penetrations_received},
    {16, &PlayerRecord::enemies_spotted},       {17, &PlayerRecord::enemies_damaged},
    {18, &PlayerRecord::enemies_destroyed},     {32, &PlayerRecord::victory_points_earned},
    {33, &PlayerRecord::victory_points_seized}, {103, &PlayerRecord::tank_id},
    {117, &PlayerRecord::damage_blocked},
};

// Ribbon number to stripe name; 9 has no entry, so such a ribbon, like any number above 18, is
// dropped by stripes().
const std::map<uint64_t, const char*> _RIBBON_TO_STRIPE = {
    {1, "damage"},     {2, "scout"},     {3, "destruction"},        {4, "capture_dom"},
    {5, "block"},      {6, "fire"},      {7, "ammorack"},           {8, "crit"},
    {10, "capture_sup"}, {11, "defense"}, {12, "ram"},              {13, "destruction_upper"},
    {14, "total_destruction"}, {15, "assist_destruction"}, {16, "repair"}, {17, "assist"},
    {18, "heal"},
};

const char* rarity_name(uint64_t level) {
    static const char* names[] = {"common", "rare", "epic", "legendary"};
    // Levels 0 to 3 name themselves; any higher level falls back to common while
    // Stripe::rarity_level keeps the raw number, e.g. level 6 gives rarity common with
    // rarity_level 6.
    return level < 4 ? names[level] : "common";
}

// Achievement ids of list 27 that stand for a player's mastery badge.
int64_t mastery_mark(uint64_t achievement_id) {
    // 476, 475 and 474 give marks 1, 2 and 3; any other id gives 0, which read_results takes as no
    // mark found yet.
    switch (achievement_id) {
        case 476: return 1;
        case 475: return 2;
        case 474: return 3;
        default: return 0;
    }
}


// An absent field gives an empty message, so the reads on it yield 0 or nothing, as for any
// missing field.
pb::Message msg_or_empty(const pb::Message& msg, uint64_t field) {
    auto sub = pb::get_msg(msg, field);
    return sub ? std::move(*sub) : pb::Message{};
}

// Each LEN occurrence decoded on its own; a broken one is skipped.
template <typename Visit>
void each_small_entry(const pb::Message& msg, uint64_t field, Visit&& visit) {
    for (const pb::Occurrence& occ : pb::occurrences(msg, field)) {
        // Only length-delimited occurrences can hold a sub-message; any other wire type, or bytes
        // that fail to decode, drops just that entry while the rest of the list is kept.
        if (occ.wire_type != pb::LEN) {
            continue;
        }
        pb::Message entry;
        try {
            entry = pb::decode(occ.bytes);
        } catch (const pb::DecodeError&) {
            continue;
        }
        visit(entry);
    }
}

std::vector<ModuleCount> module_list(const pb::Message& detail, uint64_t field) {
    std::vector<ModuleCount> list;
    each_small_entry(detail, field, [&](const pb::Message& entry) {
        // Entry field 1 is the module, field 2 its count.
        list.push_back({pb::get_uint(entry, 1), pb::get_uint(entry, 2)});
    });
    return list;
}

int64_t checked_integer(double value, const char* what) {
    // The range [-2^63, 2^63) is exactly what int64_t holds, so the cast below is defined; NaN,
    // infinities and anything outside throw ReplayParseError and fail the whole decode.
    if (!std::isfinite(value) || value < -0x1p63 || value >= 0x1p63) {
        throw ReplayParseError(std::string(what) + ": не конечное число");
    }
    return static_cast<int64_t>(value);
}

// The roster: account id -> player, in order of first appearance.
class Roster {
public:
    PlayerRecord& find_or_add(uint64_t account_id, bool* added = nullptr) {
        // try_emplace stores the new player's future index in one look-up; the returned reference
        // points into a vector, so it lasts only until the next insertion.
        auto [it, inserted] = m_index.try_emplace(account_id, m_players.size());
        if (added != nullptr) {
            *added = inserted;
        }
        if (inserted) {
            m_players.emplace_back();
        }
        return m_players[it->second];
    }

    // nullptr when the account appeared in neither the roster nor the results.
    const PlayerRecord* find(uint64_t account_id) const {
        auto it = m_index.find(account_id);
        return it == m_index.end() ? nullptr : &m_players[it->second];
    }

    // Mutable so sorted_players can move the players out; the roster's own entries are left
    // moved-from after that.
    std::vector<PlayerRecord>& players() { return m_players; }

private:
    std::unordered_map<uint64_t, size_t> m_index;
    std::vector<PlayerRecord> m_players;
};

void read_roster(const pb::Message& root, Roster& roster) {
    // Each entry: field 1 the account id, field 2 the info message with nickname 1, platoon 2,
    // team 3, clan tag 5 and rank 9.
    for (const pb::Message& entry : pb::get_msgs(root, _T_PLAYERS)) {
        uint64_t account_id = pb::get_uint(entry, 1);
        pb::Message info = msg_or_empty(entry, 2);
        // A later entry for the same account replaces the player but keeps its place.
        PlayerRecord& player = roster.find_or_add(account_id);
        // Reset before filling, so no value from an earlier entry for the same account survives.
        player = PlayerRecord{};
        player.account_id = account_id;
        player.nickname = pb::get_str(info, 1);
        player.platoon_id = pb::get_uint(info, 2);
        player.team = pb::get_uint(info, 3);
        player.clan_tag = pb::get_str(info, 5);
        player.rank = pb::get_uint(info, 9);
    }
}

// Runs after read_roster so result entries merge into roster players; it also fills
// ref_to_account, which personal_targets needs.
void read_results(const pb::Message& root, Roster& roster, std::unordered_map<uint64_t, uint64_t>& ref_to_account) {
    for (const pb::Message& entry : pb::get_msgs(root, _T_RESULTS)) {
        pb::Message info = msg_or_empty(entry, 2);
        uint64_t account_id = pb::get_uint(info, 101);
        uint64_t ref = pb::get_uint(entry, 1);
        // A reference of 0 is not mapped, so a personal target with ref 0 matches nobody; a later
        // entry with the same ref replaces its account.
        if (ref != 0) {
            ref_to_account[ref] = account_id;
        }
        bool added = false;
        PlayerRecord& player = roster.find_or_add(account_id, &added);
        // A result for an account outside the roster is appended after the roster's players, its
        // roster keys left null (no nickname or clan tag, team 0).
        if (added) {
            player.account_id = account_id;  // the roster keys stay null
        }
        // A second entry for the same account writes its values over the first.
        player.has_result = true;
        for (const auto& field : _RESULT_FIELDS) {
            player.*field.member = pb::get_uint(info, field.number);
        }
        player.hitpoints_left = pb::get_int(info, 1);
        // Field 1 of the info is signed; survived is false at 0 hitpoints or below.
        player.survived = player.hitpoints_left > 0;
        player.medal_ids = _read_medal_ids(info);

        std::optional<double> rating = pb::get_float(info, 107);
        player.mm_rating = rating;
        // Example: a rating of 12.34 gives 123.4 + 3000 = 3123.4, truncated toward zero to 3123.
        player.display_rating = rating ? std::optional<int64_t>(checked_integer(std::trunc(*rating * 10 + 3000), "рейтинг"))
                                       : std::nullopt;
        std::optional<double> delta = pb::get_float(info, 108);
        // nearbyint rounds in the current mode, ties to even by default: a delta of 0.25 gives 2.5
        // and is stored as 2; -1.26 gives -12.6 and is stored as -13.
        player.rating_delta =
            delta ? std::optional<int64_t>(checked_integer(std::nearbyint(*delta * 10), "изменение рейтинга"))
                  : std::nullopt;
        // The sum of fields 9 and 10, the same two stored as damage_assisted_1 and
        // damage_assisted_2.
        player.damage_assisted = pb::get_uint(info, 9) + pb::get_uint(info, 10);
        player.xp_damage = pb::get_uint(info, 29);
        player.xp_assist = pb::get_uint(info, 30);
        player.xp_team = pb::get_uint(info, 31);

        // Cleared so a second result entry for the account replaces the list rather than appending
        // to it.
        player.achievements.clear();
        int64_t mastery = 0;
        // List 27 is read before list 28; mastery takes the mark of the first list-27 id that has
        // one, and later ids cannot change it.
        for (uint64_t list : {27u, 28u}) {
            each_small_entry(info, list, [&](const pb::Message& item) {
                uint64_t id = pb::get_uint(item, 1);
                player.achievements.push_back({id, pb::get_uint(item, 2), list});
                if (list == 27 && mastery == 0) {
                    mastery = mastery_mark(id);
                }
            });
        }
        player.mastery = mastery;
    }
}

// Root field 302 holds blocks; each block's field-1 entries name a target reference (field 1) and
// its details (field 2), and every detail becomes its own PersonalTarget, so a target with two
// details appears twice.
std::vector<PersonalTarget> personal_targets(const pb::Message& root, const Roster& roster,
                                             const std::unordered_map<uint64_t, uint64_t>& ref_to_account) {
    std::vector<PersonalTarget> targets;
    for (const pb::Message& block : pb::get_msgs(root, _T_PERSONAL)) {
        for (const pb::Message& entry : pb::get_msgs(block, 1)) {
            uint64_t ref = pb::get_uint(entry, 1);
            auto account = ref_to_account.find(ref);
            // Every account in ref_to_account was added to the roster by read_results, so a found
            // reference always yields a player; only its nickname may still be absent.
            const PlayerRecord* player = account == ref_to_account.end() ? nullptr : roster.find(account->second);
            for (const pb::Message& detail : pb::get_msgs(entry, 2)) {
                PersonalTarget& target = targets.emplace_back();
                target.target_ref = ref;
                if (account != ref_to_account.end()) {
                    target.target_account_id = account->second;
                }
                if (player != nullptr) {
                    target.target_nickname = player->nickname;
                    if (player->has_result) {
                        target.target_tank_id = player->tank_id;
                    }
                }
                target.spotted = pb::get_uint(detail, 1) != 0;
                // killed is true when detail field 2 is 0 or missing, while spotted is true when
                // field 1 is non-zero.
                target.killed = pb::get_uint(detail, 2) == 0;
                target.penetrations = pb::get_uint(detail, 3);
                target.hits = pb::get_uint(detail, 4);
                target.crits = pb::get_uint(detail, 6);
                target.damage = pb::get_uint(detail, 7);
                target.assist = pb::get_uint(detail, 8);
                target.modules_damaged = module_list(detail, 11);
                target.modules_destroyed = module_list(detail, 12);
            }
        }
    }
    return targets;
}

std::vector<Stripe> stripes(const pb::Message& extras) {
    std::vector<Stripe> list;
    // Ribbons are extras field 114: number in field 1, level 2, count 3, value 4.
    each_small_entry(extras, 114, [&](const pb::Message& ribbon) {
        uint64_t number = pb::get_uint(ribbon, 1);
        auto name = _RIBBON_TO_STRIPE.find(number);
        if (name == _RIBBON_TO_STRIPE.end()) {
            return;
        }
        uint64_t level = pb::get_uint(ribbon, 2), count = pb::get_uint(ribbon, 3), value = pb::get_uint(ribbon, 4);
        // A ribbon with neither count nor value is left out.
        if (count == 0 && value == 0) {
            return;
        }
        list.push_back({name->second, number, rarity_name(level), level, count, value});
    });
    // Highest rarity level first, then higher count; the sort is stable, so ties keep the
    // message's order. Example: (level 1, count 5) and (level 2, count 1) put the level-2 stripe
    // first.
    std::stable_sort(list.begin(), list.end(), [](const Stripe& a, const Stripe& b) {
        return a.rarity_level != b.rarity_level ? a.rarity_level > b.rarity_level : a.count > b.count;
    });
    return list;
}

Economy economy(const pb::Message& root, const pb::Message& extras, uint64_t credits_total) {
    // The XP pairs come from root field 11 as (base, premium) field numbers; the credits come from
    // root field 183 and extras field 2.
    pb::Message xp = msg_or_empty(root, ROOT_ECONOMY);
    auto pair = [&](uint64_t base, uint64_t premium) { return XpPair{pb::get_uint(xp, base), pb::get_uint(xp, premium)}; };
    Economy out;
    out.damage = pair(1, 2);
    out.assist = pair(3, 4);
    out.active = pair(5, 6);
    out.team = pair(7, 8);
    out.free = pair(13, 14);
    out.combat_total = pair(18, 19);
    // Field 19 is also combat_total's premium half, so the two always hold the same value.
    out.total_premium = pb::get_uint(xp, 19);
    out.special_award = pb::get_uint(extras, 2);
    out.credits_base = pb::get_uint(root, ROOT_BASE_CREDITS);
    // The author's total less the special award, held at 0: a total of 50000 with an award of 2000
    // gives 48000; with an award of 60000 it gives 0.
    out.credits_premium = credits_total > out.special_award ? credits_total - out.special_award : 0;
    return out;
}

// Team ascending (no team counts as 9), then damage dealt descending; ties keep roster order.
std::vector<PlayerRecord> sorted_players(std::vector<PlayerRecord>& players) {
    // A player without a team sorts as team 9, after every real team up to 8. Indices are sorted
    // and each record is then moved once; the input vector is left moved-from.
    auto team_of = [](const PlayerRecord& p) -> uint64_t { return p.team != 0 ? p.team : 9; };
    std::vector<size_t> order(players.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        uint64_t ta = team_of(players[a]), tb = team_of(players[b]);
        // Example: team 2 with 1500 damage, team 1 with 300 and team 1 with 900 come out as team
        // 1/900, team 1/300, team 2/1500.
        return ta != tb ? ta < tb : players[a].damage_dealt > players[b].damage_dealt;
    });
    std::vector<PlayerRecord> out;
    out.reserve(players.size());
    for (size_t i : order) {
        out.push_back(std::move(players[i]));
    }
    return out;
}

}  // namespace

BattleRecord decode_battle_results(std::string_view data) {
    // _unpickle_dat yields the protobuf message bytes and the arena id; everything below reads the
    // decoded root.
    UnpickledResults unpickled = _unpickle_dat(data);
    const pb::Message root = pb::decode(unpickled.message);
    BattleRecord record;
    record.arena_unique_id = std::move(unpickled.arena_unique_id);

    uint64_t mode_map = pb::get_uint(root, _T_MODE_MAP);
    // Root field 1 packs two values: the low 16 bits are the map id and the next 8 bits the mode
    // flag; bits above 24 are dropped. Example: 0x0301002A gives map 42 and mode flag 1.
    uint64_t map_id = mode_map & 0xFFFF;
    BattleInfo& battle = record.battle;
    battle.map_id = map_id;
    auto name = map_name(static_cast<int64_t>(map_id));
    // An id that map_name does not know is stored as null.
    battle.map_name = name ? Json(std::string(*name)) : Json(nullptr);
    battle.mode_flag = (mode_map >> 16) & 0xFF;
    battle.timestamp = pb::get_int(root, _T_TS);
    battle.winner_team = pb::get_uint(root, _T_WINNER);
    battle.room_type_id = pb::get_uint(root, _T_ROOM);
    // room_type takes a signed id, so an id above INT64_MAX gets no name rather than turning
    // negative.
    battle.room_type = battle.room_type_id <= INT64_MAX ? room_type(static_cast<int64_t>(battle.room_type_id))
                                                        : std::nullopt;
    // A time no calendar of years 1 to 9999 holds (only a corrupt file has one) reads as unknown
    // rather than costing the battle.
    battle.finished_at = battle.timestamp == 0 ? std::nullopt : core::iso_utc(battle.timestamp);

    pb::Message author_msg = msg_or_empty(root, _T_AUTHOR);
    pb::Message extras = msg_or_empty(root, ROOT_AUTHOR_EXTRAS);
    AuthorRecord& author = record.author;
    for (const auto& field : _AUTHOR_FIELDS) {
        author.*field.member = pb::get_uint(author_msg, field.number);
    }
    author.hitpoints_left = pb::get_int(author_msg, 1);
    author.survived = author.hitpoints_left > 0;
    author.free_xp = pb::get_uint(root, _T_FREE_XP);
    // The author's mastery comes from extras field 18, not from the achievement lists that give
    // the players' marks.
    author.mastery = pb::get_uint(extras, 18);

    Roster roster;
    std::unordered_map<uint64_t, uint64_t> ref_to_account;
    // Roster first, then results: the results merge into roster players and complete
    // ref_to_account, which personal_targets reads next.
    read_roster(root, roster);
    read_results(root, roster, ref_to_account);

    author.personal_targets = personal_targets(root, roster, ref_to_account);
    author.stripes = stripes(extras);
    // Needs credits_total, filled by the author table loop above.
    author.economy = economy(root, extras, author.credits_total);

    // Must run before sorted_players, which moves the roster's players out and would leave find
    // pointing at emptied records.
    if (const PlayerRecord* me = roster.find(author.account_id)) {
        author.in_roster = true;
        author.nickname = me->nickname ? Json(*me->nickname) : Json(nullptr);
        author.clan_tag = me->clan_tag;
    }
    record.players = sorted_players(roster.players());

    // No winner is a draw; a victory needs a non-zero author team equal to the winner, so an
    // author without a team is given defeat in any battle with a winner. Example: winner 2, author
    // team 1 gives defeat.
    battle.result = battle.winner_team == 0                                        ? "draw"
                    : (author.team != 0 && author.team == battle.winner_team) ? "victory"
                                                                                   : "defeat";
    // Placed after sorting and after the result is set, since both are passed in.
    author.earned_achievements =
        earned_achievements(root, author.mastery, author.account_id, record.players, battle.result);

    for (const auto& [number, occurrences] : root.fields) {
        // A linear search over nine numbers for each root field; every unlisted number, including
        // 11, 150 and 183, is recorded.
        if (std::find(std::begin(_KNOWN_ROOT), std::end(_KNOWN_ROOT), number) == std::end(_KNOWN_ROOT)) {
            record.unknown_tags.push_back(number);
        }
    }
    return record;
}

// The same decoding, returned as the ordered JSON tree.
Json parse_battle_results(std::string_view data) { return record_json(decode_battle_results(data)); }

}  // namespace korvane_agent::replay_parser
