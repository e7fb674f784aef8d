#pragma once
// The JSON writer fed piece by piece. It lives beside core/json.h rather than in it so that the many
// files that only read JSON values do not depend on it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace core {

// Writes JSON text piece by piece, with the spelling of `dump` (which is this writer walking a
// value), for records held in plain structs that need no tree built first. The caller opens and
// closes arrays and objects in order, names each member of an object with key() right before its
// value, and takes the text at the end; none of that is checked. One writer per text; not
// thread-safe.
class JsonWriter {
public:
    explicit JsonWriter(JsonStyle style);

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);

    void null();
    void boolean(bool value);
    void integer(int64_t value);
    void unsigned_integer(uint64_t value);
    void number(double value);  // as format_double: not finite is null
    void string(std::string_view text);
    void value(const Json& value);

    // The text written so far; the writer starts over empty.
    std::string take();

private:
    void before_item();
    void newline(size_t depth);
    void open(char bracket);
    void close(char bracket);

    JsonStyle m_style;
    std::string m_out;
    std::vector<bool> m_open;  // per open array or object: nothing written in it yet
    bool m_after_key = false;
};

}  // namespace core
