#include "core/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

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
unsigned next_code_point(const std::string& s, size_t& i) {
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
void append_string(std::string& out, const std::string& text, bool ascii) {
    std::string repaired;
    if (!is_valid_utf8(text)) {
        repaired = utf8_replace_invalid(text);
    }
    const std::string& s = repaired.empty() ? text : repaired;
    out.push_back('"');
    for (size_t i = 0; i < s.size();) {
        // Runs of plain bytes go in one append: payloads carry long Base64 texts.
        size_t run = i;
        while (run < s.size() && plain(static_cast<unsigned char>(s[run]), ascii)) {
            ++run;
        }
        if (run > i) {
            out.append(s, i, run - i);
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

struct Writer {
    JsonStyle style;
    std::string out;

    void newline(int depth) {
        out.push_back('\n');
        out.append(static_cast<size_t>(depth) * 2, ' ');
    }

    void separator(int depth) {
        if (style == JsonStyle::indented) {
            out.push_back(',');
            newline(depth);
        } else {
            out += style == JsonStyle::spaced ? ", " : ",";
        }
    }

    void key_separator() { out += style == JsonStyle::compact_ascii ? ":" : ": "; }

    // An array or object: "[]"/"{}" when empty, else its items with the style's separators.
    void write_container(const Json& v, int depth) {
        const bool object = v.is_object();
        if (v.empty()) {
            out += object ? "{}" : "[]";
            return;
        }
        out.push_back(object ? '{' : '[');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) {
                separator(depth + 1);
            } else if (style == JsonStyle::indented) {
                newline(depth + 1);
            }
            first = false;
            if (object) {
                append_string(out, it.key(), style == JsonStyle::compact_ascii);
                key_separator();
            }
            write(it.value(), depth + 1);
        }
        if (style == JsonStyle::indented) {
            newline(depth);
        }
        out.push_back(object ? '}' : ']');
    }

    void write(const Json& v, int depth) {
        bool ascii = style == JsonStyle::compact_ascii;
        switch (v.type()) {
            case Json::value_t::null: out += "null"; break;
            case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
            case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
            case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
            case Json::value_t::number_float: out += format_double(v.get<double>()); break;
            case Json::value_t::string: append_string(out, v.get_ref<const std::string&>(), ascii); break;
            case Json::value_t::binary: out += "null"; break;
            case Json::value_t::discarded: out += "null"; break;
            case Json::value_t::array:
            case Json::value_t::object: write_container(v, depth); break;
        }
    }
};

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
    Writer writer{style, {}};
    writer.write(value, 0);
    return std::move(writer.out);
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
