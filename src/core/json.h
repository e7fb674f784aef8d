#pragma once
// Ordered JSON values and the one writer behind every JSON text the agent emits.
//
// The battle record and everything derived from it is an ordered JSON value: keys keep the order
// in which the code set them, which is the order the record's readers (and people diffing
// `--parse` output) rely on.

#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace core {

using Json = nlohmann::ordered_json;

enum class JsonStyle {
    indented,      // two-space indent, ": " after keys, UTF-8 unescaped (command line output)
    spaced,        // one line, ", " and ": " separators, UTF-8 unescaped (uploads, the store)
    compact_ascii  // one line, "," and ":" separators, non-ASCII as \uXXXX (embedding into pages)
};

// Writes `value`. Doubles use the shortest text that reads back to the same double, integral
// values keep ".0", exponents appear outside 1e-4 <= |x| < 1e16 ("1e+16", "1.5e-05"). Values
// that are not finite are written as null: no reader of ours accepts NaN literals.
// Strings that are not valid UTF-8 are written with every ill-formed sequence as U+FFFD, so the
// text is always valid UTF-8.
std::string dump(const Json& value, JsonStyle style);

// JSON text written piece by piece, for results too large to be worth building as a `Json` first
// (a battle timeline holds tens of thousands of points). Every piece comes out exactly as `dump`
// would write the same value at the same place in the same style, so a text written here and one
// dumped from the equivalent tree are the same bytes.
//
// The caller opens and closes arrays and objects in a well-nested order and gives every object
// member a `key` before its value; a key outside an object, or a close that matches no open,
// throws std::logic_error. One writer belongs to one thread.
class JsonWriter {
public:
    explicit JsonWriter(JsonStyle style) : m_style(style) {}

    void begin_object() { open('{', true); }
    void end_object() { close('}', true); }
    void begin_array() { open('[', false); }
    void end_array() { close(']', false); }
    void key(std::string_view name);

    void null();
    void boolean(bool value);
    void string(std::string_view text);
    void number(double value);
    // The same text as number(value). `decimals` (0 to 4) says the value was rounded to that many
    // places (core::round_half_even), which lets the common case skip the search for the shortest
    // digits; a wrong promise costs only that shortcut.
    void number(double value, int decimals);
    template <std::integral Integer>
    requires(!std::same_as<Integer, bool>) void number(Integer value) {
        if constexpr (std::is_signed_v<Integer>) {
            signed_number(static_cast<int64_t>(value));
        } else {
            unsigned_number(static_cast<uint64_t>(value));
        }
    }
    // A whole value, as dump writes it.
    void value(const Json& value);
    // A whole value already written as JSON text (by another writer, perhaps in another style),
    // taken as it is. The caller vouches that `text` is exactly one JSON value.
    void json_text(std::string_view text);

    // The text so far; a whole JSON text once every array and object opened is closed.
    const std::string& text() const { return m_out; }
    std::string take() { return std::move(m_out); }

private:
    struct Level {
        bool object = false;
        bool any = false;  // an item was written
    };

    void open(char bracket, bool object);
    void close(char bracket, bool object);
    void before_value();
    void separate();  // the separator before the next item of the innermost array or object
    void newline(size_t depth);
    void signed_number(int64_t value);
    void unsigned_number(uint64_t value);

    JsonStyle m_style;
    std::string m_out;
    std::vector<Level> m_levels;
    bool m_after_key = false;
};

// Parses JSON text from outside the program. Text nested deeper than `max_depth` arrays and
// objects is refused before it is parsed: the reader, the writer and the values' destructors all
// recurse, so a few kilobytes of brackets could otherwise overflow the stack. Throws
// Json::exception (parse_error) with the reader's message.
Json parse_untrusted(std::string_view text, int max_depth = 128);

// The number alone, in the form `dump` uses.
std::string format_double(double value);
// The same, appended to `out`.
void append_double(std::string& out, double value);

// A value as text: a string as it is, any other value in its JSON spelling (`dump`, spaced), so
// that an id sent as a number and the same id sent as text read alike.
std::string text_of(const Json& value);

// A value as Python's str() shows it, the way log lines and reports print record values: a
// string as it is, null as None, booleans as True and False, anything else in its JSON spelling.
std::string python_text(const Json& value);

// A value's truth as the page and the stored settings mean it: false for null, false, zero of any
// number kind, empty text, an empty array and an empty object; true for everything else.
bool truthy(const Json& value);

}  // namespace core
