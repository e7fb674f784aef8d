/*
 * Builds one JSON POST per battle from a configuration copy taken at that moment, performs it, and
 * sorts the outcome into the four UploadError kinds by transport exception or HTTP status. An
 * Uploader keeps only one piece of state: a pause tied to the exact backend address and token that
 * were refused, guarded by m_mutex, whose length doubles on each repeated refusal. flush claims
 * the store's due rows and takes a fresh configuration copy for each row. It checks the stop
 * signal and the pause before every send and records each outcome. Whatever rows it did not try go
 * back to the store through release.
 */
#include "korvane_agent/services/agent/uploader.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http.h"
#include "core/log.h"
#include "core/text.h"
#include "korvane_agent/state/store.h"
#include "korvane_agent/services/version.h"

namespace korvane_agent::agent {

namespace {

namespace http = core::http;

const core::log::Logger LOG("korvane-agent");

bool is_success(long status) { return status >= 200 && status <= 299; }

// 401 and 403 are about the token, not the battle: it may have expired or be replaced at any time.
bool is_unauthorized(long status) { return status == 401 || status == 403; }

// 404, 408, 425 and 429 say "not now" rather than "never": a backend being deployed, a slow
// request, an early-data replay, a rate limit.
bool is_permanent_refusal(long status) {
    // Only 4xx codes can be permanent. For example, 422 is permanent, 404 and 429 are not, and 500
    // or a 3xx answer falls through to the transient throw at the end of send.
    return status >= 400 && status <= 499 && !is_unauthorized(status) && status != 404 && status != 408 &&
           status != 425 && status != 429;
}

// The cast truncates toward zero, so 59.9 becomes "59".
std::string seconds_text(double seconds) { return std::to_string(static_cast<int64_t>(seconds)); }

std::string refusal_text(const http::Response& response) {
    // substr takes the whole body when it is shorter than ERROR_DETAIL_BYTES. A cut that splits a
    // UTF-8 sequence is repaired by utf8_replace_invalid.
    std::string_view body = response.body;
    return "HTTP " + std::to_string(response.status) + ": " +
           core::utf8_replace_invalid(body.substr(0, ERROR_DETAIL_BYTES));
}

http::Request upload_request(const Config& config, const core::Json& payload, std::chrono::milliseconds timeout,
                             const core::StopSignal* stop) {
    http::Request request(http::Method::post, config.backend_url, timeout);
    if (stop != nullptr) {
        // The transfer watches the stop signal's own flag. UploaderHooks requires the signal to
        // outlive the uploader, so this pointer stays valid for the request.
        request.cancel = &stop->flag();
    }
    request.headers = {
        {"Content-Type", "application/json; charset=utf-8"},
        {"User-Agent", USER_AGENT},
    };
    // With an empty token no Authorization header is sent at all, not an empty bearer.
    if (!config.api_token.empty()) {
        request.headers.emplace_back("Authorization", "Bearer " + config.api_token);
    }
    request.body = core::dump(payload, core::JsonStyle::spaced);
    return request;
}

}  // namespace

Uploader::Uploader(ConfigSnapshot config, std::chrono::milliseconds timeout, UploaderHooks hooks)
    : m_config(std::move(config)), m_timeout(timeout), m_hooks(hooks) {}

// The lambda captures `config` by reference, which is why the shared record must outlive the
// uploader.
Uploader::Uploader(const SharedConfig& config, std::chrono::milliseconds timeout, UploaderHooks hooks)
    : Uploader([&config] { return config.get(); }, timeout, hooks) {}

// Each call takes its own snapshot, so a token changed between two sends applies to the second.
void Uploader::send(const core::Json& payload) const { send(m_config(), payload); }

void Uploader::send(const Config& config, const core::Json& payload) const {
    http::Request request = upload_request(config, payload, m_timeout, m_hooks.stop);
    http::Response response;
    // Handlers are tried in order. The std::exception one only receives what the three more
    // specific ones did not match.
    try {
        response = http::perform(request);
    } catch (const http::Cancelled& failure) {
        throw CancelledUploadError(failure.what());
    } catch (const http::ReadTimeout& failure) {
        // The backend took the connection but did not answer in time: not a missing network.
        throw TransientUploadError(failure.what());
    } catch (const http::NetworkError& failure) {
        throw TransientUploadError(std::string("сеть недоступна: ") + failure.what());
    } catch (const std::exception& failure) {
        throw TransientUploadError(failure.what());
    }
    if (is_success(response.status)) {
        return;
    }
    if (is_unauthorized(response.status)) {
        throw UnauthorizedUploadError(refusal_text(response));
    }
    if (is_permanent_refusal(response.status)) {
        throw PermanentUploadError(refusal_text(response));
    }
    // Everything not caught above lands here: 3xx, 404, 408, 425, 429 and 5xx.
    throw TransientUploadError(refusal_text(response));
}

// Callers must hold m_mutex. The pause ends either when the monotonic clock reaches `until` or as
// soon as the address or the token differs from the refused pair.
bool Uploader::holds(const Config& config) const {
    // A new token or address is a new chance at once: the pause was about the old pair.
    return m_pause && m_pause->backend_url == config.backend_url && m_pause->api_token == config.api_token &&
           m_hooks.clock->monotonic() < m_pause->until;
}

std::optional<std::string> Uploader::paused() const {
    // The snapshot is read before locking, so m_mutex is never held while the configuration source
    // runs.
    Config config = m_config();
    core::MutexLock lock(m_mutex);
    return holds(config) ? std::optional<std::string>(m_pause->reason) : std::nullopt;
}

bool Uploader::paused_for(const Config& config) const {
    core::MutexLock lock(m_mutex);
    return holds(config);
}

double Uploader::pause(const Config& config, const std::string& reason) const {
    core::MutexLock lock(m_mutex);
    bool same = m_pause && m_pause->backend_url == config.backend_url && m_pause->api_token == config.api_token;
    // Example: the first refusal gives 60 s, and the same pair again gives 120, then 240, and so
    // on, until 3840 is capped to 3600. A different pair starts over at 60. `same` ignores expiry,
    // so doubling continues after a pause has run out until resume() clears it.
    double length = same ? std::min(m_pause->length_s * 2, UNAUTHORIZED_PAUSE_MAX_S) : UNAUTHORIZED_PAUSE_FIRST_S;
    m_pause = Pause{config.backend_url, config.api_token, reason, length, m_hooks.clock->monotonic() + length};
    return length;
}

void Uploader::resume() const {
    core::MutexLock lock(m_mutex);
    // Called after every successful send, so the next refusal starts again from the first length.
    m_pause.reset();
}

void flush(state::Store& store, const Uploader& uploader) {
    // Checked before store.due() so that a stopped or paused flush claims no rows it would only
    // have to give back.
    if (uploader.stop_requested() || uploader.paused_for(uploader.m_config())) {
        return;
    }
    std::vector<state::BattleRow> rows = store.due();
    std::size_t next = 0;
    for (; next < rows.size(); ++next) {
        const state::BattleRow& row = rows[next];
        // One copy of the record per battle: the pause is recorded for the token actually sent.
        Config config = uploader.m_config();
        // Breaking here leaves `next` on this row, so the loop at the end releases it with the
        // rest.
        if (uploader.stop_requested() || uploader.paused_for(config)) {
            break;
        }
        const std::string& arena_id = row.arena_unique_id;
        std::optional<std::string> error;
        bool permanent = false;
        try {
            uploader.send(config, core::Json::parse(row.payload));
        } catch (const CancelledUploadError&) {
            break;  // given back below with the rows after it
        } catch (const UnauthorizedUploadError& failure) {
            // The refused row already has its failure recorded, so ++next keeps it out of the
            // release loop. The rows after it go back untried.
            store.mark_failed(arena_id, failure.what());
            double length = uploader.pause(config, failure.what());
            LOG.error("бэкенд не принял токен (бой " + arena_id + " остаётся в очереди): " + failure.what() +
                      "; отправка на паузе до смены api_token или backend_url, не дольше " + seconds_text(length) +
                      " с");
            ++next;
            break;
        } catch (const PermanentUploadError& failure) {
            error = failure.what();
            permanent = true;
        } catch (const std::exception& failure) {  // transient, or a stored payload that is not JSON
            // A stored payload that json parse rejects also lands here and is retried like a
            // transient failure.
            error = failure.what();
        }
        if (!error) {
            store.mark_sent(arena_id);
            uploader.resume();
            LOG.info("отправлен бой " + arena_id);
        } else if (permanent) {
            LOG.error("бой " + arena_id + " отклонён бэкендом: " + *error);
            // The `true` records the battle as rejected for good, so it is not retried.
            store.mark_failed(arena_id, *error, true);
        } else {
            LOG.warning("отправка " + arena_id + " не удалась: " + *error);
            store.mark_failed(arena_id, *error);
        }
    }
    // Runs only after a break. A completed loop leaves `next` equal to rows.size().
    for (; next < rows.size(); ++next) {
        store.release(rows[next]);
    }
}

}  // namespace korvane_agent::agent
