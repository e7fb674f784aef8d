// The reference reader of the history views: the whole payload parsed by core::parse_untrusted,
// then a walk over the value. Slow but plain; the fast reader hands it every text it does not
// vouch for, and the tests compare the two.

#include <string_view>

#include "korvane_agent/state/history_view.h"

namespace korvane_agent::state::history {

namespace {

template <std::size_t N, std::size_t K>
void fill(Fields<N>& out, const Json& object, const Keys<K>& keys) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        int slot = keys.find(it.key());
        if (slot >= 0) {
            out.v[static_cast<std::size_t>(slot)] = it.value();
        }
    }
}

}  // namespace

// False when the payload is not an object holding a `parsed` object.
bool read_reference(std::string_view text, BattleView& view) {
    Json payload;
    try {
        payload = core::parse_untrusted(text, MAX_DEPTH);
    } catch (const Json::exception&) {
        return false;
    }
    if (!payload.is_object()) {
        return false;
    }
    auto parsed = payload.find("parsed");
    if (parsed == payload.end() || !parsed->is_object()) {
        return false;
    }
    view.server = payload.contains("server") ? payload["server"] : Json();
    view.reset_record();
    const Json& record = *parsed;
    if (auto it = record.find("arena_unique_id"); it != record.end()) {
        view.arena_unique_id = *it;
    }
    if (auto it = record.find("clutch_1vn"); it != record.end()) {
        view.clutch_1vn = *it;
    }
    if (auto it = record.find("battle"); it != record.end() && it->is_object()) {
        fill(view.battle, *it, BATTLE_KEYS);
    }
    if (auto it = record.find("author"); it != record.end() && it->is_object()) {
        fill(view.author, *it, AUTHOR_KEYS);
        view.author.v[a_personal_targets] = nullptr;
        if (auto t = it->find("personal_targets"); t != it->end() && t->is_array()) {
            for (const Json& entry : *t) {
                if (entry.is_object()) {
                    fill(view.targets.emplace_back(), entry, TARGET_KEYS);
                }
            }
        }
    }
    if (auto it = record.find("players"); it != record.end() && it->is_array()) {
        for (const Json& entry : *it) {
            if (entry.is_object()) {
                fill(view.players.emplace_back(), entry, PLAYER_KEYS);
            }
        }
    }
    return true;
}

}  // namespace korvane_agent::state::history
