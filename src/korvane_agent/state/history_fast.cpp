// The read-only views over stored payloads: the journal, one battle, the insights.
//
// The journal and the insights read every stored payload on every call, and a payload is mostly
// the raw Base64 attachment, which no view looks at. So a payload is read in one forward pass
// with simdjson's on-demand reader: the few members the views use become values of their exact
// JSON type, everything else is only checked for validity (numbers and literals by their
// grammar, strings by simdjson's UTF-8 and control-character checks and, when they hold a
// backslash, by unescaping). A text the fast pass does not vouch for is read again by the
// reference reader (core::parse_untrusted), which then decides; that costs time only for rows
// that are broken or odd. Both readers fill the same BattleView, so everything after reading is
// one piece of code.

#include "korvane_agent/state/history.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/text.h"
#include "korvane_agent/formats/replay_parser.h"
#include "korvane_agent/state/statement.h"
#include "korvane_agent/state/store.h"

namespace korvane_agent::state {

namespace history {

namespace {

using core::Json;
namespace od = simdjson::ondemand;

// Deeper text is refused by core::parse_untrusted; the fast reader hands it over instead.
constexpr int MAX_DEPTH = 128;

// Reference values per battle of the play-style profile.
constexpr double REF_DAMAGE = 1800.0;
constexpr double REF_SPOT = 600.0;
constexpr double REF_BLOCK = 900.0;
constexpr double REF_TRACK = 450.0;

// ---- the members the views read ----

// Keys of one kind of object and their slots; a key's slot is its index in `names`. A player
// object alone has some forty keys and a store ten thousand battles of fourteen players, so the
// look-up is one table probe and one comparison.
template <std::size_t N>
class Keys {
public:
    explicit constexpr Keys(std::array<std::string_view, N> names) : m_names(names) {
        m_table.fill(EMPTY);
        for (std::size_t i = 0; i < N; ++i) {
            int16_t& entry = m_table[hash(names[i])];
            entry = entry == EMPTY ? static_cast<int16_t>(i) : SHARED;
        }
    }
    // The slot of `key`, or -1.
    int find(std::string_view key) const {
        int16_t entry = m_table[hash(key)];
        if (entry >= 0) {
            return m_names[static_cast<std::size_t>(entry)] == key ? entry : -1;
        }
        if (entry == SHARED) {
            for (std::size_t i = 0; i < N; ++i) {
                if (m_names[i] == key) {
                    return static_cast<int>(i);
                }
            }
        }
        return -1;
    }

private:
    static constexpr int16_t EMPTY = -1;
    static constexpr int16_t SHARED = -2;
    static constexpr std::size_t hash(std::string_view k) {
        if (k.empty()) {
            return 0;
        }
        auto c = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(k[i])); };
        return (k.size() * 7 + c(0) * 3 + c(k.size() / 2) * 5 + c(k.size() - 1)) & 255;
    }

    std::array<std::string_view, N> m_names;
    std::array<int16_t, 256> m_table{};
};

enum BattleKey { b_map_id, b_map_name, b_mode_flag, b_result, b_room_type, b_room_type_id, b_finished_at, b_duration_s };
constexpr Keys<8> BATTLE_KEYS({"map_id", "map_name", "mode_flag", "result", "room_type", "room_type_id",
                               "finished_at", "duration_s"});

enum AuthorKey {
    a_account_id, a_nickname, a_tank_name, a_damage_dealt, a_credits_total, a_xp_total, a_free_xp, a_survived,
    a_shots, a_hits, a_penetrations, a_team, a_earned_achievements, a_personal_targets
};
constexpr Keys<14> AUTHOR_KEYS({"account_id", "nickname", "tank_name", "damage_dealt", "credits_total", "xp_total",
                                "free_xp", "survived", "shots", "hits", "penetrations", "team",
                                "earned_achievements", "personal_targets"});

enum TargetKey { t_target_tank_id, t_target_account_id, t_damage, t_penetrations, t_hits, t_killed };
constexpr Keys<6> TARGET_KEYS({"target_tank_id", "target_account_id", "damage", "penetrations", "hits", "killed"});

enum PlayerKey {
    p_account_id, p_nickname, p_clan_tag, p_team, p_platoon_id, p_tank_id, p_damage_dealt, p_enemies_destroyed,
    p_damage_assisted, p_damage_blocked, p_enemies_spotted, p_base_xp, p_survived, p_credits_earned, p_def_points,
    p_capture_points, p_damage_received, p_penetrations_received, p_damage_assisted_1, p_damage_assisted_2,
    p_xp_damage, p_xp_assist, p_xp_team, p_victory_points_earned, p_victory_points_seized, p_mastery,
    p_display_rating, p_medal_ids
};
constexpr Keys<28> PLAYER_KEYS({"account_id", "nickname", "clan_tag", "team", "platoon_id", "tank_id", "damage_dealt",
                                "enemies_destroyed", "damage_assisted", "damage_blocked", "enemies_spotted", "base_xp",
                                "survived", "credits_earned", "def_points", "capture_points", "damage_received",
                                "penetrations_received", "damage_assisted_1", "damage_assisted_2", "xp_damage",
                                "xp_assist", "xp_team", "victory_points_earned", "victory_points_seized", "mastery",
                                "display_rating", "medal_ids"});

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

// ---- reference reader: the whole value, parsed ----

template <std::size_t N, std::size_t K>
void fill(Fields<N>& out, const Json& object, const Keys<K>& keys) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        int slot = keys.find(it.key());
        if (slot >= 0) {
            out.v[static_cast<std::size_t>(slot)] = it.value();
        }
    }
}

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

