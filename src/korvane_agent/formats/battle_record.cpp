// One walk over the record's structs, in the record's key order, feeding either the JSON writer
// (text) or a tree builder (core::Json). Both forms come from the same walk, so they cannot drift
// apart.

#include "korvane_agent/formats/battle_record.h"

#include <utility>

#include "core/json.h"

namespace korvane_agent::replay_parser {

namespace {

using core::Json;

// Builds the ordered tree from the same calls the writer takes. Members are appended to their
// object as they come, without the look-up for an existing key that Json's own insertion makes:
// the walk never names a key twice in one object.
class TreeBuilder {
public:
    // Each container is first placed in its parent (or becomes the root) and then pushed on the
    // open stack, so every later value lands inside it until the matching end call pops it.
    void begin_object() { open(Json::object()); }
    void begin_array() { open(Json::array()); }
    void end_object() { close(); }
    void end_array() { close(); }
    // The key waits here until the next value in an object takes it by move; inside an array it is
    // ignored, so each object member needs its own key call right before its value.
    void key(std::string_view name) { m_key.assign(name); }

    // Every scalar goes through add; the three number overloads keep signed, unsigned and floating
    // values apart, so the tree holds the same kind of number the text writer prints.
    void null() { add(Json(nullptr)); }
    void boolean(bool v) { add(Json(v)); }
    void number(int64_t v) { add(Json(v)); }
    void number(uint64_t v) { add(Json(v)); }
    void number(double v) { add(Json(v)); }
    void string(std::string_view v) { add(Json(std::string(v))); }
    // An unconverted meta value (any JSON) is copied in whole as one member, nested containers
    // included, without being walked.
    void value(const Json& v) { add(v); }

    // Moves the finished tree out; it is complete only once the walk has closed every container it
    // opened.
    Json take() { return std::move(m_root); }

private:
    // Adds `v` to the innermost open container (or makes it the root); returns where it went.
    Json* add(Json v) {
        // With nothing open the value is the whole document; write_record opens its object first,
        // so only that outermost object takes this branch.
        if (m_open.empty()) {
            m_root = std::move(v);
            return &m_root;
        }
        Json& parent = *m_open.back();
        if (parent.is_object()) {
            // object_t here is a sequence of key/value pairs, so appending keeps the order in
            // which the walk names keys, which is what makes core::dump of the tree match
            // record_text.
            auto& members = parent.get_ref<Json::object_t&>();
            members.emplace_back(std::move(m_key), std::move(v));
            return &members.back().second;
        }
        auto& items = parent.get_ref<Json::array_t&>();
        items.push_back(std::move(v));
        return &items.back();
    }

    // An open container is filled in place: nothing is added to its parent after it until it is
    // closed, so the pointer to it stays valid.
    void open(Json container) { m_open.push_back(add(std::move(container))); }
    // Popping only drops the pointer; the container stays in its parent, which may grow and move
    // it afterwards without harm because nothing points to it any more.
    void close() { m_open.pop_back(); }

