/*
 * Text helpers for UTF-8, log escaping, rounding, ISO-8601 instants, base64, URL quoting, trimming
 * and character classes. One decoding step, utf8_step, reads a single character or the longest
 * broken prefix at a position. Validation, repair and log escaping all walk the text with it, so
 * they agree on where each character or broken run begins and ends. Dates use plain day
 * arithmetic, not the C library's time functions. Non-ASCII case and class lookups go through a
 * private UTF-8 locale, so the process's own locale is never changed.
 */
#include "core/text.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cwctype>

#if !defined(_WIN32)
#include <locale.h>
#include <wctype.h>
#endif

namespace core {

namespace {

// Length of the well-formed prefix of the sequence at s[i] (the "maximal subpart" of the
// Unicode Standard, section 3.9) and whether it is a complete character.
struct Step {
    // Bytes consumed, never zero: the whole character when complete, else the lead byte plus the
    // continuation bytes that fit, so a caller adding it always moves forward.
    size_t length;
    bool complete;
    // Only meaningful when complete; an incomplete step carries 0.
    uint32_t code_point;
};

// Requires i < s.size(). Example: E2 82 AC needs two continuations; cp goes 0x2, then (0x2 << 6) |
// 0x02 = 130, then (130 << 6) | 0x2C = 0x20AC, length 3.
Step utf8_step(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char b0 = byte(0);
    if (b0 < 0x80) {
        return {1, true, b0};
    }
    int need;
    // These bounds apply to the second byte only. E0 from A0 and F0 from 90 reject overlong forms,
    // ED up to 9F rejects surrogates, and F4 up to 8F stops at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    uint32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1; cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2; cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3; cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Bytes 80–C1 and F5–FF never start a character, so each one is a broken run of its own.
        return {1, false, 0};
    }
    size_t k = 1;
    for (; k <= static_cast<size_t>(need); ++k) {
        if (i + k >= s.size()) {
            // Input ending mid-character: the k bytes read so far form one broken run. For
            // example, a trailing E2 82 gives {2, false}.
            return {k, false, 0};
        }
        unsigned char b = byte(k);
        unsigned char low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xBF;
        if (b < low || b > high) {
            // The offending byte is not consumed, so the next step starts at it and it may begin a
            // valid character.
            return {k, false, 0};
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // The loop leaves k at need + 1, the full length of the character.
    return {k, true, cp};
}

}  // namespace

// Empty input is valid.
bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        Step step = utf8_step(bytes, i);
        if (!step.complete) {
            return false;
        }
        i += step.length;
    }
    return true;
}

namespace {

std::string escaped_for_log(std::string_view text, bool in_quotes) {
    // Repairing first makes every step below complete. Without it, a broken run's code point 0
    // would be written out as \x00.
    std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_replace_invalid(text);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(valid.size() + 2);
    for (size_t i = 0; i < valid.size();) {
        Step step = utf8_step(valid, i);
        uint32_t cp = step.code_point;
        if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (in_quotes && (cp == '\\' || cp == '\'')) {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            out += "\\x";
            out += hex[cp >> 4];
            out += hex[cp & 0xF];
        } else if (cp == 0x2028 || cp == 0x2029) {
            // Line and paragraph separators break lines in some viewers, so they are escaped like
            // \n.
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(valid, i, step.length);
        }
        i += step.length;
    }
    return out;
}

}  // namespace

std::string escape_controls(std::string_view text) { return escaped_for_log(text, false); }

std::string quoted(std::string_view text) { return "'" + escaped_for_log(text, true) + "'"; }

// Each broken run from utf8_step becomes one U+FFFD (EF BF BD). For example, "a", E2 82, "b"
// becomes "a", U+FFFD, "b": one replacement for the two bytes.
std::string utf8_replace_invalid(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        Step step = utf8_step(bytes, i);
        if (step.complete) {
            out.append(bytes.substr(i, step.length));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += step.length;
    }
    return out;
}

// Picks one to four bytes by range. For example, 0x20AC gives E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

