#include "core/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "core/text.h"

namespace core {

namespace {

// Writes `value`, finite and not zero, in the layout of format_double into `buf` (48 bytes is
// plenty) and returns the end.
char* layout_double(char* buf, double value) {
    // Shortest round-trip digits in scientific form, e.g. "1.505e+02", then laid out the way the
    // rest of the toolchain (and any JSON reader) expects.
    char sci[40];
    // Shortest digits that read back as the value, e.g. 150.5 gives "1.505e+02".
    const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
    const char* p = sci;
    char* out = buf;
    if (*p == '-') {
        *out++ = '-';
        ++p;
    }
    char digits[24];
    int count = 0;
    // Collects the mantissa digits without the point, so "1.505e+02" yields "1505" with count 4.
    for (; p != end && *p != 'e'; ++p) {
        if (*p != '.') {
            digits[count++] = *p;
        }
    }
    int exponent = 0;
    // p is at 'e'; a '+' is skipped because from_chars does not accept it, while a '-' is kept and
    // parsed as part of the exponent.
    std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exponent);

    auto put = [&out](const char* from, int n) {
        for (int i = 0; i < n; ++i) {
            *out++ = from[i];
        }
    };
    auto zeros = [&out](int n) {
        for (int i = 0; i < n; ++i) {
            *out++ = '0';
        }
    };
    // Exponents from -4 to 15 get plain decimal layout: 150.5 has exponent 2 and int_len 3, so
    // "150" "." "5"; 1e15 gives "1" followed by 15 zeros and ".0", and 1e16 falls through to
    // "1e+16".
    if (exponent >= -4 && exponent < 16) {
        if (exponent >= 0) {
            const int int_len = exponent + 1;
            if (count <= int_len) {
                put(digits, count);
                zeros(int_len - count);
                put(".0", 2);
            } else {
                put(digits, int_len);
                *out++ = '.';
                put(digits + int_len, count - int_len);
            }
        } else {
            // Below 1 in magnitude: 0.00015 is "1.5e-04", so "0." plus three zeros plus "15".
            put("0.", 2);
            zeros(-exponent - 1);
            put(digits, count);
        }
        return out;
    }
    *out++ = digits[0];
    if (count > 1) {
        *out++ = '.';
        put(digits + 1, count - 1);
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) {
        *out++ = '0';
    }
    return std::to_chars(out, out + 8, magnitude).ptr;
}

// The text of a value that was rounded to `decimals` places, written from the integer of its
// digits without the search for the shortest ones; false when the value is not such a rounding.
//
// With k = value × 10^decimals an integer below 2^49 and k / 10^decimals == value, the value is
// the double nearest to the decimal D = k / 10^decimals. Every other decimal of no more digits
// lies at least 10^-(decimals + 1) from D, more than half a unit in the last place of a double
// this small, so it reads back as another double: D is the shortest text that reads back as
// the value, the text format_double finds.
bool append_rounded(std::string& text, double value, int decimals) {
    static constexpr double pow10[] = {1.0, 10.0, 100.0, 1000.0, 10000.0};
    // Only 0 to 4 decimals are covered by the pow10 table; zero and non-finite values are left to
    // append_double.
    if (decimals < 0 || decimals > 4 || value == 0.0 || !std::isfinite(value)) {
        return false;
    }
    const double scale = pow10[decimals];
    const double scaled = value * scale;
    // Written as a negated comparison so that a NaN product is refused too; the bound is the one
    // the proof above needs.
    if (!(std::fabs(scaled) < 0x1p49)) {
        return false;
    }
    const double k = std::nearbyint(scaled);
    // The rounding must read back exactly: 1.25 with 2 decimals gives k 125 and 125 / 100 == 1.25,
    // while 1.2345 gives k 123, which differs, so the caller falls back.
    if (k / scale != value) {
        return false;
    }
    char digits[24];
    // The digits of |k|; the sign is written separately from value.
    int count = static_cast<int>(
        std::to_chars(digits, digits + sizeof digits, static_cast<uint64_t>(std::fabs(k))).ptr - digits);
    int fraction = decimals;
    // Drops trailing zeros from the fraction only: 1.5 with 2 decimals has k 150 and becomes "15"
    // with one fraction digit; 3.0 becomes "3" with none and is written "3.0".
    while (fraction > 0 && digits[count - 1] == '0') {
        --count;
        --fraction;
    }
    char buf[48];
    char* out = buf;
    if (value < 0) {
        *out++ = '-';
    }
    auto put = [&out](const char* from, int n) {
        for (int i = 0; i < n; ++i) {
            *out++ = from[i];
        }
    };
    if (fraction == 0) {
        put(digits, count);
        put(".0", 2);
    } else if (count > fraction) {
        put(digits, count - fraction);
        *out++ = '.';
        put(digits + count - fraction, fraction);
    } else {
        // Fewer digits than fraction places: 0.05 with 2 decimals has k 5, written "0." plus one
        // zero plus "5".
        put("0.", 2);
        for (int i = count; i < fraction; ++i) {
            *out++ = '0';
        }
        put(digits, count);
    }
    text.append(buf, static_cast<size_t>(out - buf));
    return true;
}

}  // namespace

