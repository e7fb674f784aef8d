#include "korvane_agent/services/tankopedia.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "core/http.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"

namespace korvane_agent::tankopedia {

namespace fs = std::filesystem;
namespace http = core::http;

namespace {

const core::log::Logger LOG("korvane-agent.tankopedia");

// The service tells our requests apart by this exact word, without a version.
const char* const REFERENCE_USER_AGENT = "korvane-agent";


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

// The tank record of one entry of the service's list.
Json tank_record(const Json& entry) {
    auto copy_of = [&entry](const char* key) -> Json {
        const Json* value = member(entry, key);
        return value == nullptr ? Json(nullptr) : *value;
    };
    Json record = Json::object();
    record["name"] = copy_of("name");
    record["type"] = copy_of("type");
    record["tier"] = copy_of("tier");
    record["nation"] = copy_of("nation");
    record["isPremium"] = truthy_member(entry, "isPremium");
    record["isCollectible"] = truthy_member(entry, "isCollectible");
    return record;
}

// The entries of a tank list answer: the array under "tanks" of a JSON object, every entry an
// object. Anything else means the service is not answering as it should.
Json list_entries(const std::string& body) {
    Json answer = core::parse_untrusted(body);
    if (!answer.is_object()) {
        throw std::runtime_error("the answer is not a JSON object");
    }
    const Json* tanks = member(answer, "tanks");
    if (tanks == nullptr) {
        return Json::array();
    }
    if (!tanks->is_array()) {
        throw std::runtime_error("\"tanks\" is not an array");
    }
    for (const Json& entry : *tanks) {
        if (!entry.is_object()) {
            throw std::runtime_error("an entry of \"tanks\" is not an object");
        }
    }
    return *tanks;
}

Json cache_document(double at, const TankMap& map) {
    Json tanks = Json::object();
    for (const auto& [id, record] : map) {
        tanks[std::to_string(id)] = record;
    }
    Json document = Json::object();
    document["at"] = at;
    document["tanks"] = std::move(tanks);
    return document;
}

}  // namespace

std::optional<int64_t> parse_tank_id(std::string_view text) {
    if (text.empty() || text.size() > 20) {
        return std::nullopt;
    }
    std::size_t digits_from = text.front() == '-' ? 1 : 0;
    if (digits_from == text.size()) {
        return std::nullopt;
    }
    for (std::size_t i = digits_from; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
    }
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::string strip_base(std::string base) {
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base;
}

Settings Settings::from_environment(const core::Environment& env) {
    Settings settings;
    if (auto base = env.get("KORVANE_TANKOPEDIA_BASE")) {
        settings.base = *base;
    }
    settings.base = strip_base(settings.base);
    if (auto region = env.get("KORVANE_TANKOPEDIA_REGION")) {
        settings.region = *region;
    }
    if (auto name_region = env.get("KORVANE_TANKOPEDIA_NAME_REGION")) {
        settings.name_region = *name_region;
    }
    return settings;
}

namespace {

Settings completed(Settings settings) {
    settings.base = strip_base(std::move(settings.base));
    return settings;
}

}  // namespace

Tankopedia::Tankopedia(Settings settings, core::Workers& workers)
    : m_settings(completed(std::move(settings))),
      m_workers(workers),
      m_halt(std::make_shared<core::StopSignal>()),
      m_map(std::make_shared<const TankMap>()) {
    m_workers.on_stop([halt = m_halt] { halt->request(); });
}

Tankopedia::~Tankopedia() { stop(); }

fs::path Tankopedia::data_dir() const {
    {
        core::MutexLock lock(m_mutex);
        if (m_data_dir) {
            return *m_data_dir;
        }
    }
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    return ec ? fs::path(".") : here;
}

TankMapPtr Tankopedia::get_map() const {
    core::MutexLock lock(m_mutex);
    return m_map;
}

double Tankopedia::fetched_at() const {
    core::MutexLock lock(m_mutex);
    return m_fetched_at;
}

std::string Tankopedia::_get(const std::string& url) const { return get(url, nullptr); }

std::string Tankopedia::get(const std::string& url, const std::atomic<bool>* cancel) const {
    http::Request request(http::Method::get, url, m_settings.timeout);
    request.headers = {{"User-Agent", REFERENCE_USER_AGENT}};
    request.follow_redirects = true;
    request.cancel = cancel;
    http::Response response;
    try {
        response = http::perform(request);
    } catch (const std::exception& failure) {
        throw GetError(failure.what());
    }
    if (response.status < 200 || response.status > 299) {
        throw GetError("HTTP Error " + std::to_string(response.status), response.status, std::move(response.body));
    }
    return std::move(response.body);
}

void Tankopedia::start_background(const fs::path& data_dir) {
    {
        core::MutexLock lock(m_mutex);
        if (m_started || m_halt->requested()) {
            return;
        }
        m_started = true;
        m_data_dir = data_dir;
    }
    load_cache_file();
    run_task("tankopedia", [this] { refresher_loop(); });
}

bool Tankopedia::run_task(const char* name, std::function<void()> body) {
    {
        core::MutexLock lock(m_mutex);
        if (m_halt->requested()) {
            return false;
        }
        ++m_tasks;
    }
    auto finished = [this] {
        // Notified under the lock: stop() may destroy the object as soon as it sees zero.
        core::MutexLock lock(m_mutex);
        --m_tasks;
        m_tasks_done.notify_all();
    };
    bool started = m_workers.start(name, [body = std::move(body), finished](const core::StopSignal&) {
        body();
        finished();
    });
    if (!started) {
        finished();
    }
    return started;
}

void Tankopedia::load_cache_file() {
    fs::path file = data_dir() / CACHE_FILE;
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        return;
    }
    auto map = std::make_shared<TankMap>();
    double at = 0.0;
    try {
        Json document = core::parse_untrusted(core::read_file(file));
        if (!document.is_object()) {
            throw std::runtime_error("the file is not a JSON object");
        }
        if (const Json* tanks = member(document, "tanks")) {
            if (!tanks->is_object()) {
                throw std::runtime_error("\"tanks\" is not an object");
            }
            for (const auto& [key, record] : tanks->items()) {
                auto id = parse_tank_id(key);
                if (!id) {
                    throw std::runtime_error("tank id '" + key + "' is not an integer");
                }
                (*map)[*id] = record;
            }
        }
        if (const Json* stored_at = member(document, "at")) {
            auto number = as_double(stored_at);
            if (!number) {
                throw std::runtime_error("\"at\" is not a number");
            }
            at = *number;
        }
    } catch (const std::exception& failure) {
        LOG.debug("кэш танкопедии не прочитался: " + describe(failure));
        return;
    }
    std::size_t count = map->size();
    {
        core::MutexLock lock(m_mutex);
        // A list fetched meanwhile by a retry is newer than any file.
        if (m_map->empty() || m_fetched_at <= at) {
            m_map = std::move(map);
            m_fetched_at = at;
        }
    }
    LOG.info("танкопедия из кэша: " + std::to_string(count) + " танков");
}

void Tankopedia::refresher_loop() {
    while (true) {
        try {
            refresh(false);
        } catch (const std::exception& failure) {
            LOG.debug("периодический refresh упал: " + describe(failure));
        }
        m_passes.fetch_add(1);
        if (m_halt->wait_for(m_settings.refresh_every)) {
            return;
        }
    }
}

Json Tankopedia::fetch_list(const std::string& region) const {
    // The list is what the background threads fetch: stop() cancels it.
    return list_entries(
        get(m_settings.base + "/api/wotb/tankopedia?region=" + core::url_quote(region, true), &m_halt->flag()));
}

void Tankopedia::refresh(bool force) {
    if (!force) {
        core::MutexLock lock(m_mutex);
        if (!m_map->empty() && m_settings.clock->wall() - m_fetched_at < _TTL) {
            return;
        }
    }
    const std::string& region = m_settings.region;
    auto map = std::make_shared<TankMap>();
    try {
        for (const Json& entry : fetch_list(region)) {
            if (auto id = as_integer(member(entry, "tankId"))) {
                (*map)[*id] = tank_record(entry);
            }
        }
    } catch (const std::exception& failure) {
        LOG.info("танкопедия недоступна (" + describe(failure) + ") — работаем на локальном уровне");
        return;
    }
    if (map->empty()) {
        return;
    }
    const std::string& name_region = m_settings.name_region;
    if (!name_region.empty() && name_region != region) {
        try {
            for (const Json& entry : fetch_list(name_region)) {
                auto id = as_integer(member(entry, "tankId"));
                if (!id || !truthy_member(entry, "name")) {
                    continue;
                }
                auto found = map->find(*id);
                if (found != map->end()) {
                    found->second["name_ru"] = entry["name"];
                }
            }
        } catch (const std::exception& failure) {
            LOG.info("русские имена (" + name_region + ") недоступны (" + describe(failure) + ")");
        }
    }
    std::size_t count = map->size();
    double at = m_settings.clock->wall();
    {
        core::MutexLock lock(m_mutex);
        m_map = map;
        m_fetched_at = at;
    }
    try {
        core::write_file_atomic(data_dir() / CACHE_FILE, core::dump(cache_document(at, *map), core::JsonStyle::spaced));
    } catch (const std::exception& failure) {
        LOG.debug("не смог записать кэш танкопедии: " + describe(failure));
    }
    LOG.info("танкопедия обновлена: " + std::to_string(count) + " танков");
}

bool Tankopedia::maybe_refresh() {
    {
        core::MutexLock lock(m_mutex);
        if (!m_map->empty() || m_halt->requested()) {
            return false;
        }
    }
    bool idle = false;
    if (!m_refreshing.compare_exchange_strong(idle, true)) {
        return false;
    }
    bool started = run_task("tankopedia-retry", [this] {
        try {
            refresh(true);
        } catch (const std::exception& failure) {
            LOG.debug("периодический refresh упал: " + describe(failure));
        }
        m_refreshing.store(false);
    });
    if (!started) {
        m_refreshing.store(false);
    }
    return started;
}

void Tankopedia::stop() {
    m_halt->request();
    core::MutexLock lock(m_mutex);
    while (m_tasks != 0) {
        lock.wait(m_tasks_done);
    }
}

std::optional<std::string> Tankopedia::image(int64_t tank_id, std::string_view kind) {
    const char* which = kind == "normal" ? "normal" : "preview";
    std::string id = std::to_string(tank_id);
    fs::path file = data_dir() / IMAGE_DIR / (id + "_" + which + ".png");
    std::error_code ec;
    if (fs::is_regular_file(file, ec) && fs::file_size(file, ec) > 0 && !ec) {
        try {
            return core::read_file(file);
        } catch (const core::IoError&) {
            // Gone or unreadable since: fetch it again below.
        }
    }
    std::string bytes;
    try {
        bytes = _get(m_settings.base + "/api/wotb/tankopedia/" + id + "/image/" + which +
                     "?region=" + core::url_quote(m_settings.region, true));
    } catch (const GetError&) {
        return std::nullopt;
    }
    if (bytes.empty()) {
        return std::nullopt;
    }
    try {
        core::write_file_atomic(file, bytes);
    } catch (const std::exception&) {
        // The picture is still served; the next request fetches it again.
    }
    return bytes;
}

std::optional<std::string> Tankopedia::image(std::string_view tank_id, std::string_view kind) {
    auto id = parse_tank_id(tank_id);
    if (!id) {
        throw std::invalid_argument("not a tank id: '" + std::string(tank_id) + "'");
    }
    return image(*id, kind);
}

Json Tankopedia::stripes(const std::string& lang) {
    {
        core::MutexLock lock(m_mutex);
        if (auto found = m_stripes.find(lang); found != m_stripes.end()) {
            return found->second;
        }
    }
    Json result = Json::object();
    try {
        Json answer = core::parse_untrusted(_get(m_settings.base + "/api/wotb/stripes?lang=" + core::url_quote(lang, true)));
        Json items = answer.is_array() ? answer : Json::array();
        if (const Json* listed = member(answer, "stripes"); listed != nullptr && listed->is_array()) {
            items = *listed;
        }
        for (const Json& item : items) {
            if (!truthy_member(item, "id")) {
                continue;
            }
            std::string id = core::text_of(item["id"]);
            Json tiers = Json::object();
            if (const Json* listed = member(item, "tiers"); listed != nullptr && listed->is_array()) {
                for (const Json& tier : *listed) {
                    if (!truthy_member(tier, "rarity")) {
                        continue;
                    }
                    const Json* color = member(tier, "ribbonColor");
                    Json entry = Json::object();
                    entry["rarityName"] = localised(tier, "rarityName", lang);
                    entry["color"] = color == nullptr ? Json(nullptr) : *color;
                    entry["condition"] = localised(tier, "condition", lang);
                    entry["icon"] = icon_of(tier, m_settings.base);
                    tiers[core::text_of(tier["rarity"])] = std::move(entry);
                }
            }
            std::string name = localised(item, "name", lang);
            Json stripe = Json::object();
            stripe["name"] = name.empty() ? id : name;
            stripe["description"] = localised(item, "description", lang);
            stripe["tiers"] = std::move(tiers);
            result[id] = std::move(stripe);
        }
    } catch (const std::exception& failure) {
        LOG.info("нашивки (" + lang + ") недоступны (" + describe(failure) + ")");
        return Json::object();
    }
    if (!result.empty()) {
        core::MutexLock lock(m_mutex);
        m_stripes[lang] = result;
    }
    return result;
}

Json Tankopedia::achievements(const std::string& lang, const std::optional<std::string>& region_argument) {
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
        Json answer = core::parse_untrusted(_get(m_settings.base + "/api/wotb/achievements?region=" +
                                                 core::url_quote(region, true) + "&lang=" + core::url_quote(lang, true)));
        Json items = Json::array();
        if (answer.is_array()) {
            items = answer;
        } else {
            for (const char* name : {"achievements", "items"}) {
                const Json* listed = member(answer, name);
                if (truthy(listed) && listed->is_array()) {
                    items = *listed;
                    break;
                }
            }
        }
        for (const Json& item : items) {
            const Json* id_value = truthy_member(item, "achievementId") ? member(item, "achievementId") : member(item, "id");
            if (!truthy(id_value)) {
                continue;
            }
            std::string id = core::text_of(*id_value);
            Json translation = Json::object();
            if (const Json* translations = member(item, "translations"); translations != nullptr) {
                for (const std::string& code : {lang, std::string("en")}) {
                    const Json* chosen = member(*translations, code.c_str());
                    if (truthy(chosen) && chosen->is_object()) {
                        translation = *chosen;
                        break;
                    }
                }
            }
            std::string name = nonempty_text(member(translation, "name")).value_or(id);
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
        if (!answer.is_object()) {
            throw std::runtime_error("the answer is not a JSON object");
        }
        const Json* tanks = member(answer, "tanks");
        if (tanks != nullptr && !tanks->is_array()) {
            throw std::runtime_error("\"tanks\" is not an array");
        }
        static const std::pair<const char*, const char*> FIELDS[] = {
            {"damage", "expDamage"}, {"frags", "expFrags"}, {"spot", "expSpot"},
            {"def", "expDef"},       {"winrate", "expWinrate"},
        };
        for (const Json& element : tanks == nullptr ? Json::array() : *tanks) {
            auto id = as_integer(member(element, "tankId"));
            if (!id) {
                continue;
            }
            Json entry = Json::object();
            bool complete = true;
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
