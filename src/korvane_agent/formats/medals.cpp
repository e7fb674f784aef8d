// The author's medals. The message states them three incomplete ways (achievement names for the
// author, numeric medal ids per player, the mastery badge); a few medals the game gives the
// battle's leader in a metric are stated nowhere and are derived from the players' figures.

#include <algorithm>
#include <map>

#include "core/text.h"
#include "korvane_agent/formats/battle_record.h"
#include "korvane_agent/formats/replay_parser.h"

namespace korvane_agent::replay_parser {

namespace pb = protobuf_min;

namespace {

// Keys are the lowercased text after "avatar_", matched whole; a name found here takes the mapped
// identifier (for example "high_caliber" becomes "mainGun"), and any other name falls through to
// camel_identifier.
const std::map<std::string, std::string, std::less<>> _MEDAL_ALIAS = {
    {"warrior", "warrior"},     {"high_caliber", "mainGun"},   {"maingun", "mainGun"},
    {"sniper", "sniper"},       {"invincible", "invincible"},  {"supporter", "supporter"},
    {"scout", "scout"},         {"evileye", "evileye"},        {"defender", "defender"},
    {"steelwall", "steelwall"}, {"invader", "invader"},        {"raider", "raider"},
    {"brothersinarms", "medalBrothersInArms"},                 {"tankexpert", "tankExpert"},
    {"patrolduty", "patrolDuty"}, {"reaper", "medalRadleyWalters"}, {"duelist", "medalDeLanglade"},
    {"handofdeath", "medalNikolas"}, {"rassenay", "heroesOfRassenay"},
};

// Matched against only the first underscore-separated piece of the lowercased key, so "xp_total"
// is skipped just as "xp" is.
constexpr std::string_view _MEDAL_SKIP[] = {"xp", "wins", "draws", "losses", "battles", "damagerating"};

// Maps mastery levels 1 to 4 to badge identifiers; 0 and anything above 4 give nullptr, and then
// earned_achievements adds no badge.
const char* mastery_identifier(uint64_t mastery) {
    switch (mastery) {
        case 4: return "markOfMastery";
        case 3: return "markOfMasteryI";
        case 2: return "markOfMasteryII";
        case 1: return "markOfMasteryIII";
        default: return nullptr;
    }
}

// A metric of a player object; missing or null counts as 0.
__int128 metric(const Json& player, std::string_view key) {
    // Unsigned and signed JSON integers are both read exactly because __int128 holds the full
    // uint64 and int64 ranges; floats, strings, booleans and null all give 0.
    auto it = player.find(key);
    if (it == player.end()) {
        return 0;
    }
    if (it->is_number_unsigned()) {
        return it->get<uint64_t>();
    }
    if (it->is_number_integer()) {
        return it->get<int64_t>();
    }
    return 0;
}

// What the derived medals read of one player. `metric` is the figure a leader is sought in.
struct Figures {
    // Kept separate from the metric fields so that a missing id never equals a real account id of
    // 0.
    std::optional<__int128> account_id;  // absent when the player has none
    __int128 metric = 0, base_xp = 0, damage_blocked = 0, hits_received = 0;
    bool survived = false;
};

// Account ids are unsigned 64-bit numbers: compared as such, one at 2^63 or above still finds its row.
bool is_account(const Figures& player, uint64_t account_id) {
    return player.account_id && *player.account_id == static_cast<__int128>(account_id);
}

std::vector<Figures> figures_of(const Json& players, std::string_view key) {
    std::vector<Figures> out;
    for (const Json& player : players) {
        Figures& f = out.emplace_back();
        // Only a numeric account_id sets the id; with any other value it stays absent, and
        // is_account never matches that player.
        if (auto id = player.find("account_id"); id != player.end() && id->is_number()) {
            f.account_id = metric(player, "account_id");
        }
        // The empty key is what _steelwall passes, because steelwall reads only blocked damage,
        // hits and base experience.
        f.metric = key.empty() ? 0 : metric(player, key);
        f.base_xp = metric(player, "base_xp");
        f.damage_blocked = metric(player, "damage_blocked");
        f.hits_received = metric(player, "hits_received");
        auto survived = player.find("survived");
        f.survived = survived != player.end() && survived->is_boolean() && survived->get<bool>();
    }
    return out;
}

// A player without a result entry has none of the figures: they count as 0 and it never survived.
std::vector<Figures> figures_of(const std::vector<PlayerRecord>& players, uint64_t PlayerRecord::*key) {
    std::vector<Figures> out;
    out.reserve(players.size());
    for (const PlayerRecord& player : players) {
        Figures& f = out.emplace_back();
        f.account_id = player.account_id;
        if (player.has_result) {
            f.metric = key != nullptr ? player.*key : 0;
            f.base_xp = player.base_xp;
            f.damage_blocked = player.damage_blocked;
            f.hits_received = player.hits_received;
            f.survived = player.survived;
        }
    }
    return out;
}

// True only when the author has the highest metric, that metric reaches `minimum`, and among
// players tied at it the author has the highest base_xp. Example: metrics 90 (author, base_xp 500)
// and 90 (base_xp 600) with minimum 70 give false.
bool top_leader(const std::vector<Figures>& players, int64_t minimum, std::optional<uint64_t> author_id) {
    if (!author_id) {
        return false;
    }
    // best starts at 0, so a list with only negative or zero metrics has best 0 and fails any
    // positive minimum.
    __int128 best = 0;
    for (const Figures& player : players) {
        best = std::max(best, player.metric);
    }
    // If the author has no row, mine stays 0 and can equal best only when best is 0, which a
    // positive minimum then rejects.
    __int128 mine = 0;
    for (const Figures& player : players) {
        if (is_account(player, *author_id)) {
            mine = player.metric;
            break;
        }
    }
    if (mine != best || best < minimum) {
        return false;
    }
    const Figures* leader = nullptr;
    for (const Figures& player : players) {
        // The strict > keeps the earliest player when several tied leaders also share the same
        // base_xp.
        if (player.metric == best && (leader == nullptr || player.base_xp > leader->base_xp)) {
            leader = &player;
        }
    }
    return leader != nullptr && is_account(*leader, *author_id);
}

bool steelwall(const std::vector<Figures>& players, std::optional<uint64_t> author_id) {
    if (!author_id) {
        return false;
    }
    const Figures* winner = nullptr;
    auto better = [](const Figures& a, const Figures& b) {
        if (a.damage_blocked != b.damage_blocked) {
            return a.damage_blocked > b.damage_blocked;
        }
        if (a.hits_received != b.hits_received) {
            return a.hits_received > b.hits_received;
        }
        return a.base_xp > b.base_xp;  // a full tie goes to the one that comes first
    };
    for (const Figures& player : players) {
        // A candidate must have survived, blocked at least 1000 damage and received at least 11
        // hits; if nobody qualifies there is no winner.
        bool eligible = player.survived && player.damage_blocked >= 1000 && player.hits_received >= 11;
        if (eligible && (winner == nullptr || better(player, *winner))) {
            winner = &player;
        }
    }
    return winner != nullptr && is_account(*winner, *author_id);
}

// The derived medals in their order: "defender", "invader", "steelwall".
std::vector<std::string> compute_medals(std::optional<uint64_t> author_id, const std::vector<Figures>& by_def_points,
                                        const std::vector<Figures>& by_capture_points, std::string_view result) {
    std::vector<std::string> out;
    // Defender needs at least 70 defence points. Invader needs at least 80 capture points and also
    // a result of exactly "victory".
    if (top_leader(by_def_points, 70, author_id)) {
        out.emplace_back("defender");
    }
    if (result == "victory" && top_leader(by_capture_points, 80, author_id)) {
        out.emplace_back("invader");
    }
    // Reuses the defence-point figures; steelwall ignores their metric field.
    if (steelwall(by_def_points, author_id)) {
        out.emplace_back("steelwall");
    }
    return out;
}

// "Medal_Kay" -> "medalKay", "tank_EXPERT" -> "tankExpert".
std::string camel_identifier(std::string_view key) {
    // Splits on '_' and drops empty pieces. The first piece keeps its case except for a lowered
    // first character, and each later piece is capitalised with its remainder lowered. first_piece
    // turns false even after an empty piece, so "_foo" gives "Foo".
    std::string out;
    bool first_piece = true;
    size_t start = 0;
    // Using <= lets the piece after the last underscore, or the whole key when there is none, be
    // read; start then becomes size + 1 and the loop ends.
    while (start <= key.size()) {
        size_t end = key.find('_', start);
        if (end == std::string_view::npos) {
            end = key.size();
        }
        std::string_view piece = key.substr(start, end - start);
        if (!piece.empty()) {
            if (first_piece) {
                out += core::to_lower_ascii(piece.substr(0, 1));
                out += piece.substr(1);
            } else {
                char head = piece[0];
                out.push_back(head >= 'a' && head <= 'z' ? static_cast<char>(head - 'a' + 'A') : head);
                out += core::to_lower_ascii(piece.substr(1));
            }
        }
        first_piece = false;
        start = end + 1;
    }
    return out;
}

// A linear search that keeps the first occurrence in place, so sources added earlier decide the
// order.
void add_unique(std::vector<std::string>& list, std::string identifier) {
    if (std::find(list.begin(), list.end(), identifier) == list.end()) {
        list.push_back(std::move(identifier));
    }
}

}  // namespace

std::vector<uint64_t> _packed_varints(std::string_view bytes) {
    // Unlike the message reader this never fails: a varint cut off by the end keeps the bits read
    // so far, and bits past the 64th are dropped.
    std::vector<uint64_t> out;
    size_t i = 0;
    // Each pass of the outer loop reads one varint. Example: bytes 0x96 0x01 give 22 | (1 << 7) =
    // 150, and empty input gives an empty vector.
    while (i < bytes.size()) {
        uint64_t value = 0;
        unsigned shift = 0;
        while (i < bytes.size()) {
            auto byte = static_cast<unsigned char>(bytes[i++]);
            if (shift < 64) {
                value |= static_cast<uint64_t>(byte & 0x7F) << shift;
            }
            shift += 7;
            if ((byte & 0x80) == 0) {
                break;
            }
        }
        out.push_back(value);
    }
    return out;
}

std::vector<uint64_t> _read_medal_ids(const pb::Message& result_info) {
    std::vector<uint64_t> ids;
    // Only length-delimited (packed) occurrences of field 26 are read; ids from all of them are
    // concatenated in stream order.
    for (const pb::Occurrence& occ : pb::occurrences(result_info, 26)) {
        if (occ.wire_type == pb::LEN) {
            auto part = _packed_varints(occ.bytes);
            ids.insert(ids.end(), part.begin(), part.end());
        }
    }
    return ids;
}

std::vector<std::string> _read_medals(const pb::Message& root) {
    std::vector<std::string> out;
    // Each field-184 occurrence is a nested message whose field 1 holds the achievement name; one
    // that fails to decode is skipped and does not end the list.
    for (const pb::Occurrence& occ : pb::occurrences(root, 184)) {
        if (occ.wire_type != pb::LEN) {
            continue;
        }
        std::string name;
        try {
            name = pb::get_str(pb::decode(occ.bytes), 1).value_or("");
        } catch (const pb::DecodeError&) {
            continue;
        }
        constexpr std::string_view prefix = "avatar_";
        // rfind with position 0 acts as a starts-with test on the "avatar_" prefix.
        if (name.rfind(prefix, 0) != 0) {
            continue;
        }
        std::string key = name.substr(prefix.size());
        std::string lower = core::to_lower_ascii(key);
        // head is the lowercased key up to its first underscore, or the whole key if it has none.
        std::string_view head = std::string_view(lower).substr(0, lower.find('_'));
        if (std::find(std::begin(_MEDAL_SKIP), std::end(_MEDAL_SKIP), head) != std::end(_MEDAL_SKIP)) {
            continue;
        }
        auto alias = _MEDAL_ALIAS.find(lower);
        // The alias table is looked up with the lowercased key, but camel_identifier receives the
        // key in its original case.
        add_unique(out, alias != _MEDAL_ALIAS.end() ? alias->second : camel_identifier(key));
    }
    return out;
}

// Adapter that builds figures from a JSON player array using `key` as the metric, then applies the
// shared leader rule.
bool _top_leader(const Json& players, std::string_view key, int64_t minimum, std::optional<uint64_t> author_id) {
    return top_leader(figures_of(players, key), minimum, author_id);
}

bool _steelwall(const Json& players, std::optional<uint64_t> author_id) {
    return steelwall(figures_of(players, ""), author_id);
}

std::vector<std::string> _compute_medals(std::optional<uint64_t> author_id, const Json& players,
                                         std::string_view result) {
    // Builds two figure lists so that defender and invader each look for a leader in their own
    // metric.
    return compute_medals(author_id, figures_of(players, "def_points"), figures_of(players, "capture_points"), result);
}

std::vector<std::string> _compute_medals(std::optional<uint64_t> author_id, const std::vector<PlayerRecord>& players,
                                         std::string_view result) {
    return compute_medals(author_id, figures_of(players, &PlayerRecord::def_points),
                          figures_of(players, &PlayerRecord::capture_points), result);
}

// Order of the result: mastery badge, named achievements, derived medals, then the author's
// numeric medal ids. add_unique keeps a medal that several sources report once, at its first
// position.
std::vector<std::string> earned_achievements(const pb::Message& root, uint64_t mastery, uint64_t author_id,
                                             const std::vector<PlayerRecord>& players, std::string_view result) {
    std::vector<std::string> list;
    if (const char* identifier = mastery_identifier(mastery)) {
        list.emplace_back(identifier);
    }
    for (std::string& id : _read_medals(root)) {
        add_unique(list, std::move(id));
    }
    for (std::string& id : _compute_medals(author_id, players, result)) {
        add_unique(list, std::move(id));
    }
    for (const PlayerRecord& player : players) {
        // Only the first row carrying the author's id is read; the break below stops at that row.
        if (player.account_id != author_id) {
            continue;
        }
        for (uint64_t medal : player.medal_ids) {
            // Ids above INT64_MAX are not looked up, since medal_name takes a signed 64-bit id;
            // ids with no name are left out.
            auto name = medal <= INT64_MAX ? medal_name(static_cast<int64_t>(medal)) : std::nullopt;
            if (name) {
                add_unique(list, std::string(*name));
            }
        }
        break;
    }
    return list;
}

}  // namespace korvane_agent::replay_parser