// ---- fast reader: one forward pass of simdjson's on-demand reader ----

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A scalar's text without the blanks that follow it up to the next token.
std::string_view scalar_token(od::value& value) {
    std::string_view token = value.raw_json_token();
    while (!token.empty() && json_space(token.back())) {
        token.remove_suffix(1);
    }
    return token;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool valid_number(std::string_view t, bool& integral) {
    std::size_t i = 0;
    const std::size_t n = t.size();
    if (i < n && t[i] == '-') {
        ++i;
    }
    if (i >= n || !is_digit(t[i])) {
        return false;
    }
    if (t[i] == '0') {
        ++i;
    } else {
        while (i < n && is_digit(t[i])) {
            ++i;
        }
    }
    integral = true;
    if (i < n && t[i] == '.') {
        integral = false;
        ++i;
        if (i >= n || !is_digit(t[i])) {
            return false;
        }
        while (i < n && is_digit(t[i])) {
            ++i;
        }
    }
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        integral = false;
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-')) {
            ++i;
        }
        if (i >= n || !is_digit(t[i])) {
            return false;
        }
        while (i < n && is_digit(t[i])) {
            ++i;
        }
    }
    return i == n;
}

// A number as nlohmann's reader types it: integral text is unsigned when it has no sign and
// signed when it has one, and becomes a double (by strtod) only when it does not fit 64 bits;
// text with a fraction or exponent is a double by strtod. A number beyond the double range is
// refused by that reader, so it is refused here (false) and the reference reader has its say.
bool number_value(std::string_view t, bool integral, Json& out) {
    if (integral) {
        if (t.front() == '-') {
            int64_t v = 0;
            auto res = std::from_chars(t.data(), t.data() + t.size(), v);
            if (res.ec == std::errc() && res.ptr == t.data() + t.size()) {
                out = v;
                return true;
            }
        } else {
            uint64_t v = 0;
            auto res = std::from_chars(t.data(), t.data() + t.size(), v);
            if (res.ec == std::errc() && res.ptr == t.data() + t.size()) {
                out = v;
                return true;
            }
        }
    }
    std::string text(t);
    double v = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(v)) {
        return false;
    }
    out = v;
    return true;
}

class FastReader {
public:
    enum class Outcome { battle, skipped, unsure };

    Outcome read(const std::string& payload, BattleView& view) {
        // A payload whose text does not open an object is skipped whether or not it is JSON.
        std::size_t first = 0;
        while (first < payload.size() && json_space(payload[first])) {
            ++first;
        }
        if (first == payload.size() || payload[first] != '{') {
            return Outcome::skipped;
        }
        const std::string* text = &payload;
        if (payload.capacity() < payload.size() + simdjson::SIMDJSON_PADDING) {
            m_copy = padded_copy(payload);
            text = &m_copy;
        }
        od::document doc;
        if (m_parser.iterate(text->data(), text->size(), text->capacity()).get(doc) != simdjson::SUCCESS) {
            return Outcome::unsure;
        }
        od::object root;
        if (doc.get_object().get(root) != simdjson::SUCCESS) {
            return Outcome::unsure;
        }
        view.server = nullptr;  // the view is reused from row to row
        bool parsed_object = false;
        for (auto item : root) {
            od::field field;
            std::string_view key;
            if (std::move(item).get(field) != simdjson::SUCCESS || field.unescaped_key().get(key) != simdjson::SUCCESS) {
                return Outcome::unsure;
            }
            od::value value = field.value();
            bool ok = true;
            if (key == "server") {
                ok = take(value, view.server, 1);
            } else if (key == "parsed") {
                // A later duplicate replaces an earlier one, as in a parsed value.
                view.reset_record();
                parsed_object = is_object(value);
                ok = parsed_object ? read_record(value, view) : check(value, 1);
            } else {
                ok = check(value, 1);
            }
            if (!ok) {
                return Outcome::unsure;
            }
        }
        // Anything after the object (a second value, a stray bracket) makes the text invalid.
        const char* rest = nullptr;
        if (doc.current_location().get(rest) == simdjson::SUCCESS) {
            return Outcome::unsure;
        }
        return parsed_object ? Outcome::battle : Outcome::skipped;
    }

private:
    static bool is_object(od::value& value) {
        od::json_type type;
        return value.type().get(type) == simdjson::SUCCESS && type == od::json_type::object;
    }
    static bool is_array(od::value& value) {
        od::json_type type;
        return value.type().get(type) == simdjson::SUCCESS && type == od::json_type::array;
    }

    // Calls `on_field(key, value)` for every member of the object `value` (depth: the object's
    // own nesting level); false on any fault.
    template <typename OnField>
    static bool members(od::value& value, int depth, OnField&& on_field) {
        if (depth > MAX_DEPTH) {
            return false;
        }
        od::object object;
        if (value.get_object().get(object) != simdjson::SUCCESS) {
            return false;
        }
        for (auto item : object) {
            od::field field;
            std::string_view key;
            if (std::move(item).get(field) != simdjson::SUCCESS || field.unescaped_key().get(key) != simdjson::SUCCESS) {
                return false;
            }
            if (!on_field(key, field.value())) {
                return false;
            }
        }
        return true;
    }