double round_half_even(double value, int decimals) {
    // NaN and infinities pass through unchanged.
    if (!std::isfinite(value)) {
        return value;
    }
    // Fast path for the common case (timelines round hundreds of thousands of values). With
    // p = 10^decimals exact and |value × p| below 2^32, the computed product y lies within
    // 2^-21 of the exact one, so unless y sits within 1e-6 of a half the exact product rounds to
    // the same integer r as y; r / p is then the double nearest to the decimal, which is what
    // the exact path below returns too.
    static constexpr double pow10[] = {1.0, 10.0, 100.0, 1000.0, 10000.0, 100000.0, 1000000.0};
    if (decimals >= 0 && decimals <= 6) {
        double p = pow10[decimals];
        double y = value * p;
        if (std::fabs(y) < 4294967296.0) {
            // nearbyint rounds in the current rounding mode, which is ties-to-even by default.
            // Example: 1.234 with 2 decimals gives y = 123.4, r = 123, and |0.4 − 0.5| > 1e-6, so
            // the result is 1.23. For 2.5 with 0 decimals, y sits on a half and takes the exact
            // path, where "%.0f" gives "2".
            double r = std::nearbyint(y);
            if (std::fabs(std::fabs(y - r) - 0.5) > 1e-6) {
                return r / p;
            }
        }
    }
    // glibc's printf rounds the exact binary value, ties to even, which is exactly the rule.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return std::strtod(buf, nullptr);
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days-from-civil).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    // Counts years from March, so a leap day is the last day of its year. Check: 1970-01-01 gives
    // y = 1969, era 4, yoe 369, doy 306, doe 135080, and 4 × 146097 + 135080 − 719468 = 0.
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// `count` decimal digits at `at`, or -1.
int64_t digits(std::string_view text, size_t at, size_t count) {
    // The -1 also comes back when the text is too short; callers' range tests reject it.
    if (at + count > text.size()) {
        return -1;
    }
    int64_t value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return -1;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::optional<double> parse_iso_instant(std::string_view text) {
    // YYYY-MM-DD?HH:MM:SS
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ') ||
        text[13] != ':' || text[16] != ':') {
        // Rejects any text whose separators are not at these fixed offsets before any digits are
        // read. A 'T' or a blank may stand between date and time.
        return std::nullopt;
    }
    int64_t year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    int64_t hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    // A -1 from digits() fails these tests too. Year 0000 is refused.
    if (year < 1 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59) {
        return std::nullopt;
    }
    static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // February gets a 29th day in leap years only.
    if (day > month_days[month - 1] + (month == 2 && leap ? 1 : 0)) {
        return std::nullopt;
    }
    size_t at = 19;
    double fraction = 0.0;
    // Any number of fraction digits is accepted, but a dot must be followed by at least one.
    if (at < text.size() && text[at] == '.') {
        size_t start = ++at;
        double scale = 0.1;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start) {
            return std::nullopt;
        }
    }
    int64_t offset = 0;
    // Only 'Z' or ±HH:MM may follow, ending the text. No zone at all is read as UTC. For +02:00,
    // offset is 7200, which is subtracted to give UTC seconds.
    if (at < text.size()) {
        if (text[at] == 'Z' && at + 1 == text.size()) {
            at += 1;
        } else if ((text[at] == '+' || text[at] == '-') && at + 6 == text.size() && text[at + 3] == ':') {
            int64_t oh = digits(text, at + 1, 2), om = digits(text, at + 4, 2);
            if (oh < 0 || oh > 23 || om < 0 || om > 59) {
                return std::nullopt;
            }
            offset = (text[at] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
            at += 6;
        } else {
            return std::nullopt;
        }
    }
    int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    // Whole seconds are exact in int64_t; the fraction is added only at the end.
    return static_cast<double>(seconds) + fraction;
}

std::optional<std::string> iso_utc(int64_t seconds) {
    // Civil-from-days (Howard Hinnant's algorithm): no dependence on the C library's time_t range.
    constexpr int64_t min_seconds = -62135596800;  // 0001-01-01T00:00:00
    // These bounds keep every result within four-digit years.
    constexpr int64_t max_seconds = 253402300799;  // 9999-12-31T23:59:59
    if (seconds < min_seconds || seconds > max_seconds) {
        return std::nullopt;
    }
    int64_t days = seconds / 86400;
    int64_t rem = seconds % 86400;
    // Floor division for instants before 1970. For -1, days becomes -1 and rem 86399, which prints
    // as 23:59:59 of the day before.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    // Counts days from 0000-03-01, the inverse of days_from_civil.
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February come last in the March-based year, so they belong to the next civil
    // year.
    if (m <= 2) {
        ++y;
    }
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld+00:00",
                  static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                  static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                  static_cast<long long>(rem % 60));
    return std::string(buf);
}