void append_double(std::string& out, double value) {
    // JSON has no NaN or infinity, so these are written as null.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // layout_double needs a non-zero value; negative zero keeps its sign here.
    if (value == 0.0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    char buf[48];
    out.append(buf, static_cast<size_t>(layout_double(buf, value) - buf));
}

std::string format_double(double value) {
    std::string out;
    append_double(out, value);
    return out;
}

namespace {

void append_hex4(std::string& out, unsigned code) {
    static const char* hex = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out.push_back(hex[(code >> shift) & 0xF]);
    }
}

// Decodes one UTF-8 sequence starting at s[i]. append_string hands it valid UTF-8 only.
unsigned next_code_point(std::string_view s, size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4,
    // and anything else is 0.
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A bad lead byte or a sequence cut off by the end consumes one byte and yields U+FFFD.
    if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
        ++i;
        return 0xFFFD;
    }
    // 0x7F >> len keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four.
    unsigned code = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        code = (code << 6) | (static_cast<unsigned char>(s[i + static_cast<size_t>(k)]) & 0x3F);
    }
    i += static_cast<size_t>(len);
    return code;
}

// True for the bytes written as they are.
bool plain(unsigned char c, bool ascii) { return c >= 0x20 && c != '"' && c != '\\' && (c < 0x80 || !ascii); }

// A string that is not valid UTF-8 (a file name's bytes, a failure's text that quotes them) is
// written repaired, every ill-formed sequence as U+FFFD: every JSON text the agent writes is valid
// UTF-8 and reads back, whatever a value picked up on its way.
void append_string(std::string& out, std::string_view text, bool ascii) {
    std::string repaired;
    if (!is_valid_utf8(text)) {
        repaired = utf8_replace_invalid(text);
    }
    // An empty repaired string means the text was already valid and is used as it is.
    const std::string_view s = repaired.empty() ? text : std::string_view(repaired);
    out.push_back('"');
    for (size_t i = 0; i < s.size();) {
        // Runs of plain bytes go in one append: payloads carry long Base64 texts.
        size_t run = i;
        while (run < s.size() && plain(static_cast<unsigned char>(s[run]), ascii)) {
            ++run;
        }
        if (run > i) {
            out.append(s.substr(i, run - i));
            i = run;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            case '\b':
                out += "\\b";
                ++i;
                continue;
            case '\f':
                out += "\\f";
                ++i;
                continue;
            default:
                break;
        }
        if (c < 0x20) {
            append_hex4(out, c);
            ++i;
        } else if (c < 0x80 || !ascii) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else {
            unsigned code = next_code_point(s, i);
            if (code >= 0x10000) {
                code -= 0x10000;
                append_hex4(out, 0xD800 + (code >> 10));
                append_hex4(out, 0xDC00 + (code & 0x3FF));
            } else {
                append_hex4(out, code);
            }
        }
    }
    out.push_back('"');
}

}  // namespace

// ---- the writer ----

void JsonWriter::newline(size_t depth) {
    // Indentation is two spaces per open level.
    m_out.push_back('\n');
    m_out.append(depth * 2, ' ');
}

// Runs before every element or member: a comma goes before all but the first, and in indented
// style each item starts on its own line, indented by the number of open levels.
void JsonWriter::separate() {
    Level& level = m_levels.back();
    if (level.any) {
        if (m_style == JsonStyle::indented) {
            m_out.push_back(',');
            newline(m_levels.size());
        } else {
            m_out += m_style == JsonStyle::spaced ? ", " : ",";
        }
    } else if (m_style == JsonStyle::indented) {
        newline(m_levels.size());
    }
    level.any = true;
}

// A value right after its key is already placed by key(); a value with no open level is the
// top-level one and needs no separator.
void JsonWriter::before_value() {
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    if (m_levels.empty()) {
        return;
    }
    if (m_levels.back().object) {
        throw std::logic_error("JsonWriter: an object member needs its key first");
    }
    separate();
}