    template <typename OnElement>
    static bool elements(od::value& value, int depth, OnElement&& on_element) {
        if (depth > MAX_DEPTH) {
            return false;
        }
        od::array array;
        if (value.get_array().get(array) != simdjson::SUCCESS) {
            return false;
        }
        for (auto item : array) {
            od::value element;
            if (std::move(item).get(element) != simdjson::SUCCESS || !on_element(element)) {
                return false;
            }
        }
        return true;
    }

    // Checks that `value` (inside `depth` containers) is valid without building it.
    static bool check(od::value& value, int depth) {
        od::json_type type;
        if (value.type().get(type) != simdjson::SUCCESS) {
            return false;
        }
        switch (type) {
            case od::json_type::object:
                return members(value, depth + 1, [&](std::string_view, od::value v) { return check(v, depth + 1); });
            case od::json_type::array:
                return elements(value, depth + 1, [&](od::value& v) { return check(v, depth + 1); });
            case od::json_type::string: {
                std::string_view token = value.raw_json_token();
                if (std::memchr(token.data(), '\\', token.size()) == nullptr) {
                    return true;  // UTF-8 and control characters were checked over the whole text
                }
                std::string_view unescaped;
                return value.get_string().get(unescaped) == simdjson::SUCCESS;
            }
            case od::json_type::number: {
                bool integral = false;
                return valid_number(scalar_token(value), integral);
            }
            case od::json_type::boolean: {
                std::string_view token = scalar_token(value);
                return token == "true" || token == "false";
            }
            case od::json_type::null:
                return scalar_token(value) == "null";
        }
        return false;
    }

    // Builds `value` (inside `depth` containers) as a parsed value would hold it.
    static bool take(od::value& value, Json& out, int depth) {
        od::json_type type;
        if (value.type().get(type) != simdjson::SUCCESS) {
            return false;
        }
        switch (type) {
            case od::json_type::object: {
                out = Json::object();
                return members(value, depth + 1, [&](std::string_view key, od::value v) {
                    Json child;
                    if (!take(v, child, depth + 1)) {
                        return false;
                    }
                    out[std::string(key)] = std::move(child);  // a later duplicate wins, in place
                    return true;
                });
            }
            case od::json_type::array: {
                out = Json::array();
                return elements(value, depth + 1, [&](od::value& v) {
                    Json child;
                    if (!take(v, child, depth + 1)) {
                        return false;
                    }
                    out.push_back(std::move(child));
                    return true;
                });
            }
            case od::json_type::string: {
                std::string_view text;
                if (value.get_string().get(text) != simdjson::SUCCESS) {
                    return false;
                }
                out = std::string(text);
                return true;
            }
            case od::json_type::number: {
                std::string_view token = scalar_token(value);
                bool integral = false;
                return valid_number(token, integral) && number_value(token, integral, out);
            }
            case od::json_type::boolean: {
                std::string_view token = scalar_token(value);
                if (token != "true" && token != "false") {
                    return false;
                }
                out = token == "true";
                return true;
            }
            case od::json_type::null:
                out = nullptr;
                return scalar_token(value) == "null";
        }
        return false;
    }

    template <std::size_t N, std::size_t K>
    static bool take_fields(od::value& value, Fields<N>& out, const Keys<K>& keys, int depth) {
        return members(value, depth, [&](std::string_view key, od::value v) {
            int slot = keys.find(key);
            return slot >= 0 ? take(v, out.v[static_cast<std::size_t>(slot)], depth) : check(v, depth);
        });
    }

    // A list of objects of one kind; other elements are checked and left out.
    template <typename Item, std::size_t K>
    static bool take_list(od::value& value, std::vector<Item>& out, const Keys<K>& keys, int depth) {
        out.clear();
        if (!is_array(value)) {
            return check(value, depth - 1);
        }
        return elements(value, depth, [&](od::value& element) {
            if (!is_object(element)) {
                return check(element, depth);
            }
            return take_fields(element, out.emplace_back(), keys, depth + 1);
        });
    }

    // `value` is the record object, at nesting level 2.
    static bool read_record(od::value& value, BattleView& view) {
        return members(value, 2, [&](std::string_view key, od::value v) {
            if (key == "battle") {
                view.battle = {};
                return is_object(v) ? take_fields(v, view.battle, BATTLE_KEYS, 3) : check(v, 2);
            }
            if (key == "author") {
                view.author = {};
                view.targets.clear();
                if (!is_object(v)) {
                    return check(v, 2);
                }
                return members(v, 3, [&](std::string_view akey, od::value av) {
                    int slot = AUTHOR_KEYS.find(akey);
                    if (slot == a_personal_targets) {
                        return take_list(av, view.targets, TARGET_KEYS, 4);
                    }
                    return slot >= 0 ? take(av, view.author.v[static_cast<std::size_t>(slot)], 3) : check(av, 3);
                });
            }
            if (key == "players") {
                return take_list(v, view.players, PLAYER_KEYS, 3);
            }
            if (key == "arena_unique_id") {
                return take(v, view.arena_unique_id, 2);
            }
            if (key == "clutch_1vn") {
                return take(v, view.clutch_1vn, 2);
            }
            return check(v, 2);
        });
    }

    od::parser m_parser;
    std::string m_copy;
};

// ---- fast reader: simdjson's DOM parser, then only the members the views use ----

// Reads one payload; false when it is not a battle the views show.
class PayloadReader {
public:
    explicit PayloadReader(Reader reader) : m_reader(reader) {}