// Standard alphabet with '=' padding. One byte 0x4D gives n = 0x4D0000 and the indexes 19 and 16,
// so the output is "TQ==".
std::string base64_encode(std::string_view bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size so that short inputs cannot underflow.
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(alphabet[n >> 18]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        out.push_back(alphabet[n & 63]);
    }
    if (i < bytes.size()) {
        uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) {
            n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        out.push_back(alphabet[n >> 18]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// Characters outside the alphabet, such as line breaks, are skipped. A group left open without
// padding makes the whole text invalid: "TQ" fails while "TQ==" decodes.
std::optional<std::string> base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t bits = 0;
    int quad_pos = 0;  // data characters of the current group of four
    int pads = 0;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return std::nullopt;  // anywhere in the text, also past the end of the data
        }
    }
    for (char c : text) {
        if (c == '=') {
            // Padding only counts once a group holds two or three characters; once it completes
            // the group, whatever follows is not data any more.
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) {
                // The open group's bits make one byte (two characters) or two (three characters).
                if (quad_pos == 2) {
                    out.push_back(static_cast<char>((bits >> 4) & 0xFF));
                } else {
                    out.push_back(static_cast<char>((bits >> 10) & 0xFF));
                    out.push_back(static_cast<char>((bits >> 2) & 0xFF));
                }
                return out;
            }
            continue;
        }
        int value;
        if (c >= 'A' && c <= 'Z') {
            value = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            value = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            value = c - '0' + 52;
        } else if (c == '+') {
            value = 62;
        } else if (c == '/') {
            value = 63;
        } else {
            continue;
        }
        bits = (bits << 6) | static_cast<uint32_t>(value);
        if (++quad_pos == 4) {
            out.push_back(static_cast<char>((bits >> 16) & 0xFF));
            out.push_back(static_cast<char>((bits >> 8) & 0xFF));
            out.push_back(static_cast<char>(bits & 0xFF));
            quad_pos = 0;
            bits = 0;
        }
        // Any data character resets the padding count, so '=' signs count only when they come
        // together.
        pads = 0;
    }
    if (quad_pos != 0) {
        return std::nullopt;
    }
    return out;
}

// Keeps letters, digits and _ . - ~ and percent-encodes every other byte in uppercase hex. For
// example, "a b/" becomes "a%20b%2F", or "a+b%2F" with plus_for_blank.
std::string url_quote(std::string_view text, bool plus_for_blank) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-' || c == '~') {
            out.push_back(c);
        } else if (c == ' ' && plus_for_blank) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 15]);
        }
    }
    return out;
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string to_upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// Text made only of blanks becomes empty.
std::string trim(std::string_view text) {
    const char* blanks = " \t\n\r\f\v";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    std::size_t last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

#if !defined(_WIN32)
namespace {

// A Unicode character classification that leaves the process's own locale alone.
locale_t unicode_ctype() {
    // Made once, on first use; static initialisation is thread-safe. The first name the system
    // accepts wins, and the locale is kept for the process's life. Stays nullptr when none exists.
    static locale_t locale = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
            if (locale_t made = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) {
                return made;
            }
        }
        return static_cast<locale_t>(nullptr);
    }();
    return locale;
}

}  // namespace
#endif

// ASCII is mapped directly. Other code points go through the UTF-8 locale and come back unchanged
// when there is none, which is always the case on Windows.
uint32_t to_lower_code_point(uint32_t c) {
    if (c < 0x80) {
        return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
    }
#if !defined(_WIN32)
    if (locale_t locale = unicode_ctype()) {
        return static_cast<uint32_t>(::towlower_l(static_cast<wint_t>(c), locale));
    }
#endif
    return c;
}

bool is_letter_or_digit(uint32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
#if !defined(_WIN32)
    if (locale_t locale = unicode_ctype()) {
        return ::iswalnum_l(static_cast<wint_t>(c), locale) != 0;
    }
#endif
    // Without a classifier, every non-ASCII code point counts except U+FFFD, so repaired bytes
    // never count as letters.
    return c != 0xFFFD;
}

}  // namespace core
