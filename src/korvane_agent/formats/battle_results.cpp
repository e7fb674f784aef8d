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
#include "korvane_agent/formats/replay_parser.h"

namespace korvane_agent::replay_parser {

namespace pb = protobuf_min;

namespace {

constexpr uint64_t _T_MODE_MAP = 1, _T_TS = 2, _T_WINNER = 3, _T_AUTHOR = 8, _T_ROOM = 9, _T_FREE_XP = 137,
                   _T_PLAYERS = 201, _T_RESULTS = 301, _T_PERSONAL = 302;
constexpr uint64_t _KNOWN_ROOT[] = {_T_MODE_MAP, _T_TS,      _T_WINNER,  _T_AUTHOR,  _T_ROOM,
                                    _T_FREE_XP,  _T_PLAYERS, _T_RESULTS, _T_PERSONAL};
constexpr uint64_t ROOT_ECONOMY = 11, ROOT_AUTHOR_EXTRAS = 150, ROOT_BASE_CREDITS = 183;

struct NamedField {
    uint64_t number;
    const char* key;
};

constexpr NamedField _AUTHOR_FIELDS[] = {
    {2, "credits_total"}, {3, "xp_total"},      {4, "shots"},        {5, "hits"},  {6, "splashes"},
    {7, "penetrations"},  {8, "damage_dealt"}, {101, "account_id"}, {102, "team"},
};

// In the order the keys are written (fields 21 and 22 come before 13).
constexpr NamedField _RESULT_FIELDS[] = {
    {2, "credits_earned"},          {3, "base_xp"},                {4, "shots"},
    {5, "hits_dealt"},              {7, "penetrations_dealt"},     {8, "damage_dealt"},
    {9, "damage_assisted_1"},       {10, "damage_assisted_2"},     {11, "damage_received"},
    {12, "hits_received"},          {21, "capture_points"},        {22, "def_points"},
    {13, "non_pen_hits_received"},  {15, "penetrations_received"}, {16, "enemies_spotted"},
    {17, "enemies_damaged"},        {18, "enemies_destroyed"},     {32, "victory_points_earned"},
    {33, "victory_points_seized"},  {103, "tank_id"},              {117, "damage_blocked"},
};

const std::map<uint64_t, const char*> _RIBBON_TO_STRIPE = {
    {1, "damage"},     {2, "scout"},     {3, "destruction"},        {4, "capture_dom"},
    {5, "block"},      {6, "fire"},      {7, "ammorack"},           {8, "crit"},
    {10, "capture_sup"}, {11, "defense"}, {12, "ram"},              {13, "destruction_upper"},
    {14, "total_destruction"}, {15, "assist_destruction"}, {16, "repair"}, {17, "assist"},
    {18, "heal"},
};

const char* rarity_name(uint64_t level) {
    static const char* names[] = {"common", "rare", "epic", "legendary"};
    return level < 4 ? names[level] : "common";
}

// Achievement ids of list 27 that stand for a player's mastery badge.
int64_t mastery_mark(uint64_t achievement_id) {
    switch (achievement_id) {
        case 476: return 1;
        case 475: return 2;
        case 474: return 3;
        default: return 0;
    }
}

Json nullable(uint64_t value) { return value == 0 ? Json(nullptr) : Json(value); }

Json nullable_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

pb::Message msg_or_empty(const pb::Message& msg, uint64_t field) {
    auto sub = pb::get_msg(msg, field);
    return sub ? std::move(*sub) : pb::Message{};
}

// Each LEN occurrence decoded on its own; a broken one is skipped.
template <typename Visit>
void each_small_entry(const pb::Message& msg, uint64_t field, Visit&& visit) {
    for (const pb::Occurrence& occ : pb::occurrences(msg, field)) {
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

Json module_list(const pb::Message& detail, uint64_t field) {
    Json list = Json::array();
    each_small_entry(detail, field, [&](const pb::Message& entry) {
        list.push_back({{"module", pb::get_uint(entry, 1)}, {"count", pb::get_uint(entry, 2)}});
    });
    return list;
}

int64_t checked_integer(double value, const char* what) {
    if (!std::isfinite(value) || value < -0x1p63 || value >= 0x1p63) {
        throw ReplayParseError(std::string(what) + ": не конечное число");
    }
    return static_cast<int64_t>(value);
}

// The roster: account id -> player object, in order of first appearance.
class Roster {
public:
    Json& find_or_add(uint64_t account_id, bool* added = nullptr) {
        auto it = m_index.find(account_id);
        if (added != nullptr) {
            *added = it == m_index.end();
        }
        if (it != m_index.end()) {
            return m_players[it->second];
        }
        m_index.emplace(account_id, m_players.size());
        m_players.push_back(Json::object());
        return m_players.back();
    }

    const Json* find(uint64_t account_id) const {
        auto it = m_index.find(account_id);
        return it == m_index.end() ? nullptr : &m_players[it->second];
    }

    std::vector<Json>& players() { return m_players; }

private:
    std::unordered_map<uint64_t, size_t> m_index;
    std::vector<Json> m_players;
};

void read_roster(const pb::Message& root, Roster& roster) {
    for (const pb::Message& entry : pb::get_msgs(root, _T_PLAYERS)) {
        uint64_t account_id = pb::get_uint(entry, 1);
        pb::Message info = msg_or_empty(entry, 2);
        // A later entry for the same account replaces the object but keeps its place.
        Json& player = roster.find_or_add(account_id);
        player = Json::object();
        player["account_id"] = account_id;
        player["nickname"] = nullable_text(pb::get_str(info, 1));
        player["platoon_id"] = nullable(pb::get_uint(info, 2));
        player["team"] = nullable(pb::get_uint(info, 3));
        player["clan_tag"] = nullable_text(pb::get_str(info, 5));
        player["rank"] = nullable(pb::get_uint(info, 9));
    }
}

void read_results(const pb::Message& root, Roster& roster, std::unordered_map<uint64_t, uint64_t>& ref_to_account) {
    for (const pb::Message& entry : pb::get_msgs(root, _T_RESULTS)) {
        pb::Message info = msg_or_empty(entry, 2);
        uint64_t account_id = pb::get_uint(info, 101);
        uint64_t ref = pb::get_uint(entry, 1);
        if (ref != 0) {
            ref_to_account[ref] = account_id;
        }
        bool added = false;
        Json& player = roster.find_or_add(account_id, &added);
        if (added) {
            player["account_id"] = account_id;
            for (const char* key : {"nickname", "platoon_id", "team", "clan_tag", "rank"}) {
                player[key] = nullptr;
            }
        }
        for (const NamedField& field : _RESULT_FIELDS) {
            player[field.key] = pb::get_uint(info, field.number);
        }
        int64_t hitpoints = pb::get_int(info, 1);
        player["hitpoints_left"] = hitpoints;
        player["survived"] = hitpoints > 0;
        Json medal_ids = Json::array();
        for (uint64_t id : _read_medal_ids(info)) {
            medal_ids.push_back(id);
        }
        player["medal_ids"] = std::move(medal_ids);

        std::optional<double> rating = pb::get_float(info, 107);
        player["mm_rating"] = rating ? Json(*rating) : Json(nullptr);
        player["display_rating"] =
            rating ? Json(checked_integer(std::trunc(*rating * 10 + 3000), "рейтинг")) : Json(nullptr);
        std::optional<double> delta = pb::get_float(info, 108);
        player["rating_delta"] =
            delta ? Json(checked_integer(std::nearbyint(*delta * 10), "изменение рейтинга")) : Json(nullptr);
        player["damage_assisted"] = pb::get_uint(info, 9) + pb::get_uint(info, 10);
        player["xp_damage"] = pb::get_uint(info, 29);
        player["xp_assist"] = pb::get_uint(info, 30);
        player["xp_team"] = pb::get_uint(info, 31);

        Json achievements = Json::array();
        int64_t mastery = 0;
        for (uint64_t list : {27u, 28u}) {
            each_small_entry(info, list, [&](const pb::Message& item) {
                uint64_t id = pb::get_uint(item, 1);
                achievements.push_back({{"id", id}, {"value", pb::get_uint(item, 2)}, {"g", list}});
                if (list == 27 && mastery == 0) {
                    mastery = mastery_mark(id);
                }
            });
        }
        player["achievements"] = std::move(achievements);
        player["mastery"] = mastery;
    }
}

Json personal_targets(const pb::Message& root, const Roster& roster,
                      const std::unordered_map<uint64_t, uint64_t>& ref_to_account) {
    Json targets = Json::array();
    for (const pb::Message& block : pb::get_msgs(root, _T_PERSONAL)) {
        for (const pb::Message& entry : pb::get_msgs(block, 1)) {
            uint64_t ref = pb::get_uint(entry, 1);
            auto account = ref_to_account.find(ref);
            const Json* player = account == ref_to_account.end() ? nullptr : roster.find(account->second);
            auto player_key = [&](const char* key) {
                return player != nullptr && player->contains(key) ? (*player)[key] : Json(nullptr);
            };
            for (const pb::Message& detail : pb::get_msgs(entry, 2)) {
                Json target = Json::object();
                target["target_ref"] = ref;
                target["target_account_id"] = account == ref_to_account.end() ? Json(nullptr) : Json(account->second);
                target["target_nickname"] = player_key("nickname");
                target["target_tank_id"] = player_key("tank_id");
                target["spotted"] = pb::get_uint(detail, 1) != 0;
                target["killed"] = pb::get_uint(detail, 2) == 0;
                target["penetrations"] = pb::get_uint(detail, 3);
                target["hits"] = pb::get_uint(detail, 4);
                target["crits"] = pb::get_uint(detail, 6);
                target["damage"] = pb::get_uint(detail, 7);
                target["assist"] = pb::get_uint(detail, 8);
                target["modules_damaged"] = module_list(detail, 11);
                target["modules_destroyed"] = module_list(detail, 12);
                targets.push_back(std::move(target));
            }
        }
    }
    return targets;
}

Json stripes(const pb::Message& extras) {
    struct Stripe {
        uint64_t level, count;
        Json object;
    };
    std::vector<Stripe> list;
    each_small_entry(extras, 114, [&](const pb::Message& ribbon) {
        uint64_t number = pb::get_uint(ribbon, 1);
        auto name = _RIBBON_TO_STRIPE.find(number);
        if (name == _RIBBON_TO_STRIPE.end()) {
            return;
        }
        uint64_t level = pb::get_uint(ribbon, 2), count = pb::get_uint(ribbon, 3), value = pb::get_uint(ribbon, 4);
        if (count == 0 && value == 0) {
            return;
        }
        list.push_back({level, count,
                        Json{{"id", name->second}, {"ribbon", number}, {"rarity", rarity_name(level)},
                             {"rarity_level", level}, {"count", count}, {"value", value}}});
    });
    std::stable_sort(list.begin(), list.end(), [](const Stripe& a, const Stripe& b) {
        return a.level != b.level ? a.level > b.level : a.count > b.count;
    });
    Json out = Json::array();
    for (Stripe& stripe : list) {
        out.push_back(std::move(stripe.object));
    }
    return out;
}

Json economy(const pb::Message& root, const pb::Message& extras, uint64_t credits_total) {
    pb::Message xp_msg = msg_or_empty(root, ROOT_ECONOMY);
    Json xp = Json::object();
    const std::pair<const char*, std::pair<uint64_t, uint64_t>> pairs[] = {
        {"damage", {1, 2}}, {"assist", {3, 4}}, {"active", {5, 6}},
        {"team", {7, 8}},   {"free", {13, 14}}, {"combat_total", {18, 19}},
    };
    for (const auto& [key, fields] : pairs) {
        xp[key] = Json{{"base", pb::get_uint(xp_msg, fields.first)}, {"premium", pb::get_uint(xp_msg, fields.second)}};
    }
    xp["total_premium"] = pb::get_uint(xp_msg, 19);
    uint64_t special_award = pb::get_uint(extras, 2);
    Json credits = Json::object();
    credits["base"] = pb::get_uint(root, ROOT_BASE_CREDITS);
    credits["premium"] = credits_total > special_award ? credits_total - special_award : 0;
    credits["special_award"] = special_award;
    return Json{{"xp", std::move(xp)}, {"credits", std::move(credits)}};
}

// Team ascending (no team counts as 9), then damage dealt descending; ties keep roster order.
Json sorted_players(std::vector<Json>& players) {
    auto team_of = [](const Json& p) -> uint64_t {
        const Json& team = p["team"];
        return team.is_number_unsigned() ? team.get<uint64_t>() : 9;
    };
    auto damage_of = [](const Json& p) -> uint64_t {
        auto it = p.find("damage_dealt");
        return it != p.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
    };
    std::vector<size_t> order(players.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        uint64_t ta = team_of(players[a]), tb = team_of(players[b]);
        return ta != tb ? ta < tb : damage_of(players[a]) > damage_of(players[b]);
    });
    Json out = Json::array();
    for (size_t i : order) {
        out.push_back(std::move(players[i]));
    }
    return out;
}

}  // namespace

Json parse_battle_results(std::string_view data) {
    UnpickledResults unpickled = _unpickle_dat(data);
    const pb::Message root = pb::decode(unpickled.message);

    uint64_t mode_map = pb::get_uint(root, _T_MODE_MAP);
    uint64_t map_id = mode_map & 0xFFFF;
    uint64_t mode_flag = (mode_map >> 16) & 0xFF;
    int64_t timestamp = pb::get_int(root, _T_TS);
    uint64_t winner = pb::get_uint(root, _T_WINNER);
    uint64_t room_id = pb::get_uint(root, _T_ROOM);

    pb::Message author_msg = msg_or_empty(root, _T_AUTHOR);
    pb::Message extras = msg_or_empty(root, ROOT_AUTHOR_EXTRAS);
    Json author = Json::object();
    for (const NamedField& field : _AUTHOR_FIELDS) {
        author[field.key] = pb::get_uint(author_msg, field.number);
    }
    int64_t hitpoints = pb::get_int(author_msg, 1);
    author["hitpoints_left"] = hitpoints;
    author["survived"] = hitpoints > 0;
    author["free_xp"] = pb::get_uint(root, _T_FREE_XP);
    author["mastery"] = pb::get_uint(extras, 18);

    Roster roster;
    std::unordered_map<uint64_t, uint64_t> ref_to_account;
    read_roster(root, roster);
    read_results(root, roster, ref_to_account);

    author["personal_targets"] = personal_targets(root, roster, ref_to_account);
    author["stripes"] = stripes(extras);
    author["economy"] = economy(root, extras, pb::get_uint(author_msg, 2));

    uint64_t author_account = pb::get_uint(author_msg, 101);
    if (const Json* me = roster.find(author_account)) {
        author["nickname"] = (*me)["nickname"];
        author["clan_tag"] = (*me)["clan_tag"];
    }
    Json players = sorted_players(roster.players());

    uint64_t author_team = pb::get_uint(author_msg, 102);
    std::string result = winner == 0 ? "draw" : (author_team != 0 && author_team == winner) ? "victory" : "defeat";

    Json achievements = Json::array();
    for (std::string& id : earned_achievements(root, author, players, result)) {
        achievements.push_back(std::move(id));
    }
    author["earned_achievements"] = std::move(achievements);

    Json battle = Json::object();
    battle["map_id"] = map_id;
    auto name = map_name(static_cast<int64_t>(map_id));
    battle["map_name"] = name ? Json(std::string(*name)) : Json(nullptr);
    battle["mode_flag"] = mode_flag;
    battle["room_type_id"] = room_id;
    auto room = room_id <= INT64_MAX ? room_type(static_cast<int64_t>(room_id)) : std::nullopt;
    battle["room_type"] = room ? Json(std::string(*room)) : Json(nullptr);
    battle["timestamp"] = timestamp;
    // A time no calendar of years 1 to 9999 holds (only a corrupt file has one) reads as unknown
    // rather than costing the battle.
    auto finished = timestamp == 0 ? std::nullopt : core::iso_utc(timestamp);
    battle["finished_at"] = finished ? Json(*finished) : Json(nullptr);
    battle["winner_team"] = nullable(winner);
    battle["result"] = result;

    Json unknown = Json::array();
    for (const auto& [number, occurrences] : root.fields) {
        if (std::find(std::begin(_KNOWN_ROOT), std::end(_KNOWN_ROOT), number) == std::end(_KNOWN_ROOT)) {
            unknown.push_back(number);
        }
    }

    Json record = Json::object();
    record["arena_unique_id"] = unpickled.arena_unique_id;
    record["battle"] = std::move(battle);
    record["author"] = std::move(author);
    record["players"] = std::move(players);
    record["_unknown_tags"] = std::move(unknown);
    return record;
}

}  // namespace korvane_agent::replay_parser
