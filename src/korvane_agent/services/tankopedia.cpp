/*
 * Keeps a map from tank id to a small tank record, fetched from a web service and cached in a JSON
 * file in the data folder. The current map is an immutable shared object, replaced under the mutex
 * on each successful refresh, so readers keep whatever snapshot they took. start_background loads
 * the cache file, then runs a loop that refreshes once the map is older than the TTL.
 * maybe_refresh adds a one-off forced retry while the map is empty. One shared stop signal cancels
 * running requests and wakes the loop. A task counter lets stop() wait until every background task
 * has finished.
 */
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
#include "korvane_agent/services/tankopedia_fields.h"

namespace korvane_agent::tankopedia {

namespace fs = std::filesystem;
namespace http = core::http;
using namespace fields;

namespace {

const core::log::Logger LOG("korvane-agent.tankopedia");

// The service tells our requests apart by this exact word, without a version.
const char* const REFERENCE_USER_AGENT = "korvane-agent";


// The tank record of one entry of the service's list.
Json tank_record(const Json& entry) {
    // A key absent from the entry becomes JSON null in the record rather than being left out.
    auto copy_of = [&entry](const char* key) -> Json {
        const Json* value = member(entry, key);
        return value == nullptr ? Json(nullptr) : *value;
    };
    Json record = Json::object();
    record["name"] = copy_of("name");
    record["type"] = copy_of("type");
    record["tier"] = copy_of("tier");
    record["nation"] = copy_of("nation");
    // The two flags are stored as plain booleans whatever their type in the service's answer.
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
    // A missing "tanks" reads as an empty list, which refresh treats like a failure by keeping the
    // previous map.
    if (tanks == nullptr) {
        return Json::array();
    }
    if (!tanks->is_array()) {
        throw std::runtime_error("\"tanks\" is not an array");
    }
    // Every entry is checked before anything is returned, so one bad entry rejects the whole
    // answer.
    for (const Json& entry : *tanks) {
        if (!entry.is_object()) {
            throw std::runtime_error("an entry of \"tanks\" is not an object");
        }
    }
    return *tanks;
}

// JSON object keys are text, so ids are written as decimal strings; read_cache_file parses them
// back with parse_tank_id.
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
    // Twenty characters is exactly the length of "-9223372036854775808", the longest int64 text;
    // anything longer cannot fit.
    if (text.empty() || text.size() > 20) {
        return std::nullopt;
    }
    std::size_t digits_from = text.front() == '-' ? 1 : 0;
    // A lone "-" has no digits and is rejected.
    if (digits_from == text.size()) {
        return std::nullopt;
    }
    // Only an optional leading minus and ASCII digits pass, so "+5", " 5" and "1e3" are rejected.
    // Overflow within 20 characters is left to from_chars.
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

// Applies the same slash stripping to settings built in code rather than read from the
// environment.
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
    // The callback captures the shared signal, not this, so a stop of the worker pool cancels
    // fetches and wakes the refresher through the signal alone.
    m_workers.on_stop([halt = m_halt] { halt->request(); });
}

Tankopedia::~Tankopedia() { stop(); }

// The folder is set only by start_background. Until then the current directory is used, or "."
// when that cannot be read.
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

// Returns the shared pointer; a caller's snapshot stays valid after a refresh replaces m_map.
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
        // Transport failures, including a cancellation through `cancel`, become GetError without a
        // status.
        throw GetError(failure.what());
    }
    // Redirects have already been followed, so any final status outside 2xx becomes a GetError
    // carrying that status and the body.
    if (response.status < 200 || response.status > 299) {
        throw GetError("HTTP Error " + std::to_string(response.status), response.status, std::move(response.body));
    }
    return std::move(response.body);
}

void Tankopedia::start_background(const fs::path& data_dir) {
    {
        core::MutexLock lock(m_mutex);
        // Only the first call starts anything; repeated calls, or calls after stop(), do nothing.
        if (m_started || m_halt->requested()) {
            return;
        }
        m_started = true;
        m_data_dir = data_dir;
    }
    // The cache loads on the calling thread, so the map is usable before the first fetch finishes.
    load_cache_file();
    run_task("tankopedia", [this] { refresher_loop(); });
}

bool Tankopedia::run_task(const char* name, std::function<void()> body) {
    {
        core::MutexLock lock(m_mutex);
        if (m_halt->requested()) {
            return false;
        }
        // The count rises before the worker starts, so a stop() in between still waits for this
        // task.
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
    // When the pool refuses the task, the count is lowered at once so stop() does not wait
    // forever.
    if (!started) {
        finished();
    }
    return started;
}

// A missing file gives nothing silently. Any malformed part (non-object document or "tanks",
// non-integer key, non-numeric "at") rejects the whole file with a DEBUG line.
std::optional<std::pair<TankMapPtr, double>> read_cache_file(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        return std::nullopt;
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
            // A file without "at" keeps 0, so the TTL check sees it as long expired and the first
            // refresh fetches.
            at = *number;
        }
    } catch (const std::exception& failure) {
        LOG.debug("кэш танкопедии не прочитался: " + describe(failure));
        return std::nullopt;
    }
    return std::make_pair(TankMapPtr(std::move(map)), at);
}

void Tankopedia::load_cache_file() {
    auto cached = read_cache_file(data_dir() / CACHE_FILE);
    if (!cached) {
        return;
    }
    auto& [map, at] = *cached;
    // The count is taken before the map is moved into m_map.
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
        // wait_for returns true once stop is requested, ending the loop; otherwise the next pass
        // runs after refresh_every.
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

// Unforced, a non-empty map fetched less than _TTL ago is kept without a request.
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
            // Entries without an integer tankId are dropped; a repeated id keeps its last entry.
            if (auto id = as_integer(member(entry, "tankId"))) {
                (*map)[*id] = tank_record(entry);
            }
        }
    } catch (const std::exception& failure) {
        // A failed fetch leaves the previous map and timestamp untouched.
        LOG.info("танкопедия недоступна (" + describe(failure) + ") — работаем на локальном уровне");
        return;
    }
    // An empty list also keeps the previous map, so the service answering with no tanks never
    // wipes known tanks.
    if (map->empty()) {
        return;
    }
    const std::string& name_region = m_settings.name_region;
    // A second list is fetched only to add name_ru to ids already present. Its failure is logged
    // and the map is still published without those names.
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
    // The timestamp is taken after both fetches, when the map is complete.
    double at = m_settings.clock->wall();
    {
        core::MutexLock lock(m_mutex);
        // The swap alone is under the lock; the cache file is written afterwards, and a write
        // failure only costs the cache.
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
        // A retry is wanted only while no map is loaded and no stop has been requested.
        if (!m_map->empty() || m_halt->requested()) {
            return false;
        }
    }
    bool idle = false;
    // The flag admits one retry at a time. The task clears it when done, or it is cleared here
    // when the task could not start.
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
    // The signal is raised first so running requests cancel and the refresher's wait wakes; then
    // the call waits until the task count reaches zero. The destructor relies on this.
    m_halt->request();
    core::MutexLock lock(m_mutex);
    while (m_tasks != 0) {
        lock.wait(m_tasks_done);
    }
}

}  // namespace korvane_agent::tankopedia
