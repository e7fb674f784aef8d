/*
 * Decides from a battle record whether the author won as the last of their side and, if so, counts
 * from the replay the enemies alive at that moment. author_row applies the record-only test shared
 * by _could_be_clutch and clutch_1vn. Only when that test yields the author's row does clutch_1vn
 * build a timeline from roster_of and read teams and death times. member and players_of turn
 * missing or mistyped JSON into null or an empty array, so the checks do not throw on odd records.
 */
#include "korvane_agent/formats/replay_2d/clutch.h"

#include <algorithm>
#include <string>

#include "korvane_agent/formats/replay_2d/timeline.h"

namespace korvane_agent::replay_2d {

using core::Json;

namespace {

const Json& member(const Json& object, const char* key) {
    static const Json null_value;
    if (!object.is_object()) {
        return null_value;
    }
    auto found = object.find(key);
    return found == object.end() ? null_value : *found;
}

using core::truthy;

const Json& players_of(const Json& record) {
    static const Json no_players = Json::array();
    const Json& players = member(record, "players");
    return players.is_array() ? players : no_players;
}

// The author's own row among the players, when the cheap check passes.
const Json* author_row(const Json& record) {
    const Json& author = member(record, "author");
    const Json& winner = member(member(record, "battle"), "winner_team");
    const Json& account = member(author, "account_id");
    if (!truthy(member(author, "survived")) || winner.is_null() || account.is_null()) {
        return nullptr;
    }
    const Json& players = players_of(record);
    auto mine =
        std::find_if(players.begin(), players.end(), [&](const Json& p) { return member(p, "account_id") == account; });
    if (mine == players.end()) {
        return nullptr;
    }
    const Json& team = member(*mine, "team");
    if (team.is_null() || team != winner) {
        return nullptr;  // not a victory of the author's side
    }
    bool any_mate = false;
    for (const Json& p : players) {
        // Rows are told apart from the author's by address, so another row with the same account
        // id still counts as a teammate.
        if (&p == &*mine || member(p, "team") != team) {
            continue;
        }
        if (truthy(member(p, "survived"))) {
            return nullptr;  // a teammate lived: not a clutch
        }
        any_mate = true;
    }
    // A win with no teammates at all is not a clutch: at least one dead teammate must have been
    // seen.
    return any_mate ? &*mine : nullptr;
}

}  // namespace

Json roster_of(const Json& record) {
    Json roster = Json::object();
    for (const Json& p : players_of(record)) {
        const Json& nickname = member(p, "nickname");
        if (nickname.is_string() && !nickname.get_ref<const std::string&>().empty()) {
            roster[nickname.get<std::string>()] = p;
        }
    }
    return roster;
}

bool _could_be_clutch(const Json& record) { return author_row(record) != nullptr; }

std::optional<int64_t> clutch_1vn(const std::filesystem::path& replay, const Json& record) {
    try {
        const Json* mine = author_row(record);
        if (mine == nullptr) {
            return std::nullopt;
        }
        const Json team = member(*mine, "team");
        const Json& nickname = member(member(record, "author"), "nickname");
        std::optional<std::string> author;
        if (nickname.is_string()) {
            author = nickname.get<std::string>();
        }
        // Only the players matter here: their teams and deaths, not the tracks the page draws.
        std::optional<std::vector<TimelinePlayer>> players = timeline_players(replay, roster_of(record), 10.0, author);
        if (!players || players->empty()) {
            return std::nullopt;  // no timeline, or one that bound no tank
        }
        std::optional<double> alone;
        for (const TimelinePlayer& p : *players) {
            if (p.team == team && !p.is_author && p.death_t) {
                // alone ends as the latest teammate death. Deaths at 120.5 and 200.0 give 200.0,
                // and teammates without a death time are ignored.
                alone = std::max(alone.value_or(*p.death_t), *p.death_t);
            }
        }
        if (!alone) {
            return std::nullopt;  // no teammate's death is in the stream: the moment is unknown
        }
        int64_t alive = 0;
        for (const TimelinePlayer& p : *players) {
            // An enemy counts when its team is known and it died after alone or never. With alone
            // at 200.0, deaths at 150, 200 and 250 plus one survivor give 2, since a death at
            // exactly 200 is not after it.
            if (!p.team.is_null() && p.team != team && (!p.death_t || *p.death_t > *alone)) {
                ++alive;
            }
        }
        return alive;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace korvane_agent::replay_2d
