#include "core/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/json_writer.h"
#include "core/text.h"

namespace core {

std::string format_double(double value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    if (value == 0.0) {
        return std::signbit(value) ? "-0.0" : "0.0";
    }
    // Shortest round-trip digits in scientific form, e.g. "1.505e+02", then laid out the way the
    // rest of the toolchain (and any JSON reader) expects.
    char sci[64];
    auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    std::string_view text(sci, static_cast<size_t>(res.ptr - sci));
    bool negative = text.front() == '-';
    if (negative) {
        text.remove_prefix(1);
    }
    size_t e_pos = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e_pos)) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    int exponent = std::atoi(std::string(text.substr(e_pos + 1)).c_str());

    std::string out = negative ? "-" : "";
    if (exponent >= -4 && exponent < 16) {
        if (exponent >= 0) {
            size_t int_len = static_cast<size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                out += digits + std::string(int_len - digits.size(), '0') + ".0";
            } else {
                out += digits.substr(0, int_len) + "." + digits.substr(int_len);
            }
        } else {
            out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
        out += "." + digits.substr(1);
    }
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp_text;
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
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
        ++i;
        return 0xFFFD;
    }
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
    std::string_view s = repaired.empty() ? text : std::string_view(repaired);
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
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            case '\b': out += "\\b"; ++i; continue;
            case '\f': out += "\\f"; ++i; continue;
            default: break;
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

Json parse_untrusted(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) {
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

// ---- JsonWriter ----

JsonWriter::JsonWriter(JsonStyle style) : m_style(style) {}

void JsonWriter::newline(size_t depth) {
    m_out.push_back('\n');
    m_out.append(depth * 2, ' ');
}

// Before any value, and before a key: the separator from the previous item, or the opening line
// of the container's first item. A value right after its key needs neither.
void JsonWriter::before_item() {
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    if (m_open.empty()) {
        return;
    }
    if (!m_open.back()) {
        m_out += m_style == JsonStyle::spaced ? ", " : ",";
    }
    if (m_style == JsonStyle::indented) {
        newline(m_open.size());
    }
    m_open.back() = false;
}

void JsonWriter::open(char bracket) {
    before_item();
    m_out.push_back(bracket);
    m_open.push_back(true);
}

void JsonWriter::close(char bracket) {
    bool empty = m_open.back();
    m_open.pop_back();
    if (!empty && m_style == JsonStyle::indented) {
        newline(m_open.size());
    }
    m_out.push_back(bracket);
}

void JsonWriter::begin_object() { open('{'); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('['); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::key(std::string_view name) {
    before_item();
    append_string(m_out, name, m_style == JsonStyle::compact_ascii);
    m_out += m_style == JsonStyle::compact_ascii ? ":" : ": ";
    m_after_key = true;
}

void JsonWriter::null() {
    before_item();
    m_out += "null";
}

void JsonWriter::boolean(bool value) {
    before_item();
    m_out += value ? "true" : "false";
}

void JsonWriter::integer(int64_t value) {
    before_item();
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    m_out.append(digits, end);
}

void JsonWriter::unsigned_integer(uint64_t value) {
    before_item();
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    m_out.append(digits, end);
}

void JsonWriter::number(double value) {
    before_item();
    m_out += format_double(value);
}

void JsonWriter::string(std::string_view text) {
    before_item();
    append_string(m_out, text, m_style == JsonStyle::compact_ascii);
}

void JsonWriter::value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: null(); break;
        case Json::value_t::boolean: boolean(v.get<bool>()); break;
        case Json::value_t::number_integer: integer(v.get<int64_t>()); break;
        case Json::value_t::number_unsigned: unsigned_integer(v.get<uint64_t>()); break;
        case Json::value_t::number_float: number(v.get<double>()); break;
        case Json::value_t::string: string(v.get_ref<const std::string&>()); break;
        case Json::value_t::binary: null(); break;
        case Json::value_t::discarded: null(); break;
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

std::string JsonWriter::take() {
    m_open.clear();
    m_after_key = false;
    return std::move(m_out);
}

std::string text_of(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return dump(value, JsonStyle::spaced);
}

std::string python_text(const Json& value) {
    if (value.is_null()) {
        return "None";
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? "True" : "False";
    }
    return text_of(value);
}

bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return value.get<int64_t>() != 0;
        case Json::value_t::number_unsigned: return value.get<uint64_t>() != 0;
        case Json::value_t::number_float: return value.get<double>() != 0.0;
        case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !value.empty();
        default: return false;
    }
}

}  // namespace core
