// The stripe and achievement catalogues and the expected values of the WN8 rating, kept in
// memory once fetched.

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "korvane_agent/services/tankopedia.h"
#include "korvane_agent/services/tankopedia_fields.h"

namespace korvane_agent::tankopedia {

namespace fs = std::filesystem;
using namespace fields;

namespace {

const core::log::Logger LOG("korvane-agent.tankopedia");

}  // namespace

// Results are cached per language. A hit returns a copy taken under the lock. A miss fetches
// without the lock, so two concurrent misses may both fetch.
Json Tankopedia::stripes(const std::string& lang) {
    {
        core::MutexLock lock(m_mutex);
        if (auto found = m_stripes.find(lang); found != m_stripes.end()) {
            return found->second;
        }
    }
    Json result = Json::object();
    try {
        Json answer =
            core::parse_untrusted(_get(m_settings.base + "/api/wotb/stripes?lang=" + core::url_quote(lang, true)));
        // The answer may be a bare array or an object whose "stripes" array is used. Any other
        // shape leaves no items and an empty result.
        Json items = answer.is_array() ? answer : Json::array();
        if (const Json* listed = member(answer, "stripes"); listed != nullptr && listed->is_array()) {
            items = *listed;
        }
        for (const Json& item : items) {
            // Items whose id is missing, null, zero or empty are skipped. The id's text becomes
            // the result key, and a later item with the same id replaces an earlier one.
            if (!truthy_member(item, "id")) {
                continue;
            }
            std::string id = core::text_of(item["id"]);
            Json tiers = Json::object();
            if (const Json* listed = member(item, "tiers"); listed != nullptr && listed->is_array()) {
                for (const Json& tier : *listed) {
                    // A tier without a truthy rarity is dropped. Tiers are keyed by the rarity's
                    // text, so a duplicate rarity keeps the last one.
                    if (!truthy_member(tier, "rarity")) {
                        continue;
                    }
                    const Json* color = member(tier, "ribbonColor");
                    Json entry = Json::object();
                    entry["rarityName"] = localised(tier, "rarityName", lang);
                    // A missing ribbonColor becomes null, and a present one is copied whatever its
                    // type.
                    entry["color"] = color == nullptr ? Json(nullptr) : *color;
                    entry["condition"] = localised(tier, "condition", lang);
                    entry["icon"] = icon_of(tier, m_settings.base);
                    tiers[core::text_of(tier["rarity"])] = std::move(entry);
                }
            }
            std::string name = localised(item, "name", lang);
            Json stripe = Json::object();
            // A stripe with no name in the language or in English is named by its id.
            stripe["name"] = name.empty() ? id : name;
            stripe["description"] = localised(item, "description", lang);
            stripe["tiers"] = std::move(tiers);
            result[id] = std::move(stripe);
        }
    } catch (const std::exception& failure) {
        LOG.info("нашивки (" + lang + ") недоступны (" + describe(failure) + ")");
        return Json::object();
    }
    // Only a non-empty result is cached, so an empty answer is fetched again on the next call.
    if (!result.empty()) {
        core::MutexLock lock(m_mutex);
        m_stripes[lang] = result;
    }
    return result;
}

Json Tankopedia::achievements(const std::string& lang, const std::optional<std::string>& region_argument) {
    // The region is the argument if it is non-empty, else the configured region, else "WG".
    // Uppercasing makes "wg" and "WG" share the cache key "WG:ru".
    std::string region = region_argument && !region_argument->empty() ? *region_argument
                         : !m_settings.region.empty()                 ? m_settings.region
                                                                      : std::string("WG");
    region = core::to_upper_ascii(region);
    std::string key = region + ":" + lang;
    {
        core::MutexLock lock(m_mutex);
        if (auto found = m_achievements.find(key); found != m_achievements.end()) {
            return found->second;
        }
    }
    Json result = Json::object();
    try {
        Json answer = core::parse_untrusted(_get(m_settings.base +
                                                 "/api/wotb/achievements?region=" + core::url_quote(region, true) +
                                                 "&lang=" + core::url_quote(lang, true)));
        Json items = Json::array();
        if (answer.is_array()) {
            items = answer;
        } else {
            // A non-array answer uses the first of "achievements" and "items" that is a non-empty
            // array.
            for (const char* name : {"achievements", "items"}) {
                const Json* listed = member(answer, name);
                if (truthy(listed) && listed->is_array()) {
                    items = *listed;
                    break;
                }
            }
        }
        for (const Json& item : items) {
            // A truthy achievementId wins over id. An item with neither is skipped.
            const Json* id_value =
                truthy_member(item, "achievementId") ? member(item, "achievementId") : member(item, "id");
            if (!truthy(id_value)) {
                continue;
            }
            std::string id = core::text_of(*id_value);
            Json translation = Json::object();
            if (const Json* translations = member(item, "translations"); translations != nullptr) {
                // The translation is the requested language, else English, else an empty object,
                // in which case the name falls back to the id.
                for (const std::string& code : {lang, std::string("en")}) {
                    const Json* chosen = member(*translations, code.c_str());
                    if (truthy(chosen) && chosen->is_object()) {
                        translation = *chosen;
                        break;
                    }
                }
            }
            std::string name = nonempty_text(member(translation, "name")).value_or(id);
            // Cuts the name before its first "(" and turns newlines into spaces. "Sniper (II)"
            // becomes "Sniper " and is trimmed to "Sniper" below. A name without "(" is kept
            // whole.
            name = name.substr(0, name.find('('));
            for (char& c : name) {
                if (c == '\n') {
                    c = ' ';
                }
            }
            std::string description;
            if (const Json* text = member(translation, "description"); text != nullptr && text->is_string()) {
                description = core::trim(text->get_ref<const std::string&>());
            }
            // The condition is null when it is missing, not text or blank after trimming, while
            // the description is then an empty string.
            Json condition = nullptr;
            if (const Json* text = member(translation, "condition"); text != nullptr && text->is_string()) {
                if (std::string trimmed = core::trim(text->get_ref<const std::string&>()); !trimmed.empty()) {
                    condition = trimmed;
                }
            }
            Json entry = Json::object();
            entry["name"] = core::trim(name);
            entry["description"] = description;
            entry["condition"] = std::move(condition);
            entry["icon"] = icon_of(item, m_settings.base);
            result[id] = std::move(entry);
        }
    } catch (const std::exception& failure) {
        LOG.info("достижения (" + region + "/" + lang + ") недоступны (" + describe(failure) + ")");
        return Json::object();
    }
    if (!result.empty()) {
        core::MutexLock lock(m_mutex);
        m_achievements[key] = result;
    }
    return result;
}

ExpectedValues Tankopedia::wn8_expected(const std::string& region_argument) {
    // Any region other than "LESTA", in any case, maps to "WG", so "eu" reads and caches the WG
    // values.
    std::string region = core::to_upper_ascii(region_argument) == "LESTA" ? "LESTA" : "WG";
    {
        core::MutexLock lock(m_mutex);
        if (auto found = m_expected.find(region); found != m_expected.end()) {
            return found->second;
        }
    }
    ExpectedValues result;
    try {
        Json answer = core::parse_untrusted(_get(m_settings.base + "/api/wn8/expected/blitz?region=" + region));
        // A non-object answer or a non-array "tanks" is a failure and is logged. A missing "tanks"
        // gives an empty result that is not cached.
        if (!answer.is_object()) {
            throw std::runtime_error("the answer is not a JSON object");
        }
        const Json* tanks = member(answer, "tanks");
        if (tanks != nullptr && !tanks->is_array()) {
            throw std::runtime_error("\"tanks\" is not an array");
        }
        static const std::pair<const char*, const char*> FIELDS[] = {
            {"damage", "expDamage"}, {"frags", "expFrags"},     {"spot", "expSpot"},
            {"def", "expDef"},       {"winrate", "expWinrate"},
        };
        for (const Json& element : tanks == nullptr ? Json::array() : *tanks) {
            // The tankId must be an integer or its decimal text, and elements with any other id
            // are skipped.
            auto id = as_integer(member(element, "tankId"));
            if (!id) {
                continue;
            }
            Json entry = Json::object();
            bool complete = true;
            // All five fields must read as finite numbers, either numbers or numeric text such as
            // "52.1", or the whole tank is dropped. A duplicate tankId keeps the later entry.
            for (const auto& [name, source] : FIELDS) {
                auto number = as_double(member(element, source));
                if (!number) {
                    complete = false;
                    break;
                }
                entry[name] = *number;
            }
            if (complete) {
                result[*id] = std::move(entry);
            }
        }
    } catch (const std::exception& failure) {
        LOG.info("ожидаемые WN8 (" + region + ") недоступны (" + describe(failure) + ")");
        return {};
    }
    if (!result.empty()) {
        core::MutexLock lock(m_mutex);
        m_expected[region] = result;
    }
    return result;
}

}  // namespace korvane_agent::tankopedia
