#pragma once
// Reading the reference service's JSON answers: the lenient field readers the tank list, the
// pictures and the catalogues share. Internal to the tank reference cache.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace korvane_agent::tankopedia::fields {

using core::Json;

// Present and not null, false, zero, empty text, an empty array or an empty object.
bool truthy(const Json* value);
// The member `key` of an object; null when `object` is not one or has no such member.
const Json* member(const Json& object, const char* key);
bool truthy_member(const Json& object, const char* key);
// A JSON integer, or decimal text of one; nothing for anything else (fractions and booleans too).
std::optional<int64_t> as_integer(const Json* value);
// A number, or text that reads whole as a finite number.
std::optional<double> as_double(const Json* value);
// The text of `value` when it is non-empty text.
std::optional<std::string> nonempty_text(const Json* value);
// A field localised as {language code: text}: the requested language, else English, else "".
std::string localised(const Json& item, const char* key, const std::string& lang);
// `base` + the item's iconUrl when that is non-empty text, else null.
Json icon_of(const Json& item, const std::string& base);
std::string describe(const std::exception& failure);

}  // namespace korvane_agent::tankopedia::fields