    bool read(const std::string& payload, BattleView& view) {
        if (m_reader == Reader::fast) {
            switch (m_fast.read(payload, view)) {
                case FastReader::Outcome::battle: return true;
                case FastReader::Outcome::skipped: return false;
                case FastReader::Outcome::unsure: break;
            }
        }
        view = BattleView{};
        return read_reference(payload, view);
    }

private:
    Reader m_reader;
    FastReader m_fast;
};

// ---- values ----

using core::truthy;

// A number's value for comparisons and sums; anything else counts as 0 (true as 1).
double num(const Json& v) {
    if (v.is_number()) {
        return v.get<double>();
    }
    if (v.is_boolean()) {
        return v.get<bool>() ? 1.0 : 0.0;
    }
    return 0.0;
}

// The value or 0 when it is missing.
Json or_zero(const Json& v) { return v.is_null() ? Json(0) : v; }

// An id as the decimal text the views key and answer it by.
std::string decimal_text(const Json& v) {
    switch (v.type()) {
        case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
        case Json::value_t::number_float: return core::format_double(v.get<double>());
        case Json::value_t::string: return v.get<std::string>();
        default: return core::dump(v, core::JsonStyle::spaced);
    }
}

double round1(double x) { return core::round_half_even(x, 1); }
int64_t round0(double x) { return static_cast<int64_t>(core::round_half_even(x, 0)); }

// The win rate in percent to one decimal; 0.0 without battles.
double win_rate(int64_t wins, int64_t battles) {
    return battles == 0 ? 0.0 : round1(100.0 * static_cast<double>(wins) / static_cast<double>(battles));
}

// A running sum that stays an integer until a double joins it.
class Total {
public:
    void add(const Json& v) {
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
            add_double(static_cast<double>(v.get<uint64_t>()));
        } else if (v.is_number_integer() || v.is_boolean()) {
            int64_t x = v.is_boolean() ? (v.get<bool>() ? 1 : 0) : v.get<int64_t>();
            if (m_double) {
                m_d += static_cast<double>(x);
            } else if (int64_t sum = 0; __builtin_add_overflow(m_i, x, &sum)) {
                // Past 64 bits the sum goes on as a double rather than wrapping round.
                add_double(static_cast<double>(x));
            } else {
                m_i = sum;
            }
        } else if (v.is_number_float()) {
            add_double(v.get<double>());
        }
    }
    void add_double(double x) {
        if (!m_double) {
            m_double = true;
            m_d = static_cast<double>(m_i);
        }
        m_d += x;
    }
    double value() const { return m_double ? m_d : static_cast<double>(m_i); }
    bool is_double() const { return m_double; }
    int64_t integer() const { return m_i; }
    Json json() const { return m_double ? Json(m_d) : Json(m_i); }

private:
    bool m_double = false;
    int64_t m_i = 0;
    double m_d = 0.0;
};

const Player* find_me(const BattleView& b) {
    const Json& acc = b.author[a_account_id];
    for (const Player& p : b.players) {
        if (p[p_account_id] == acc) {
            return &p;
        }
    }
    return nullptr;
}

const Json& field_of(const Player* me, int key) {
    static const Json null_value;
    return me != nullptr ? (*me)[key] : null_value;
}

// ---- journal ----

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
            if (std::find(medals.begin(), medals.end(), text) == medals.end()) {
                medals.push_back(std::move(text));
            }
        }
    }
    return medals;
}

Json map_name_or(const BattleView& b, const char* prefix) {
    const Json& name = b.battle[b_map_name];
    if (truthy(name)) {
        return name;
    }
    const Json& id = b.battle[b_map_id];
    if (truthy(id)) {
        return prefix + decimal_text(id);
    }
    return nullptr;
}

// An object built member by member with keys known to be distinct: the members go straight into
// the object's list instead of each one searching the members before it.
class Members {
public:
    explicit Members(std::size_t capacity) : m_json(Json::object()) { list().reserve(capacity); }
    Members& add(const char* key, Json value) {
        list().emplace_back(key, std::move(value));
        return *this;
    }
    Json take() { return std::move(m_json); }

private:
    Json::object_t::Container& list() { return m_json.get_ref<Json::object_t&>(); }
    Json m_json;
};

