#pragma once
// Ordered JSON values and the one writer behind every JSON text the agent emits.
//
// The battle record and everything derived from it is an ordered JSON value: keys keep the order
// in which the code set them, which is the order the record's readers (and people diffing
// `--parse` output) rely on.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// Parses JSON text from outside the program. Text nested deeper than `max_depth` arrays and
// objects is refused before it is parsed: the reader, the writer and the values' destructors all
// recurse, so a few kilobytes of brackets could otherwise overflow the stack. Throws
// Json::exception (parse_error) with the reader's message.
Json parse_untrusted(std::string_view text, int max_depth = 128);

// The number alone, in the form `dump` uses.
std::string format_double(double value);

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
