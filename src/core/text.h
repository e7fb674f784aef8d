#pragma once
// Text helpers shared by every floor: UTF-8 checking and repair, decimal rounding, time text and
// Base64.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing every ill-formed sequence by U+FFFD the way the Unicode
// Standard recommends (one replacement per maximal subpart), so the result is always valid.
std::string utf8_replace_invalid(std::string_view bytes);

// `text` fit for one log line: ill-formed UTF-8 repaired as by utf8_replace_invalid, then every
// control character written as an escape ("\n", "\r", "\t", other C0 and C1 controls and DEL
// as "\xNN", the line and paragraph separators as "\u2028" and "\u2029"). Everything else stays.
std::string escape_controls(std::string_view text);

// A name for a log line: escape_controls, with backslashes and single quotes escaped as well, in
// single quotes ('it\'s', 'a\nb'). Every log line that carries a file name or path quotes it
// with this (or core::quoted_path), so a name can never split a line or forge another one.
std::string quoted(std::string_view text);

// Encodes one code point as UTF-8. REQUIRES: code_point <= 0x10FFFF.
void append_utf8(std::string& out, uint32_t code_point);

// `value` rounded to `decimals` places: the decimal nearest to the exact double, exact ties to the
// even digit.
double round_half_even(double value, int decimals);

// Seconds since 1970-01-01 UTC as "YYYY-MM-DDTHH:MM:SS+00:00"; nothing for a moment whose year
// falls outside 1..9999.
std::optional<std::string> iso_utc(int64_t seconds);

// The instant (seconds since 1970-01-01 UTC, with fraction) of an ISO-8601 date and time
// "YYYY-MM-DDTHH:MM:SS" (a blank may stand for the "T"; seconds may carry a fraction), followed by
// its UTC offset "+HH:MM", "-HH:MM" or "Z". A text without an offset is read as UTC, the only
// zone the agent writes. Nothing for any other text or an impossible date.
std::optional<double> parse_iso_instant(std::string_view text);

std::string base64_encode(std::string_view bytes);

// Decodes standard Base64 the lenient way browsers' data URLs need: characters outside the
// alphabet (line breaks, blanks) are skipped and decoding stops at the padding that completes a
// group. Nothing when the text holds a non-ASCII byte or its data characters do not make whole
// groups (wrong or missing padding).
std::optional<std::string> base64_decode(std::string_view text);

// Percent-encodes UTF-8 text for a URL: ASCII letters, digits and "_", ".", "-", "~" stay, every
// other byte becomes %XX (upper-case hex). With `plus_for_blank` a blank becomes "+" (form
// encoding of query values); without it "/" is escaped as well, so the result is one path segment.
std::string url_quote(std::string_view text, bool plus_for_blank);

std::string to_lower_ascii(std::string_view text);
std::string to_upper_ascii(std::string_view text);

// `text` without the ASCII blanks (space, tab, line feed, carriage return, form feed, vertical
// tab) at either end.
std::string trim(std::string_view text);

// The lower-case form of one Unicode code point (unchanged when it has none), by the C library's
// Unicode tables without touching the process's locale; ASCII alone where the system has no
// UTF-8 locale (and on Windows).
uint32_t to_lower_code_point(uint32_t code_point);

// Whether one code point is a letter or a digit, by the same tables as to_lower_code_point.
// Without them every code point beyond ASCII but U+FFFD counts as a letter.
bool is_letter_or_digit(uint32_t code_point);

}  // namespace core