Json journal_row(const JournalSource& row, const BattleView& b) {
    const Player* me = find_me(b);
    auto m = [&](int key) -> const Json& { return field_of(me, key); };
    const Json& author_acc = b.author[a_account_id];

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
        platoon["id"] = decimal_text(m(p_platoon_id));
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
            bool better = num(p[p_damage_dealt]) > my_damage;
            lobby_better += better ? 1 : 0;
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
        std::sort(clans.begin(), clans.end());  // UTF-8 byte order is code point order
        clans.erase(std::unique(clans.begin(), clans.end()), clans.end());
        for (std::string& clan : clans) {
            enemy_clans.push_back(std::move(clan));
        }
    }

    Json targets = Json::array();
    for (const Target& t : b.targets) {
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

// ---- insights ----

struct Person {
    std::string account_id;
    Json nickname;
    Json clan_tag;
    void rename(const Player& p) {
        if (truthy(p[p_nickname])) {
            nickname = p[p_nickname];
        }
        if (truthy(p[p_clan_tag])) {
            clan_tag = p[p_clan_tag];
        }
    }
};

struct Opponent : Person {
    int64_t enc = 0, wins = 0, losses = 0, draws = 0, kills_of = 0;
    Total dmg_to;
    double winrate = 0.0;
};

struct Partner : Person {
    int64_t battles = 0, wins = 0;
    Total my_dmg;
    double winrate = 0.0;
};

struct Clutch {
    Json object;
    double enemies_alive = 0.0;
    double kills = 0.0;
};

// People met, by account id text, in the order first met.
template <typename T>
class People {
public:
    T& get(const std::string& id) {
        auto [it, inserted] = m_index.try_emplace(id, m_list.size());
        if (inserted) {
            m_list.emplace_back().account_id = id;
        }
        return m_list[it->second];
    }
    T* find(const std::string& id) {
        auto it = m_index.find(id);
        return it == m_index.end() ? nullptr : &m_list[it->second];
    }
    std::vector<T>& list() { return m_list; }

private:
    std::unordered_map<std::string, std::size_t> m_index;
    std::vector<T> m_list;
};

struct Counter {
    int64_t battles = 0, wins = 0;
    Json json() const {
        Json out = Json::object();
        out["battles"] = battles;
        out["wins"] = wins;
        out["winrate"] = win_rate(wins, battles);
        return out;
    }
};

class InsightsBuilder {
public:
    explicit InsightsBuilder(const InsightsOptions& options) : m_options(options) {
        const std::optional<std::string>& owner = options.owner;
        m_all = !owner || owner->empty() || *owner == "0";
    }

    void add(const BattleView& b) {
        const Json& acc = b.author[a_account_id];
        if (acc.is_null()) {
            return;
        }
        std::string acc_text = decimal_text(acc);
        if (!m_all && acc_text != *m_options.owner) {
            return;
        }
        ++m_scanned;
        const bool win = b.battle[b_result] == "victory";
        const Json& result = b.battle[b_result];
        const Json& team = b.author[a_team];
        const Player* me = find_me(b);

        m_dmg.add(b.author[a_damage_dealt]);
        m_spot.add(field_of(me, p_damage_assisted_1));
        m_block.add(field_of(me, p_damage_blocked));
        m_track.add(field_of(me, p_damage_assisted_2));

        if (!team.is_null()) {
            for (const Player& p : b.players) {
                if (p[p_team] == team || p[p_account_id].is_null() || p[p_account_id] == acc) {
                    continue;
                }
                Opponent& o = m_opponents.get(decimal_text(p[p_account_id]));
                o.rename(p);
                ++o.enc;
                if (win) {
                    ++o.wins;
                } else if (result == "defeat") {
                    ++o.losses;
                } else {
                    ++o.draws;
                }
            }
        }
        for (const Target& t : b.targets) {
            if (t[t_target_account_id].is_null()) {
                continue;
            }
            if (Opponent* o = m_opponents.find(decimal_text(t[t_target_account_id]))) {
                o->dmg_to.add(t[t_damage]);
                if (truthy(t[t_killed])) {
                    ++o->kills_of;
                }
            }
        }

        if (win && truthy(b.author[a_survived]) && !team.is_null()) {
            add_clutch(b, acc, team, me);
        }

        const Json& platoon = field_of(me, p_platoon_id);
        Counter& counter = truthy(platoon) ? m_platoon : m_solo;
        ++counter.battles;
        counter.wins += win ? 1 : 0;
        if (truthy(platoon)) {
            for (const Player& p : b.players) {
                if (p[p_platoon_id] != platoon || p[p_account_id] == acc || p[p_account_id].is_null()) {
                    continue;
                }
                Partner& partner = m_partners.get(decimal_text(p[p_account_id]));
                partner.rename(p);
                ++partner.battles;
                partner.wins += win ? 1 : 0;
                partner.my_dmg.add(or_zero(b.author[a_damage_dealt]));
            }
        }
    }

    Json result() {
        Json out = Json::object();
        out["scanned"] = m_scanned;
        out["archetype"] = archetype();
        add_nemesis(out);
        std::stable_sort(m_clutches.begin(), m_clutches.end(), [](const Clutch& a, const Clutch& b) {
            if (a.enemies_alive != b.enemies_alive) {
                return a.enemies_alive > b.enemies_alive;
            }
            return a.kills > b.kills;
        });
        Json clutch = Json::array();
        for (std::size_t i = 0; i < m_clutches.size() && i < limit(); ++i) {
            clutch.push_back(m_clutches[i].object);
        }
        out["clutch"] = std::move(clutch);
        out["clutch_total"] = m_clutches.size();
        out["clutch_best"] = m_clutches.empty() ? Json() : m_clutches.front().object;
        out["synergy"] = synergy();
        return out;
    }

private:
    std::size_t limit() const { return static_cast<std::size_t>(std::max<int64_t>(m_options.limit, 0)); }

    void add_clutch(const BattleView& b, const Json& acc, const Json& team, const Player* me) {
        int64_t mates = 0;
        bool mate_survived = false;
        Total mates_kills;
        int64_t opponents = 0;
        for (const Player& p : b.players) {
            if (p[p_team] == team) {
                if (p[p_account_id] != acc) {
                    ++mates;
                    mate_survived = mate_survived || truthy(p[p_survived]);
                    mates_kills.add(p[p_enemies_destroyed]);
                }
            } else {
                ++opponents;
            }
        }
        if (mates == 0 || mate_survived) {
            return;
        }
        Json faced;
        bool precise = false;
        if (!b.clutch_1vn.is_null()) {
            faced = b.clutch_1vn;
            precise = true;
        } else {
            // The count stays an integer unless a mate's kills were written as a double.
            if (mates_kills.is_double()) {
                double left = static_cast<double>(opponents) - mates_kills.value();
                faced = left < 0.0 ? Json(0) : Json(left);
            } else {
                faced = std::max<int64_t>(0, opponents - mates_kills.integer());
            }
        }
        if (num(faced) < 1.0) {
            return;
        }
        Json c = Json::object();
        c["arena_unique_id"] = b.arena_unique_id;
        c["map_name"] = map_name_or(b, "#");
        c["finished_at"] = b.battle[b_finished_at];
        c["tank_name"] = b.author[a_tank_name];
        c["tank_id"] = field_of(me, p_tank_id);
        c["kills"] = or_zero(field_of(me, p_enemies_destroyed));
        c["damage"] = or_zero(b.author[a_damage_dealt]);
        c["enemies_alive"] = faced;
        c["precise"] = precise;
        m_clutches.push_back(Clutch{std::move(c), num(faced), num(or_zero(field_of(me, p_enemies_destroyed)))});
    }

    static Json person(const Person& p) {
        Json out = Json::object();
        out["account_id"] = p.account_id;
        out["nickname"] = p.nickname;
        out["clan_tag"] = p.clan_tag;
        return out;
    }

    void add_nemesis(Json& out) {
        std::vector<Opponent*> frequent;
        for (Opponent& o : m_opponents.list()) {
            if (o.enc >= m_options.min_encounters) {
                o.winrate = win_rate(o.wins, o.enc);
                frequent.push_back(&o);
            }
        }
        std::stable_sort(frequent.begin(), frequent.end(), [](const Opponent* a, const Opponent* b) {
            if (a->enc != b->enc) {
                return a->enc > b->enc;
            }
            return a->winrate < b->winrate;
        });
        auto to_json = [](const Opponent& o) {
            Json j = person(o);
            j["enc"] = o.enc;
            j["wins"] = o.wins;
            j["losses"] = o.losses;
            j["draws"] = o.draws;
            j["dmg_to"] = o.dmg_to.json();
            j["kills_of"] = o.kills_of;
            j["winrate"] = o.winrate;
            return j;
        };
        Json nemesis = Json::array();
        for (std::size_t i = 0; i < frequent.size() && i < limit(); ++i) {
            nemesis.push_back(to_json(*frequent[i]));
        }
        const Opponent* worst = nullptr;
        const Opponent* best = nullptr;
        for (const Opponent* o : frequent) {
            if (worst == nullptr || o->winrate < worst->winrate || (o->winrate == worst->winrate && o->enc > worst->enc)) {
                worst = o;
            }
            if (best == nullptr || o->winrate > best->winrate || (o->winrate == best->winrate && o->enc > best->enc)) {
                best = o;
            }
        }
        out["nemesis"] = std::move(nemesis);
        out["nemesis_worst"] = worst != nullptr ? to_json(*worst) : Json();
        out["nemesis_best"] = best != nullptr ? to_json(*best) : Json();
    }

    Json synergy() {
        const double solo_rate = win_rate(m_solo.wins, m_solo.battles);
        std::vector<Partner*> frequent;
        for (Partner& p : m_partners.list()) {
            if (p.battles >= m_options.min_partner_battles) {
                p.winrate = win_rate(p.wins, p.battles);
                frequent.push_back(&p);
            }
        }
        std::stable_sort(frequent.begin(), frequent.end(),
                         [](const Partner* a, const Partner* b) { return a->battles > b->battles; });
        Json partners = Json::array();
        for (std::size_t i = 0; i < frequent.size() && i < limit(); ++i) {
            const Partner& p = *frequent[i];
            Json j = person(p);
            j["battles"] = p.battles;
            j["wins"] = p.wins;
            j["my_dmg"] = p.my_dmg.json();
            j["winrate"] = p.winrate;
            j["avg_dmg"] = round0(p.my_dmg.value() / static_cast<double>(p.battles));
            j["synergy"] = round1(p.winrate - solo_rate);
            partners.push_back(std::move(j));
        }
        Json out = Json::object();
        out["solo"] = m_solo.json();
        out["platoon"] = m_platoon.json();
        out["partners"] = std::move(partners);
        return out;
    }

    Json archetype() const {
        if (m_scanned == 0) {
            return nullptr;
        }
        const double n = static_cast<double>(m_scanned);
        const std::array<double, 4> avg = {m_dmg.value() / n, m_spot.value() / n, m_block.value() / n,
                                           m_track.value() / n};
        const std::array<double, 4> ratio = {avg[0] / REF_DAMAGE, avg[1] / REF_SPOT, avg[2] / REF_BLOCK,
                                             avg[3] / REF_TRACK};
        double total = ratio[0] + ratio[1] + ratio[2] + ratio[3];
        if (total == 0.0) {
            total = 1.0;
        }
        static constexpr std::array<const char*, 4> STYLES = {"aggressor", "scout", "bulwark", "support"};
        Json shares = Json::object();
        std::size_t dominant = 0;
        std::array<double, 4> share{};
        for (std::size_t i = 0; i < 4; ++i) {
            share[i] = round1(100.0 * ratio[i] / total);
            shares[STYLES[i]] = share[i];
            if (share[i] > share[dominant]) {
                dominant = i;
            }
        }
        Json averages = Json::object();
        averages["dmg"] = round0(avg[0]);
        averages["spot"] = round0(avg[1]);
        averages["block"] = round0(avg[2]);
        averages["track"] = round0(avg[3]);
        Json out = Json::object();
        out["dominant"] = STYLES[dominant];
        out["shares"] = std::move(shares);
        out["avg"] = std::move(averages);
        out["battles"] = m_scanned;
        return out;
    }

    InsightsOptions m_options;
    bool m_all = true;
    int64_t m_scanned = 0;
    Total m_dmg, m_spot, m_block, m_track;
    People<Opponent> m_opponents;
    People<Partner> m_partners;
    std::vector<Clutch> m_clutches;
    Counter m_solo, m_platoon;
};

}  // namespace

