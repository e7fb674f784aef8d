/*
 * Decides whether a newer release exists and records the answer for the interface. version_url
 * builds the endpoint address, fetch retrieves and filters its JSON answer, and Shared::check
 * compares `latest` with AGENT_VERSION through is_newer, then writes either an update record or
 * null under STORE_KEY. Updater holds all its state in a shared Shared object, so check() and the
 * background thread started by check_async() use the same host, options, throttle time and thread
 * counter. check_async() throttles by the monotonic clock under check_lock before any network
 * work, and wait_idle() lets callers wait for those threads to finish.
 */
#include "korvane_agent/services/updater.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/http.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"
#include "korvane_agent/state/store.h"
#include "korvane_agent/services/updater_shared.h"
#include "korvane_agent/services/version.h"

namespace korvane_agent::updater {

namespace fs = std::filesystem;
namespace http = core::http;

namespace {

const core::log::Logger LOG("korvane-agent");

}  // namespace

// `key` of `answer` as text, or "" when missing or null.
std::string text_or_empty(const Json& answer, const char* key) {
    // A missing key and an explicit null give the same empty text, so callers need not tell the
    // two apart.
    auto it = answer.find(key);
    if (it == answer.end() || it->is_null()) {
        return {};
    }
    return core::text_of(*it);
}

// A piece's digits stop at its first non-digit, so "1.10.2" gives {1, 10, 2}, "1.2rc1" gives {1,
// 2} and "" gives {0}; every call yields at least one number.
std::vector<std::int64_t> _parse(std::string_view version) {
    std::vector<std::int64_t> numbers;
    std::size_t start = 0;
    while (true) {
        // When no dot remains, substr with npos takes the rest of the text as the last piece; a
        // trailing dot yields a final empty piece, which counts as 0.
        std::size_t dot = version.find('.', start);
        std::string_view piece = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        std::int64_t number = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') {
                break;
            }
            // Saturate instead of overflowing on absurdly long digit runs.
            number = number > (INT64_MAX - 9) / 10 ? INT64_MAX : number * 10 + (c - '0');
        }
        numbers.push_back(number);
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    return numbers;
}

bool is_newer(std::string_view candidate, std::string_view current) {
    // std::vector compares element-wise, a proper prefix being the smaller: exactly the rule.
    return _parse(candidate) > _parse(current);
}

// Platform and version are appended without escaping, so the query is only as well-formed as those
// texts are.
std::string version_url(const std::string& backend_url, const std::string& platform, const core::Environment& env) {
    std::string base;
    if (auto configured = env.non_empty("KORVANE_VERSION_URL")) {
        base = *configured;
    } else {
        std::size_t slash = backend_url.rfind('/');
        base = (slash == std::string::npos ? backend_url : backend_url.substr(0, slash)) + "/version";
    }
    return base + "?platform=" + platform + "&current=" + AGENT_VERSION;
}

std::optional<Json> fetch(const core::Host& host, const std::string& backend_url, const std::string& token,
                          std::chrono::milliseconds timeout, const std::atomic<bool>* cancel) {
    Json answer;
    try {
        http::Request request(http::Method::get, version_url(backend_url, host.platform, host.env), timeout);
        request.cancel = cancel;
        request.headers = {{"Accept", "application/json"}, {"User-Agent", USER_AGENT}};
        if (!token.empty()) {
            request.headers.emplace_back("Authorization", "Bearer " + token);
        }
        request.follow_redirects = true;
        http::Response response = http::perform(request);
        // Only 2xx answers count; throwing here sends every other status through the same
        // debug-logged failure path as network errors.
        if (response.status < 200 || response.status > 299) {
            throw http::Error("HTTP Error " + std::to_string(response.status));
        }
        answer = core::parse_untrusted(core::utf8_replace_invalid(response.body));
    } catch (const std::exception& failure) {
        LOG.debug(std::string("проверка обновлений не удалась: ") + failure.what());
        return std::nullopt;
    }
    if (!answer.is_object()) {
        return std::nullopt;
    }
    auto latest = answer.find("latest");
    // `latest` must be present and truthy; an answer lacking it is dropped without a log line,
    // unlike transport and parse failures.
    if (latest == answer.end() || !core::truthy(*latest)) {
        return std::nullopt;
    }
    return answer;
}

