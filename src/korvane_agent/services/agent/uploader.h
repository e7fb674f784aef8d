#pragma once
// Sending queued battles to the backend: the Uploader posts one upload payload and sorts the
// outcome into success, a permanent refusal or a transient failure; flush sends every due row of
// the queue and records each outcome there.
//
// Thread safety: an Uploader keeps no mutable state; send() may run on several threads at once
// when the configuration source may. flush() runs on the thread of the scan passes.

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>

#include "core/json.h"
#include "korvane_agent/services/agent/config.h"

namespace korvane_agent::state {
class Store;
}

namespace korvane_agent::agent {

// Failures of send(). The text is what the queue keeps as the battle's last error:
//   "HTTP <status>: <detail>" for a refusing answer, where the detail is the answer's first
//   ERROR_DETAIL_BYTES bytes read as UTF-8 (each ill-formed or cut sequence becomes U+FFFD);
//   "сеть недоступна: <description>" when no HTTP exchange took place;
//   the description alone for anything else (an answer that did not come in time, one too large).
class UploadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The backend refused this battle (4xx other than 404, 408, 425, 429); sending it again cannot succeed.
class PermanentUploadError : public UploadError {
public:
    using UploadError::UploadError;
};

// Any other failure: the battle stays queued and is tried again later.
class TransientUploadError : public UploadError {
public:
    using UploadError::UploadError;
};

inline constexpr std::chrono::seconds UPLOAD_TIMEOUT{30};
inline constexpr std::size_t ERROR_DETAIL_BYTES = 300;

// Where the uploader reads `backend_url` and `api_token` at every send: a copy of the record as it
// is at that moment.
using ConfigSnapshot = std::function<Config()>;

class Uploader {
public:
    // The run's shared record, copied under its mutex at every send, so a change made by the
    // interface applies from the next battle on. REQUIRES: `config` outlives the uploader.
    explicit Uploader(const SharedConfig& config, std::chrono::milliseconds timeout = UPLOAD_TIMEOUT);
    explicit Uploader(ConfigSnapshot config, std::chrono::milliseconds timeout = UPLOAD_TIMEOUT);

    // POSTs `payload` to `backend_url` as UTF-8 JSON text (", " and ": " separators, non-ASCII
    // unescaped) with Content-Type, User-Agent and, when `api_token` is not empty, a bearer
    // Authorization header. Redirects are not followed: a 3xx answer is a transient failure, so the
    // battle is never re-sent as a GET nor handed with its token to another address.
    // Returns on a 2xx answer. Throws PermanentUploadError or TransientUploadError.
    void send(const core::Json& payload) const;

private:
    ConfigSnapshot m_config;
    std::chrono::milliseconds m_timeout;
};

// Sends the store's due rows (at most its default limit, oldest discovered first) one by one and
// records each outcome: sent, rejected for good, or failed with its error for a later retry. Every
// due row is tried, whatever happened to the rows before it. Logs one line per row on the logger
// "korvane-agent". Failures of sending never escape; a failure of the store itself does, since the
// outcome could not be recorded anyway.
void flush(state::Store& store, const Uploader& uploader);

}  // namespace korvane_agent::agent
