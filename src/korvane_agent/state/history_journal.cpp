// The journal: one row per stored battle, what the interface's list shows.

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane_agent/formats/replay_parser.h"
#include "korvane_agent/state/history_values.h"
#include "korvane_agent/state/history_view.h"

namespace korvane_agent::state::history {

namespace {

using core::truthy;

// Builds the medal list in two passes. First come the author's earned achievements, as stored and
// in order. Then come the names that replay_parser::medal_name gives for the roster entry's
// integer medal ids. An id that is not an integer or has no name is skipped. When `me` is null,
// field_of gives null, so only the earned achievements appear.
Json medals_of(const BattleView& b, const Player* me) {
    Json medals = Json::array();
    const Json& earned = b.author[a_earned_achievements];
    if (earned.is_array()) {
        for (const Json& m : earned) {
            medals.push_back(m);
        }
    }
    const Json& ids = field_of(me, p_medal_ids);
    if (ids.is_array()) {
        for (const Json& id : ids) {
            if (!id.is_number_integer()) {
                continue;
            }
            std::optional<std::string_view> name = replay_parser::medal_name(id.get<int64_t>());
            if (!name) {
                continue;
            }
            Json text = std::string(*name);
            // The linear search keeps names unique, also against the earned entries. Example:
            // earned ["A"] and ids naming "A" then "B" give ["A", "B"]. It compares JSON values,
            // so an earned entry that is not a string never matches a name.
            if (std::find(medals.begin(), medals.end(), text) == medals.end()) {
                medals.push_back(std::move(text));
            }
        }
    }
    return medals;
}

// An object built member by member with keys known to be distinct: the members go straight into
// the object's list instead of each one searching the members before it.
class Members {
public:
    // The reserve only sizes the list. Each add appends at the end, so the members come out in the
    // order of the add calls.
    explicit Members(std::size_t capacity) : m_json(Json::object()) { list().reserve(capacity); }
    // Keys are not checked for repeats here; every caller must pass distinct keys.
    Members& add(const char* key, Json value) {
        list().emplace_back(key, std::move(value));
        return *this;
    }
    // Moves the built object out; the Members is not to be added to afterwards.
    Json take() { return std::move(m_json); }

private:
    Json::object_t::Container& list() { return m_json.get_ref<Json::object_t&>(); }
    Json m_json;
};

}  // namespace

// Builds one row from the stored row's id and status and the read view. Fields of the author's own
// roster entry read as null when the author's account id matches no player.
Json journal_row(const JournalSource& row, const BattleView& b) {
    const Player* me = find_me(b);
    auto m = [&](int key) -> const Json& { return field_of(me, key); };
    const Json& author_acc = b.author[a_account_id];

    // platoon stays null unless the author's platoon id is truthy. The mates are the players
    // sharing that id, minus any player with the author's account id.
    Json platoon = nullptr;
    if (truthy(m(p_platoon_id))) {
        Json mates = Json::array();
        for (const Player& p : b.players) {
            if (p[p_platoon_id] == m(p_platoon_id) && p[p_account_id] != author_acc) {
                mates.push_back(Members(10)
                                    .add("account_id", p[p_account_id])
                                    .add("nickname", p[p_nickname])
                                    .add("tank_id", p[p_tank_id])
                                    .add("damage_dealt", p[p_damage_dealt])
                                    .add("kills", p[p_enemies_destroyed])
                                    .add("assist", p[p_damage_assisted])
                                    .add("blocked", p[p_damage_blocked])
                                    .add("spotted", p[p_enemies_spotted])
                                    .add("base_xp", p[p_base_xp])
                                    .add("survived", p[p_survived])
                                    .take());
            }
        }
        platoon = Json::object();
        // The id is given as text, so a numeric platoon id appears in decimal.
        platoon["id"] = text_of(m(p_platoon_id));
        platoon["mates"] = std::move(mates);
    }

    Json team_rank = nullptr;
    Json lobby_rank = nullptr;
    Json team_size = nullptr;
    Json enemy_clans = Json::array();
    if (me != nullptr) {
        const Json& team = m(p_team);
        double my_damage = num(m(p_damage_dealt));
        int64_t members = 0;
        int64_t team_better = 0;
        int64_t lobby_better = 0;
        std::vector<std::string> clans;
        for (const Player& p : b.players) {
            // A rank is 1 plus the number of players with strictly more damage, so ties share a
            // rank. Example: damages 800, 800, 500 give lobby_rank 1 for an author on 800 and 3
            // for one on 500. The author's own entry is counted in members but is never better
            // than itself.
            bool better = num(p[p_damage_dealt]) > my_damage;
            lobby_better += better ? 1 : 0;
            // With a null team, no player counts as a member and no clans are gathered. team_rank
            // and team_size then stay null while lobby_rank is still set.
            if (!team.is_null() && p[p_team] == team) {
                ++members;
                team_better += better ? 1 : 0;
            } else if (!team.is_null()) {
                const Json& clan = p[p_clan_tag];
                if (clan.is_string() && !clan.get_ref<const std::string&>().empty()) {
                    clans.push_back(clan.get<std::string>());
                }
            }
        }
        if (members > 0) {
            team_rank = 1 + team_better;
            team_size = members;
        }
        if (!b.players.empty()) {
            lobby_rank = 1 + lobby_better;
        }
        // Sorting then unique leaves each clan tag once, in ascending order.
        std::sort(clans.begin(), clans.end());  // UTF-8 byte order is code point order
        clans.erase(std::unique(clans.begin(), clans.end()), clans.end());
        for (std::string& clan : clans) {
            enemy_clans.push_back(std::move(clan));
        }
    }

    Json targets = Json::array();
    for (const Target& t : b.targets) {
        // Targets without a truthy tank id are left out of the row.
        if (!truthy(t[t_target_tank_id])) {
            continue;
        }
        targets.push_back(Members(5)
                              .add("tank_id", t[t_target_tank_id])
                              .add("damage", t[t_damage])
                              .add("pens", t[t_penetrations])
                              .add("hits", t[t_hits])
                              .add("killed", t[t_killed])
                              .take());
    }

    // The add order is the member order of the dumped row. journal_tail needs arena_unique_id and
    // status to be the first two members, in this order.
    Members out(52);
    out.add("arena_unique_id", row.arena_unique_id);
    out.add("status", row.status);
    out.add("owner_id", author_acc);
    out.add("owner", b.author[a_nickname]);
    out.add("clan_tag", m(p_clan_tag));
    out.add("server", b.server);
    out.add("map_id", b.battle[b_map_id]);
    out.add("map_name", map_name_or(b, "карта #"));
    out.add("mode_flag", b.battle[b_mode_flag]);
    out.add("result", b.battle[b_result]);
    out.add("room_type", b.battle[b_room_type]);
    out.add("room_type_id", b.battle[b_room_type_id]);
    out.add("finished_at", b.battle[b_finished_at]);
    out.add("duration_s", b.battle[b_duration_s]);
    out.add("tank_name", b.author[a_tank_name]);
    out.add("tank_id", m(p_tank_id));
    out.add("damage_dealt", b.author[a_damage_dealt]);
    out.add("credits_total", b.author[a_credits_total]);
    out.add("credits_earned", m(p_credits_earned));
    out.add("xp_total", b.author[a_xp_total]);
    out.add("free_xp", b.author[a_free_xp]);
    out.add("survived", b.author[a_survived]);
    out.add("kills", m(p_enemies_destroyed));
    out.add("assist", m(p_damage_assisted));
    out.add("blocked", m(p_damage_blocked));
    out.add("base_xp", m(p_base_xp));
    out.add("spotted", m(p_enemies_spotted));
    out.add("def_points", m(p_def_points));
    out.add("capture_points", m(p_capture_points));
    out.add("medals", medals_of(b, me));
    // Counts the roster entries the reader kept, not the players the battle had.
    out.add("players", b.players.size());
    out.add("platoon", std::move(platoon));
    out.add("team_rank", std::move(team_rank));
    out.add("team_size", std::move(team_size));
    out.add("lobby_rank", std::move(lobby_rank));
    out.add("targets", std::move(targets));
    out.add("shots", b.author[a_shots]);
    out.add("hits", b.author[a_hits]);
    out.add("pens", b.author[a_penetrations]);
    out.add("received", m(p_damage_received));
    out.add("pens_received", m(p_penetrations_received));
    out.add("assist_spot", m(p_damage_assisted_1));
    out.add("assist_track", m(p_damage_assisted_2));
    out.add("enemy_clans", std::move(enemy_clans));
    out.add("xp_damage", m(p_xp_damage));
    out.add("xp_assist", m(p_xp_assist));
    out.add("xp_team", m(p_xp_team));
    out.add("vp_earned", m(p_victory_points_earned));
    out.add("vp_seized", m(p_victory_points_seized));
    out.add("mastery", m(p_mastery));
    out.add("display_rating", m(p_display_rating));
    return out.take();
}

namespace {

// What core::dump writes for a journal row before its tail when the id and status are empty.
constexpr std::string_view BLANK_HEAD = R"({"arena_unique_id": "", "status": "", )";

}  // namespace

std::string journal_tail(const BattleView& b) {
    // Dumps a row built from a default JournalSource and cuts off its head. The tail is then the
    // same for every id and status, so it can be stored once per payload.
    static const JournalSource blank;
    std::string text = core::dump(journal_row(blank, b), core::JsonStyle::spaced);
    // Throws logic_error when the dump does not open with BLANK_HEAD, for example if the member
    // order of journal_row changes. This stops a tail from being returned with stray head bytes.
    if (text.compare(0, BLANK_HEAD.size(), BLANK_HEAD) != 0) {
        throw std::logic_error("journal row does not open with its id and status");
    }
    return text.substr(BLANK_HEAD.size());
}

// Dumps the id and status as JSON strings, so quotes and other special characters are escaped as
// core::dump would. Then the stored tail is added, which gives the bytes of a full row. No
// separator is written between rows; the caller adds any.
void append_journal_row(std::string& out, std::string_view arena_unique_id, std::string_view status,
                        std::string_view tail) {
    out += R"({"arena_unique_id": )";
    out += core::dump(Json(arena_unique_id), core::JsonStyle::spaced);
    out += R"(, "status": )";
    out += core::dump(Json(status), core::JsonStyle::spaced);
    out += ", ";
    out += tail;
}

// Reuses one reader and one view for every row. Rows the reader rejects are dropped, so the answer
// can be shorter than `rows`; the kept rows stay in input order.
Json journal(const std::vector<JournalSource>& rows, Reader reader) {
    PayloadReader read(reader);
    BattleView view;
    Json out = Json::array();
    for (const JournalSource& row : rows) {
        if (read.read(row.payload, view)) {
            out.push_back(journal_row(row, view));
        }
    }
    return out;
}

}  // namespace korvane_agent::state::history