std::string padded_copy(std::string_view text) {
    std::string out;
    out.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    out.assign(text);
    return out;
}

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

Json insights(const std::vector<std::string>& payloads, const InsightsOptions& options, Reader reader) {
    PayloadReader read(reader);
    BattleView view;
    InsightsBuilder builder(options);
    for (const std::string& payload : payloads) {
        if (read.read(payload, view)) {
            builder.add(view);
        }
    }
    return builder.result();
}

}  // namespace history

// ---- the store's views ----

namespace {

// Rows are read in blocks of consecutive ids; each thread reads its blocks on its own connection.
constexpr std::size_t BLOCK = 64;
constexpr unsigned MAX_VIEW_THREADS = 4;

unsigned view_threads(std::size_t rows) {
    const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1u, MAX_VIEW_THREADS);
    const std::size_t blocks = (rows + BLOCK - 1) / BLOCK;
    return static_cast<unsigned>(std::min<std::size_t>(cores, std::max<std::size_t>(blocks, 1)));
}

// Row ids of the battles in journal order (newest discovered first), at most `limit`; served
// from idx_discovered without touching the rows themselves.
std::vector<int64_t> journal_order(sqlite3* db, std::optional<int64_t> limit) {
    Statement order(db, "SELECT rowid FROM battles ORDER BY discovered_at DESC, rowid DESC LIMIT ?");
    // SQLite reads a negative limit as none.
    order.bind(1, limit && *limit >= 0 ? *limit : int64_t{-1});
    std::vector<int64_t> ids;
    while (order.step()) {
        ids.push_back(order.integer(0));
    }
    return ids;
}

