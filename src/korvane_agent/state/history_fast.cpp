// The fast reader of the history views.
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

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "korvane_agent/state/history_view.h"

namespace korvane_agent::state::history {

static_assert(PAYLOAD_PADDING == simdjson::SIMDJSON_PADDING);

namespace {

namespace od = simdjson::ondemand;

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

}  // namespace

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
            if (std::move(item).get(field) != simdjson::SUCCESS ||
                field.unescaped_key().get(key) != simdjson::SUCCESS) {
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
            if (std::move(item).get(field) != simdjson::SUCCESS ||
                field.unescaped_key().get(key) != simdjson::SUCCESS) {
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

PayloadReader::PayloadReader(Reader reader) : m_reader(reader), m_fast(std::make_unique<FastReader>()) {}

PayloadReader::~PayloadReader() = default;

bool PayloadReader::read(const std::string& payload, BattleView& view) {
    if (m_reader == Reader::fast) {
        switch (m_fast->read(payload, view)) {
            case FastReader::Outcome::battle:
                return true;
            case FastReader::Outcome::skipped:
                return false;
            case FastReader::Outcome::unsure:
                break;
        }
    }
    view = BattleView{};
    return read_reference(payload, view);
}

std::string padded_copy(std::string_view text) {
    std::string out;
    out.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    out.assign(text);
    return out;
}

}  // namespace korvane_agent::state::history
