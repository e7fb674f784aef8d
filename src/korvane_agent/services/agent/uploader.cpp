#include "korvane_agent/services/agent/uploader.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// 404, 408, 425 and 429 say "not now" rather than "never": a backend being deployed, a slow
// request, an early-data replay, a rate limit.
bool is_permanent_refusal(long status) {
    return status >= 400 && status <= 499 && status != 404 && status != 408 && status != 425 && status != 429;
}

std::string refusal_text(const http::Response& response) {
    std::string_view body = response.body;
    return "HTTP " + std::to_string(response.status) + ": " +
           core::utf8_replace_invalid(body.substr(0, ERROR_DETAIL_BYTES));
}

http::Request upload_request(const Config& config, const core::Json& payload, std::chrono::milliseconds timeout) {
    http::Request request(http::Method::post, config.backend_url, timeout);
    request.headers = {
        {"Content-Type", "application/json; charset=utf-8"},
        {"User-Agent", USER_AGENT},
    };
    if (!config.api_token.empty()) {
        request.headers.emplace_back("Authorization", "Bearer " + config.api_token);
    }
    request.body = core::dump(payload, core::JsonStyle::spaced);
    return request;
}

}  // namespace

Uploader::Uploader(ConfigSnapshot config, std::chrono::milliseconds timeout)
    : m_config(std::move(config)), m_timeout(timeout) {}

Uploader::Uploader(const SharedConfig& config, std::chrono::milliseconds timeout)
    : Uploader([&config] { return config.get(); }, timeout) {}

void Uploader::send(const core::Json& payload) const {
    http::Request request = upload_request(m_config(), payload, m_timeout);
    http::Response response;
    try {
        response = http::perform(request);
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
    if (is_permanent_refusal(response.status)) {
        throw PermanentUploadError(refusal_text(response));
    }
    throw TransientUploadError(refusal_text(response));
}

void flush(state::Store& store, const Uploader& uploader) {
    for (const state::BattleRow& row : store.due()) {
        const std::string& arena_id = row.arena_unique_id;
        std::optional<std::string> error;
        bool permanent = false;
        try {
            uploader.send(core::Json::parse(row.payload));
        } catch (const PermanentUploadError& failure) {
            error = failure.what();
            permanent = true;
        } catch (const std::exception& failure) {  // transient, or a stored payload that is not JSON
            error = failure.what();
        }
        if (!error) {
            store.mark_sent(arena_id);
            LOG.info("отправлен бой " + arena_id);
        } else if (permanent) {
            LOG.error("бой " + arena_id + " отклонён бэкендом: " + *error);
            store.mark_failed(arena_id, *error, true);
        } else {
            LOG.warning("отправка " + arena_id + " не удалась: " + *error);
            store.mark_failed(arena_id, *error);
        }
    }
}

}  // namespace korvane_agent::agent