// Reads the rows of some ascending ids on one connection.
class BlockReader {
public:
    explicit BlockReader(sqlite3* db)
        : m_range(db, "SELECT rowid, arena_unique_id, status, payload FROM battles WHERE rowid BETWEEN ? AND ?"),
          m_one(db, "SELECT rowid, arena_unique_id, status, payload FROM battles WHERE rowid = ?") {}

    // Calls on_row(i, row) for every i in [first, last) whose row still exists, in that order.
    template <typename OnRow>
    void read(const std::vector<int64_t>& ids, std::size_t first, std::size_t last, OnRow&& on_row) {
        const int64_t lo = ids[first];
        const int64_t hi = ids[last - 1];
        // Ids of rows stored one after another are (nearly) consecutive, and one range scan reads
        // them in storage order; scattered ids are looked up one by one rather than reading every
        // row between them.
        if (static_cast<uint64_t>(hi - lo) < 2 * (last - first)) {
            m_range.bind(1, lo).bind(2, hi);
            std::size_t i = first;
            while (i < last && m_range.step()) {
                const int64_t id = m_range.integer(0);
                while (i < last && ids[i] < id) {
                    ++i;
                }
                if (i < last && ids[i] == id) {
                    on_row(i++, fill(m_range));
                }
            }
            m_range.reset();
            return;
        }
        for (std::size_t i = first; i < last; ++i) {
            m_one.bind(1, ids[i]);
            if (m_one.step()) {
                on_row(i, fill(m_one));
            }
            m_one.reset();
        }
    }

private:
    // The row's columns, the payload with the spare bytes the fast reader reads past its end
    // (the buffers keep their capacity from row to row).
    history::JournalSource& fill(Statement& select) {
        m_row.arena_unique_id.assign(select.view(1));
        m_row.status.assign(select.view(2));
        std::string_view payload = select.view(3);
        m_row.payload.reserve(payload.size() + simdjson::SIMDJSON_PADDING);
        m_row.payload.assign(payload);
        return m_row;
    }

    Statement m_range;
    Statement m_one;
    history::JournalSource m_row;
};