std::optional<Json> Updater::Shared::check(const agent::Config& cfg, state::Store& store, const std::atomic<bool>* cancel) {
    std::optional<Json> answer = fetch(host, cfg.backend_url, cfg.api_token, std::chrono::seconds(15), cancel);
    if (!answer) {
        return std::nullopt;  // a stale banner stays until a check succeeds
    }
    std::string latest = core::text_of((*answer)["latest"]);
    Json record = nullptr;
    if (is_newer(latest, AGENT_VERSION)) {
        std::string min_supported = "0";
        // Without `min_supported` the floor is "0", which parses to {0} and so never marks an
        // update as mandatory by itself.
        if (auto it = answer->find("min_supported"); it != answer->end() && !it->is_null()) {
            min_supported = core::text_of(*it);
        }
        auto mandatory = answer->find("mandatory");
        // A release is mandatory when the backend flags it with a real boolean true, or when the
        // running version is older than min_supported; for example min_supported "2.0" with
        // AGENT_VERSION "1.9" gives true.
        bool is_mandatory = (mandatory != answer->end() && mandatory->is_boolean() && mandatory->get<bool>()) ||
                            is_newer(min_supported, AGENT_VERSION);
        record = Json::object();
        record["current"] = AGENT_VERSION;
        record["latest"] = latest;
        record["url"] = text_or_empty(*answer, "url");
        record["download_url"] = text_or_empty(*answer, "download_url");
        record["notes"] = text_or_empty(*answer, "notes");
        record["mandatory"] = is_mandatory;
        // Whole seconds of the host's wall clock, rounded down.
        record["checked_at"] = static_cast<std::int64_t>(std::floor(host.clock->wall()));
    }
    // Null included: an up-to-date answer clears the banner once the player has updated.
    store.set_setting(STORE_KEY, record);
    if (record.is_null()) {
        return std::nullopt;
    }
    return record;
}

Updater::Updater(core::Workers& workers, const core::Host& host, Options options)
    : m_shared(std::make_shared<Shared>(workers, host, std::move(options))) {}

Options Updater::options_of(const core::Host& host) {
    Options options;
    // Inside the Windows store package the store delivers updates: no check, no banner.
    options.msix = running_in_msix(host);
    // A testing and diagnostic knob: the folder that stands for the file system's root when the
    // mount point hdiutil names is listed, so the install runs through on a system without /Volumes.
    if (auto root = host.env.non_empty("KORVANE_VOLUMES_ROOT")) {
        options.volumes_root = *root;
    }
    return options;
}

Updater::~Updater() = default;

const Options& Updater::options() const { return m_shared->options; }

const core::Host& Updater::host() const { return m_shared->host; }

std::optional<Json> Updater::check(const agent::Config& cfg, state::Store& store) { return m_shared->check(cfg, store); }

// Reads only the store and never the network, so it reflects the last check that got an answer.
std::optional<Json> Updater::cached(state::Store& store) {
    if (m_shared->options.msix) {
        return std::nullopt;  // the store delivers updates; a record of an earlier installation is not ours to show
    }
    Json record = store.get_setting(STORE_KEY, nullptr);
    if (record.is_null()) {
        return std::nullopt;
    }
    return record;
}

// `cfg` is copied into the thread while `store` is captured by reference, which is why the store
// must outlive the check.
void Updater::check_async(const agent::Config& cfg, state::Store& store) {
    Shared& shared = *m_shared;
    if (shared.options.msix) {
        return;
    }
    {
        std::lock_guard lock(shared.check_lock);
        double now = shared.host.clock->monotonic();
        // The first call finds no start time and always proceeds; later calls within 600 s of the
        // last recorded start return without starting anything.
        if (shared.last_check_start && now - *shared.last_check_start < MIN_CHECK_INTERVAL_S) {
            return;
        }
        // Recorded at the start, so a failing backend is asked at most every 600 s as well.
        shared.last_check_start = now;
    }
    // m_shared is handed over with the task so the thread keeps Shared alive, which keeps the
    // by-reference capture of `shared` valid even after the Updater is destroyed.
    shared.start_thread("update-check", m_shared, [&shared, cfg, &store](const core::StopSignal& stop) {
        try {
            if (std::optional<Json> record = shared.check(cfg, store, &stop.flag())) {
                LOG.info("доступно обновление: " + (*record)["current"].get<std::string>() + " → " +
                         (*record)["latest"].get<std::string>());
            }
        } catch (const std::exception& failure) {
            // Exceptions are caught inside the thread, so a store failure during the check is only
            // logged.
            LOG.exception("фоновая проверка обновлений упала", failure);
        }
    });
}

bool Updater::wait_idle(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_shared->threads_lock);
    // The predicate is rechecked on every wake-up, so spurious wake-ups cannot end the wait early.
    return m_shared->threads_cv.wait_for(lock, limit, [this] { return m_shared->running == 0; });
}

}  // namespace korvane_agent::updater