    // The document, filled in place through the pointers in m_open.
    Json m_root;
    // Innermost open container last; each pointer aims at m_root or at an element inside the
    // container below it.
    std::vector<Json*> m_open;
    // The key named by the last key call, waiting for the value that follows it.
    std::string m_key;
};

// Each member_* helper pairs a key with one value, so every record field is a single call that
// both the text writer and the tree builder accept.
template <typename Out>
void member_uint(Out& out, std::string_view key, uint64_t v) {
    out.key(key);
    out.number(static_cast<uint64_t>(v));
}

template <typename Out>
void member_int(Out& out, std::string_view key, int64_t v) {
    out.key(key);
    out.number(static_cast<int64_t>(v));
}

template <typename Out>
void member_bool(Out& out, std::string_view key, bool v) {
    out.key(key);
    out.boolean(v);
}

// 0 is null.
template <typename Out>
void member_nullable(Out& out, std::string_view key, uint64_t v) {
    out.key(key);
    if (v == 0) {
        out.null();
    } else {
        out.number(static_cast<uint64_t>(v));
    }
}

template <typename Out, typename T>
void member_optional(Out& out, std::string_view key, const std::optional<T>& v) {
    out.key(key);
    if (!v) {
        out.null();
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        out.string(*v);
    } else if constexpr (std::is_same_v<T, double>) {
        out.number(*v);
    } else if constexpr (std::is_same_v<T, int64_t>) {
        out.number(static_cast<int64_t>(*v));
    } else {
        out.number(static_cast<uint64_t>(*v));
    }
}

template <typename Out>
void member_json(Out& out, std::string_view key, const Json& v) {
    out.key(key);
    out.value(v);
}

template <typename Out>
void member_text(Out& out, std::string_view key, std::string_view v) {
    out.key(key);
    out.string(v);
}

// An empty list is still written, as an empty array.
template <typename Out>
void write_modules(Out& out, std::string_view key, const std::vector<ModuleCount>& modules) {
    out.key(key);
    out.begin_array();
    for (const ModuleCount& m : modules) {
        out.begin_object();
        member_uint(out, "module", m.module);
        member_uint(out, "count", m.count);
        out.end_object();
    }
    out.end_array();
}

// A target whose reference matched no result entry writes null for target_account_id,
// target_nickname and target_tank_id alike.
template <typename Out>
void write_target(Out& out, const PersonalTarget& t) {
    out.begin_object();
    member_uint(out, "target_ref", t.target_ref);
    member_optional(out, "target_account_id", t.target_account_id);
    member_optional(out, "target_nickname", t.target_nickname);
    member_optional(out, "target_tank_id", t.target_tank_id);
    member_bool(out, "spotted", t.spotted);
    member_bool(out, "killed", t.killed);
    member_uint(out, "penetrations", t.penetrations);
    member_uint(out, "hits", t.hits);
    member_uint(out, "crits", t.crits);
    member_uint(out, "damage", t.damage);
    member_uint(out, "assist", t.assist);
    write_modules(out, "modules_damaged", t.modules_damaged);
    write_modules(out, "modules_destroyed", t.modules_destroyed);
    out.end_object();
}

// id and rarity are views of constants; the writer copies their characters into the output.
template <typename Out>
void write_stripe(Out& out, const Stripe& s) {
    out.begin_object();
    member_text(out, "id", s.id);
    member_uint(out, "ribbon", s.ribbon);
    member_text(out, "rarity", s.rarity);
    member_uint(out, "rarity_level", s.rarity_level);
    member_uint(out, "count", s.count);
    member_uint(out, "value", s.value);
    out.end_object();
}

template <typename Out>
void write_pair(Out& out, std::string_view key, const XpPair& pair) {
    out.key(key);
    out.begin_object();
    member_uint(out, "base", pair.base);
    member_uint(out, "premium", pair.premium);
    out.end_object();
}

// Two nested objects, xp and credits; total_premium sits inside xp after the six pairs, in the
// record's key order.
template <typename Out>
void write_economy(Out& out, const Economy& e) {
    out.key("economy");
    out.begin_object();
    out.key("xp");
    out.begin_object();
    write_pair(out, "damage", e.damage);
    write_pair(out, "assist", e.assist);
    write_pair(out, "active", e.active);
    write_pair(out, "team", e.team);
    write_pair(out, "free", e.free);
    write_pair(out, "combat_total", e.combat_total);
    member_uint(out, "total_premium", e.total_premium);
    out.end_object();
    out.key("credits");
    out.begin_object();
    member_uint(out, "base", e.credits_base);
    member_uint(out, "premium", e.credits_premium);
    member_uint(out, "special_award", e.special_award);
    out.end_object();
    out.end_object();
}

template <typename Out>
void write_battle(Out& out, const BattleInfo& b, bool has_meta) {
    out.key("battle");
    out.begin_object();
    member_json(out, "map_id", b.map_id);
    member_json(out, "map_name", b.map_name);
    member_uint(out, "mode_flag", b.mode_flag);
    member_uint(out, "room_type_id", b.room_type_id);
    member_optional(out, "room_type", b.room_type);
    member_int(out, "timestamp", b.timestamp);
    member_optional(out, "finished_at", b.finished_at);
    member_nullable(out, "winner_team", b.winner_team);
    member_text(out, "result", b.result);
    // The meta keys come last in battle and only for a replay with meta; started_at is left out
    // entirely, not written as null, when meta gave no usable start time.
    if (has_meta) {
        member_json(out, "duration_s", b.duration_s);
        member_json(out, "arena_bonus_type", b.arena_bonus_type);
        if (b.started_at) {
            member_text(out, "started_at", *b.started_at);
        }
    }
    out.end_object();
}

template <typename Out>
void write_author(Out& out, const AuthorRecord& a, bool has_meta) {
    out.key("author");
    out.begin_object();
    member_uint(out, "credits_total", a.credits_total);
    member_uint(out, "xp_total", a.xp_total);
    member_uint(out, "shots", a.shots);
    member_uint(out, "hits", a.hits);
    member_uint(out, "splashes", a.splashes);
    member_uint(out, "penetrations", a.penetrations);
    member_uint(out, "damage_dealt", a.damage_dealt);
    member_uint(out, "account_id", a.account_id);
    member_uint(out, "team", a.team);
    member_int(out, "hitpoints_left", a.hitpoints_left);
    member_bool(out, "survived", a.survived);
    member_uint(out, "free_xp", a.free_xp);
    member_uint(out, "mastery", a.mastery);
    out.key("personal_targets");
    out.begin_array();
    for (const PersonalTarget& t : a.personal_targets) {
        write_target(out, t);
    }
    out.end_array();
    out.key("stripes");
    out.begin_array();
    for (const Stripe& s : a.stripes) {
        write_stripe(out, s);
    }
    out.end_array();
    write_economy(out, a.economy);
    // nickname and clan_tag appear at this point only for an author found in the roster.
    if (a.in_roster) {
        member_json(out, "nickname", a.nickname);
        member_optional(out, "clan_tag", a.clan_tag);
    }
    out.key("earned_achievements");
    out.begin_array();
    for (const std::string& id : a.earned_achievements) {
        out.string(id);
    }
    out.end_array();
    // Without a roster entry, meta's nickname goes after earned_achievements instead; the two
    // branches exclude each other, so nickname is never named twice, and with neither roster nor
    // meta it is absent.
    if (has_meta) {
        if (!a.in_roster) {
            member_json(out, "nickname", a.nickname);
        }
        member_json(out, "tank_name", a.tank_name);
        member_json(out, "camouflage_id", a.camouflage_id);
    }
    out.end_object();
}

template <typename Out>
void write_player(Out& out, const PlayerRecord& p) {
    out.begin_object();
    member_uint(out, "account_id", p.account_id);
    member_optional(out, "nickname", p.nickname);
    member_nullable(out, "platoon_id", p.platoon_id);
    member_nullable(out, "team", p.team);
    member_optional(out, "clan_tag", p.clan_tag);
    member_nullable(out, "rank", p.rank);
    // A player with no result entry carries only the six roster keys above.
    if (p.has_result) {
        member_uint(out, "credits_earned", p.credits_earned);
        member_uint(out, "base_xp", p.base_xp);
        member_uint(out, "shots", p.shots);
        member_uint(out, "hits_dealt", p.hits_dealt);
        member_uint(out, "penetrations_dealt", p.penetrations_dealt);
        member_uint(out, "damage_dealt", p.damage_dealt);
        member_uint(out, "damage_assisted_1", p.damage_assisted_1);
        member_uint(out, "damage_assisted_2", p.damage_assisted_2);
        member_uint(out, "damage_received", p.damage_received);
        member_uint(out, "hits_received", p.hits_received);
        member_uint(out, "capture_points", p.capture_points);
        member_uint(out, "def_points", p.def_points);
        member_uint(out, "non_pen_hits_received", p.non_pen_hits_received);
        member_uint(out, "penetrations_received", p.penetrations_received);
        member_uint(out, "enemies_spotted", p.enemies_spotted);
        member_uint(out, "enemies_damaged", p.enemies_damaged);
        member_uint(out, "enemies_destroyed", p.enemies_destroyed);
        member_uint(out, "victory_points_earned", p.victory_points_earned);
        member_uint(out, "victory_points_seized", p.victory_points_seized);
        member_uint(out, "tank_id", p.tank_id);
        member_uint(out, "damage_blocked", p.damage_blocked);
        member_int(out, "hitpoints_left", p.hitpoints_left);
        member_bool(out, "survived", p.survived);
        out.key("medal_ids");
        out.begin_array();
        for (uint64_t id : p.medal_ids) {
            out.number(static_cast<uint64_t>(id));
        }
        out.end_array();
        member_optional(out, "mm_rating", p.mm_rating);
        member_optional(out, "display_rating", p.display_rating);
        member_optional(out, "rating_delta", p.rating_delta);
        member_uint(out, "damage_assisted", p.damage_assisted);
        member_uint(out, "xp_damage", p.xp_damage);
        member_uint(out, "xp_assist", p.xp_assist);
        member_uint(out, "xp_team", p.xp_team);
        out.key("achievements");
        out.begin_array();
        for (const Achievement& a : p.achievements) {
            out.begin_object();
            member_uint(out, "id", a.id);
            member_uint(out, "value", a.value);
            member_uint(out, "g", a.g);
            out.end_object();
        }
        out.end_array();
        // Signed here, from the achievement marks, unlike the author's unsigned mastery.
        member_int(out, "mastery", p.mastery);
    }
    out.end_object();
}

// Top-level key order: arena_unique_id, battle, author, players, _unknown_tags, then
// client_version with meta and source when one is set.
template <typename Out>
void write_record(Out& out, const BattleRecord& r) {
    out.begin_object();
    member_text(out, "arena_unique_id", r.arena_unique_id);
    write_battle(out, r.battle, r.has_meta);
    write_author(out, r.author, r.has_meta);
    out.key("players");
    out.begin_array();
    for (const PlayerRecord& p : r.players) {
        write_player(out, p);
    }
    out.end_array();
    out.key("_unknown_tags");
    out.begin_array();
    for (uint64_t tag : r.unknown_tags) {
        out.number(static_cast<uint64_t>(tag));
    }
    out.end_array();
    if (r.has_meta) {
        member_json(out, "client_version", r.client_version);
    }
    // source is absent for the bare battle-results decoding; otherwise it names the kind and the
    // file.
    if (r.source) {
        out.key("source");
        out.begin_object();
        member_text(out, "kind", r.source->kind);
        member_text(out, "file", r.source->file);
        out.end_object();
    }
    out.end_object();
}

}  // namespace

// The same walk as record_json, fed to the text writer; the text has no final line end.
std::string record_text(const BattleRecord& record, core::JsonStyle style) {
    core::JsonWriter writer(style);
    write_record(writer, record);
    return writer.take();
}

// The same walk fed to the tree builder; its key order matches record_text's, so dumping this tree
// gives that text.
Json record_json(const BattleRecord& record) {
    TreeBuilder builder;
    write_record(builder, record);
    return builder.take();
}

}  // namespace korvane_agent::replay_parser