// compact_ascii writes ":" with no space and the other styles write ": "; the flag makes the next
// value skip separate().
void JsonWriter::key(std::string_view name) {
    if (m_levels.empty() || !m_levels.back().object || m_after_key) {
        throw std::logic_error("JsonWriter: a key outside an object or after another key");
    }
    separate();
    append_string(m_out, name, m_style == JsonStyle::compact_ascii);
    m_out += m_style == JsonStyle::compact_ascii ? ":" : ": ";
    m_after_key = true;
}

// before_value runs first, so a nested container counts as a value of its parent before its own
// level is pushed.
void JsonWriter::open(char bracket, bool object) {
    before_value();
    m_out.push_back(bracket);
    m_levels.push_back({object, false});
}

// A mismatched bracket, or a key still waiting for its value, throws; in indented style only a
// non-empty level puts its closing bracket on a new line, so empty ones stay "[]" and "{}".
void JsonWriter::close(char bracket, bool object) {
    if (m_levels.empty() || m_levels.back().object != object || m_after_key) {
        throw std::logic_error("JsonWriter: a close that matches no open");
    }
    const bool any = m_levels.back().any;
    m_levels.pop_back();
    if (any && m_style == JsonStyle::indented) {
        newline(m_levels.size());
    }
    m_out.push_back(bracket);
}

void JsonWriter::null() {
    before_value();
    m_out += "null";
}

void JsonWriter::boolean(bool value) {
    before_value();
    m_out += value ? "true" : "false";
}

void JsonWriter::string(std::string_view text) {
    before_value();
    append_string(m_out, text, m_style == JsonStyle::compact_ascii);
}

void JsonWriter::number(double value) {
    before_value();
    append_double(m_out, value);
}

void JsonWriter::number(double value, int decimals) {
    before_value();
    // Falls back to the shortest text when the value is not a rounding to that many places.
    if (!append_rounded(m_out, value, decimals)) {
        append_double(m_out, value);
    }
}

void JsonWriter::signed_number(int64_t value) {
    before_value();
    char buf[24];
    m_out.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, value).ptr - buf));
}

void JsonWriter::unsigned_number(uint64_t value) {
    before_value();
    char buf[24];
    m_out.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, value).ptr - buf));
}

void JsonWriter::json_text(std::string_view text) {
    before_value();
    // Appended as it is, with no check that it is one complete JSON value.
    m_out.append(text);
}

void JsonWriter::value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            null();
            break;
        case Json::value_t::boolean:
            boolean(v.get<bool>());
            break;
        case Json::value_t::number_integer:
            signed_number(v.get<int64_t>());
            break;
        case Json::value_t::number_unsigned:
            unsigned_number(v.get<uint64_t>());
            break;
        case Json::value_t::number_float:
            number(v.get<double>());
            break;
        case Json::value_t::string:
            string(v.get_ref<const std::string&>());
            break;
        // Binary and discarded values have no JSON text and are written as null.
        case Json::value_t::binary:
            null();
            break;
        case Json::value_t::discarded:
            null();
            break;
        case Json::value_t::array:
            begin_array();
            for (const Json& item : v) {
                value(item);
            }
            end_array();
            break;
        case Json::value_t::object:
            begin_object();
            for (auto it = v.begin(); it != v.end(); ++it) {
                key(it.key());
                value(it.value());
            }
            end_object();
            break;
    }
}

// Pre-scans the bracket depth outside strings so that deeply nested input is refused before the
// library parser sees it; the full parse still does all validation.
Json parse_untrusted(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped character so that \" does not end the string.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) {
                // The offset is one-based, so with max_depth 2 the text "[[[1]]]" is refused at
                // position 3.
                throw Json::parse_error::create(
                    101, i + 1, "nesting deeper than " + std::to_string(max_depth) + " levels", nullptr);
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return Json::parse(text);
}

std::string dump(const Json& value, JsonStyle style) {
    JsonWriter writer(style);
    writer.value(value);
    return writer.take();
}
// A string gives its raw content without quotes; every other value gives spaced JSON text.
std::string text_of(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return dump(value, JsonStyle::spaced);
}

// Null and booleans are spelled None, True and False; everything else is as text_of writes it.
std::string python_text(const Json& value) {
    if (value.is_null()) {
        return "None";
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? "True" : "False";
    }
    return text_of(value);
}

// Null, false, zero, the empty string and empty containers are false; every other value is true.
bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
        default:
            return false;
    }
}

}  // namespace core
