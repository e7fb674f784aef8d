#include "korvane_agent/services/tankopedia_fields.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "korvane_agent/services/tankopedia.h"

namespace korvane_agent::tankopedia::fields {

// Present and not null, false, zero, empty text, an empty array or an empty object.
bool truthy(const Json* value) { return value != nullptr && core::truthy(*value); }

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool truthy_member(const Json& object, const char* key) { return truthy(member(object, key)); }

// A JSON integer, or decimal text of one; nothing for anything else (fractions and booleans too).
std::optional<int64_t> as_integer(const Json* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->is_number_integer() && !value->is_number_unsigned()) {
        return value->get<int64_t>();
    }
    if (value->is_number_unsigned()) {
        uint64_t big = value->get<uint64_t>();
        if (big <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return static_cast<int64_t>(big);
        }
        return std::nullopt;
    }
    if (value->is_string()) {
        return parse_tank_id(value->get_ref<const std::string&>());
    }
    return std::nullopt;
}

// A number, or text that reads whole as a finite number.
std::optional<double> as_double(const Json* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->is_number()) {
        double number = value->get<double>();
        return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
    }
    if (!value->is_string()) {
        return std::nullopt;
    }
    std::string text = value->get<std::string>();
    std::size_t begin = text.find_first_not_of(" \t\n\r\f\v");
    std::size_t end = text.find_last_not_of(" \t\n\r\f\v");
    if (begin == std::string::npos) {
        return std::nullopt;
    }
    text = text.substr(begin, end - begin + 1);
    char* stop = nullptr;
    errno = 0;
    double number = std::strtod(text.c_str(), &stop);
    if (stop != text.c_str() + text.size() || !std::isfinite(number) ||
        text.find_first_of("xXpP") != std::string::npos) {  // strtod would read hex floats too
        return std::nullopt;
    }
    return number;
}

// The text of `value` when it is non-empty text.
std::optional<std::string> nonempty_text(const Json* value) {
    if (value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty()) {
        return value->get<std::string>();
    }
    return std::nullopt;
}

// A field localised as {language code: text}: the requested language, else English, else "".
std::string localised(const Json& item, const char* key, const std::string& lang) {
    const Json* field = member(item, key);
    if (field == nullptr || !field->is_object()) {
        return {};
    }
    if (auto text = nonempty_text(member(*field, lang.c_str()))) {
        return *text;
    }
    if (auto text = nonempty_text(member(*field, "en"))) {
        return *text;
    }
    return {};
}

// `base` + the item's iconUrl when that is non-empty text, else null.
Json icon_of(const Json& item, const std::string& base) {
    if (auto url = nonempty_text(member(item, "iconUrl"))) {
        return base + *url;
    }
    return nullptr;
}

std::string describe(const std::exception& failure) { return failure.what(); }

}  // namespace korvane_agent::tankopedia::fields
