/*
 * Sends an anonymous usage ping: a JSON object with a random install id, the agent version, the
 * platform, the UI language and the server is POSTed to a telemetry URL taken from the environment
 * or derived from the backend URL. The install id and the time of the last successful ping live in
 * the store's settings, and the stored time spaces pings PING_INTERVAL_S apart unless forced.
 * Pinger::launch adds a second throttle on monotonic time under its mutex, then runs ping on a
 * worker thread whose stop flag cancels the request.
 */
#include "korvane_agent/services/telemetry.h"

#include <random>

#include "core/http.h"
#include "core/log.h"
#include "core/platform.h"
#include "korvane_agent/state/store.h"
#include "korvane_agent/services/version.h"

namespace korvane_agent::telemetry {

namespace {

namespace http = core::http;

const core::log::Logger g_log("korvane-agent");

// Draws 16 bytes, four from each 32-bit value of the random device with the low byte first, then
// sets the version and variant bits and writes 32 lowercase hex digits with no dashes.
std::string random_uuid_hex() {
    std::random_device source;
    unsigned char bytes[16];
    for (size_t i = 0; i < sizeof bytes; i += 4) {
        uint32_t word = source();
        for (size_t j = 0; j < 4; ++j) {
            bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
        }
    }
    // Only the high nibble changes, so a byte 0xA7 becomes 0x47.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : bytes) {
        out += hex[byte >> 4];
        out += hex[byte & 0x0F];
    }
    return out;
}

// A missing or non-numeric value counts as time 0, so the interval check never holds back the
// first ping.
double stored_last_ping(state::Store& store) {
    core::Json value = store.get_setting(LAST_PING_KEY);
    return value.is_number() ? value.get<double>() : 0.0;
}


}  // namespace

// An empty or non-text stored value is replaced by a new id, which is stored so that every later
// ping reuses it.
std::string install_id(state::Store& store) {
    core::Json stored = store.get_setting(INSTALL_ID_KEY);
    if (stored.is_string() && !stored.get_ref<const std::string&>().empty()) {
        return stored.get<std::string>();
    }
    std::string id = random_uuid_hex();
    store.set_setting(INSTALL_ID_KEY, id);
    return id;
}

std::string ping_url(const agent::Config& config, const core::Environment& env) {
    if (auto url = env.non_empty("KORVANE_TELEMETRY_URL")) {
        return *url;
    }
    size_t slash = config.backend_url.rfind('/');
    return (slash == std::string::npos ? config.backend_url : config.backend_url.substr(0, slash)) + "/telemetry";
}

bool _disabled(const agent::Config& config, const core::Environment& env) {
    if (env.non_empty("KORVANE_NO_TELEMETRY")) {
        return true;
    }
    return !config.telemetry;
}

// Calling install_id here means the first payload may write the new id to the store; an empty UI
// language is sent as "ru" and an empty server as null.
core::Json payload(const agent::Config& config, state::Store& store, const std::string& platform) {
    return {
        {"install_id", install_id(store)},
        {"version", AGENT_VERSION},
        {"platform", platform},
        {"ui_lang", config.ui_lang.empty() ? std::string("ru") : config.ui_lang},
        {"server", config.server.empty() ? core::Json(nullptr) : core::Json(config.server)},
    };
}

bool ping(const core::Host& host, const agent::Config& config, state::Store& store, bool force,
          const std::atomic<bool>* cancel) {
    if (_disabled(config, host.env)) {
        return false;
    }
    // Wall-clock seconds are compared with the time of the last successful ping.
    if (!force && host.clock->wall() - stored_last_ping(store) < PING_INTERVAL_S) {
        return false;
    }
    http::Request request(http::Method::post, ping_url(config, host.env), PING_TIMEOUT);
    // No Authorization: the ping is anonymous, and the backend token stays with battle uploads.
    request.headers = {
        {"Content-Type", "application/json; charset=utf-8"},
        {"User-Agent", USER_AGENT},
    };
    request.body = core::dump(payload(config, store, host.platform), core::JsonStyle::spaced);
    request.follow_redirects = true;
    request.max_response_bytes = 1024 * 1024;
    // A stop of the workers sets this flag and aborts the transfer.
    request.cancel = cancel;
    try {
        http::Response answer = http::perform(request);
        if (answer.status < 200 || answer.status > 299) {
            g_log.debug("телеметрия не ушла: HTTP " + std::to_string(answer.status));
            return false;
        }
    } catch (const http::Error& failure) {
        g_log.debug(std::string("телеметрия не ушла: ") + failure.what());
        return false;
    }
    // The time is recorded only after a 2xx answer, so a failed ping is tried again on the next
    // call.
    store.set_setting(LAST_PING_KEY, host.clock->wall());
    return true;
}

bool Pinger::launch(const agent::Config& config, state::Store& store) {
    if (_disabled(config, m_host.env)) {
        return false;
    }
    {
        core::MutexLock lock(m_mutex);
        double now = m_host.clock->monotonic();
        // Monotonic time keeps changes to the wall clock from lifting or prolonging this throttle,
        // and the spawn is marked before the worker starts.
        if (m_spawned && now - m_spawned_at < _SPAWN_THROTTLE_S) {
            return false;
        }
        m_spawned = true;
        m_spawned_at = now;
    }
    const core::Host& host = m_host;
    // `config` is copied into the task, but the host and the store are taken by reference and must
    // outlive it.
    return m_workers.start("telemetry-ping", [&host, config, &store](const core::StopSignal& stop) {
        try {
            if (ping(host, config, store, false, &stop.flag())) {
                g_log.debug("телеметрия: пинг отправлен");
            }
        } catch (const std::exception& failure) {
            // Failures outside the HTTP call, such as in the store, are logged at debug level and
            // kept from the worker.
            g_log.exception(core::log::Level::debug, "фоновый пинг телеметрии упал", failure);
        }
    });
}

}  // namespace korvane_agent::telemetry