// Reads the rows of `ids` (ascending) on up to view_threads() threads, each on its own reader
// connection, calling on_row(thread, i, row) for every row found.
//   - ordered = false: threads take the next unread block as they become free.
//   - ordered = true: the blocks go in rounds, thread t reading block round * threads + t; after
//     each round, with every thread waiting, after_round(first, last) runs on the calling thread
//     over the index range of that round, so a caller can take the rows in storage order.
// The first failure of any thread stops the others at their next block and is rethrown here.
template <typename OnRow, typename AfterRound>
void read_blocks(Store& store, const std::vector<int64_t>& ids, unsigned threads, bool ordered, OnRow&& on_row,
                 AfterRound&& after_round) {
    const std::size_t blocks = (ids.size() + BLOCK - 1) / BLOCK;
    const std::size_t rounds = (blocks + threads - 1) / threads;
    std::atomic<std::size_t> next_block{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_mutex;
    auto fail_with = [&](std::exception_ptr e) {
        std::lock_guard lock(error_mutex);
        if (!error) {
            error = e;
        }
        failed = true;
    };
    std::barrier sync(static_cast<std::ptrdiff_t>(threads));

    auto work = [&](unsigned t) {
        std::unique_ptr<ReaderLease> lease;
        std::unique_ptr<BlockReader> reader;
        auto read_block = [&](std::size_t block) {
            try {
                if (!reader) {
                    lease = std::make_unique<ReaderLease>(store);
                    reader = std::make_unique<BlockReader>(lease->db());
                }
                const std::size_t first = block * BLOCK;
                reader->read(ids, first, std::min(ids.size(), first + BLOCK),
                             [&](std::size_t i, history::JournalSource& row) { on_row(t, i, row); });
            } catch (...) {
                fail_with(std::current_exception());
            }
        };
        if (!ordered) {
            for (std::size_t block = next_block++; block < blocks && !failed; block = next_block++) {
                read_block(block);
            }
            reader.reset();
            return;
        }
        for (std::size_t round = 0; round < rounds; ++round) {
            const std::size_t block = round * threads + t;
            if (block < blocks && !failed) {
                read_block(block);
            }
            sync.arrive_and_wait();
            if (t == 0 && !failed) {
                try {
                    after_round(round * threads * BLOCK, std::min(ids.size(), (round + 1) * threads * BLOCK));
                } catch (...) {
                    fail_with(std::current_exception());
                }
            }
            sync.arrive_and_wait();
        }
        reader.reset();
    };

    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) {
        helpers.emplace_back(work, t);
    }
    work(0);
    for (std::thread& helper : helpers) {
        helper.join();
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

}  // namespace

core::Json Store::recent(std::optional<int64_t> limit) {
    std::vector<int64_t> order;
    {
        ReaderLease lease(*this);
        order = journal_order(lease.db(), limit);
    }
    // The rows are read in storage order (ascending ids) and each journal row goes to its place.
    std::vector<std::pair<int64_t, std::size_t>> by_id(order.size());
    for (std::size_t place = 0; place < order.size(); ++place) {
        by_id[place] = {order[place], place};
    }
    std::sort(by_id.begin(), by_id.end());
    std::vector<int64_t> ids(by_id.size());
    for (std::size_t i = 0; i < by_id.size(); ++i) {
        ids[i] = by_id[i].first;
    }

    const unsigned threads = view_threads(ids.size());
    std::deque<history::PayloadReader> readers;
    for (unsigned t = 0; t < threads; ++t) {
        readers.emplace_back(history::Reader::fast);
    }
    std::vector<history::BattleView> views(threads);
    std::vector<std::optional<core::Json>> rows(order.size());
    read_blocks(
        *this, ids, threads, false,
        [&](unsigned t, std::size_t i, const history::JournalSource& row) {
            if (readers[t].read(row.payload, views[t])) {
                rows[by_id[i].second] = history::journal_row(row, views[t]);
            }
        },
        [](std::size_t, std::size_t) {});

    core::Json out = core::Json::array();
    auto& list = out.get_ref<core::Json::array_t&>();
    list.reserve(rows.size());
    for (std::optional<core::Json>& row : rows) {
        if (row) {
            list.push_back(std::move(*row));
        }
    }
    return out;
}

core::Json Store::battle(const std::string& arena_unique_id) {
    std::string payload;
    {
        std::lock_guard lock(m_mutex);
        Statement select(open_connection(), "SELECT payload FROM battles WHERE arena_unique_id = ?");
        select.bind(1, arena_unique_id);
        if (!select.step()) {
            return nullptr;
        }
        payload = select.text(0);
    }
    core::Json value;
    try {
        value = core::parse_untrusted(payload);
    } catch (const core::Json::exception&) {
        return nullptr;
    }
    if (!value.is_object()) {
        return nullptr;
    }
    auto parsed = value.find("parsed");
    return parsed == value.end() ? core::Json() : std::move(*parsed);
}

core::Json Store::insights(const std::optional<std::string>& owner, int64_t min_encounters,
                           int64_t min_partner_battles, int64_t limit) {
    std::vector<int64_t> ids;
    {
        ReaderLease lease(*this);
        ids = journal_order(lease.db(), std::nullopt);
    }
    // Storage order: the order in which the battles were stored.
    std::sort(ids.begin(), ids.end());

    const unsigned threads = view_threads(ids.size());
    std::deque<history::PayloadReader> readers;
    for (unsigned t = 0; t < threads; ++t) {
        readers.emplace_back(history::Reader::fast);
    }
    // One round's battles, read by every thread at once, then counted in order here.
    std::vector<history::BattleView> views(static_cast<std::size_t>(threads) * BLOCK);
    std::vector<char> counted(views.size(), 0);
    history::InsightsBuilder builder({owner, min_encounters, min_partner_battles, limit});
    read_blocks(
        *this, ids, threads, true,
        [&](unsigned t, std::size_t i, const history::JournalSource& row) {
            const std::size_t slot = i % views.size();
            counted[slot] = readers[t].read(row.payload, views[slot]) ? 1 : 0;
        },
        [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) {
                const std::size_t slot = i % views.size();
                if (counted[slot] != 0) {
                    builder.add(views[slot]);
                    counted[slot] = 0;
                }
            }
        });
    return builder.result();
}

}  // namespace korvane_agent::state
