#pragma once
// Sending queued battles to the backend: the Uploader posts one upload payload and sorts the
// outcome into success, a permanent refusal, a refused token or a transient failure; flush sends
// every due row of the queue and records each outcome there.
//
// Thread safety: send() may run on several threads at once when the configuration source may.
// The only state an Uploader keeps is the pause after a refused token, behind its own mutex, so
// flush() too may run on several threads at once (each claims its own rows from the store).

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/clock.h"
#include "core/json.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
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

// The backend refused this battle (4xx other than 401, 403, 404, 408, 425, 429); sending it again
// cannot succeed.
class PermanentUploadError : public UploadError {
public:
    using UploadError::UploadError;
};

// 401 or 403: the backend did not accept the token (expired, revoked, not yet set). Nothing is
// wrong with the battle: it stays queued, and sending stops until the token or the address changes
// or the pause runs out.
class UnauthorizedUploadError : public UploadError {
public:
    using UploadError::UploadError;
};

// The stop signal ended the transfer; the backend may or may not have the battle, which stays
// queued without an attempt counted (the backend takes a battle sent twice as one).
class CancelledUploadError : public UploadError {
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
// After a refused token, sending pauses this long, doubling at every refusal of the same token and
// address, up to the hour.
inline constexpr double UNAUTHORIZED_PAUSE_FIRST_S = 60.0;
inline constexpr double UNAUTHORIZED_PAUSE_MAX_S = 3600.0;

// Where the uploader reads `backend_url` and `api_token` at every send: a copy of the record as it
// is at that moment.
using ConfigSnapshot = std::function<Config()>;

// What an Uploader takes from the run besides its configuration: the clock of the pause after a
// refused token, and the stop signal that cancels a transfer under way and ends a flush between
// two battles (none: nothing is cancelled). Both must outlive the uploader.
struct UploaderHooks {
    const core::Clock* clock = &core::system_clock();  // never null
    const core::StopSignal* stop = nullptr;
};

class Uploader {
public:
    // The run's shared record, copied under its mutex at every send, so a change made by the
    // interface applies from the next battle on. REQUIRES: `config` outlives the uploader.
    explicit Uploader(const SharedConfig& config, std::chrono::milliseconds timeout = UPLOAD_TIMEOUT,
                      UploaderHooks hooks = {});
    explicit Uploader(ConfigSnapshot config, std::chrono::milliseconds timeout = UPLOAD_TIMEOUT,
                      UploaderHooks hooks = {});

    // POSTs `payload` to `backend_url` as UTF-8 JSON text (", " and ": " separators, non-ASCII
    // unescaped) with Content-Type, User-Agent and, when `api_token` is not empty, a bearer
    // Authorization header. Redirects are not followed: a 3xx answer is a transient failure, so the
    // battle is never re-sent as a GET nor handed with its token to another address.
    // Returns on a 2xx answer. Throws PermanentUploadError, UnauthorizedUploadError,
    // CancelledUploadError (the stop signal was raised before or during the transfer) or
    // TransientUploadError. Does not look at the pause: that is flush's.
    void send(const core::Json& payload) const;

    // The refusal that paused sending, while the pause holds for the current address and token;
    // nothing otherwise.
    std::optional<std::string> paused() const;

private:
    friend void flush(state::Store& store, const Uploader& uploader);

    struct Pause {
        std::string backend_url;
        std::string api_token;
        std::string reason;  // the refusal's text
        double length_s = 0.0;
        double until = 0.0;  // on the clock's monotonic time
    };

    void send(const Config& config, const core::Json& payload) const;
    bool paused_for(const Config& config) const;
    bool holds(const Config& config) const REQUIRES(m_mutex);  // the pause holds for this pair
    // Starts or lengthens the pause for `config`'s address and token; answers its length.
    double pause(const Config& config, const std::string& reason) const;
    void resume() const;
    bool stop_requested() const { return m_hooks.stop != nullptr && m_hooks.stop->requested(); }

    ConfigSnapshot m_config;
    std::chrono::milliseconds m_timeout;
    UploaderHooks m_hooks;
    mutable core::Mutex m_mutex;
    mutable std::optional<Pause> m_pause GUARDED_BY(m_mutex);
};

// Claims the store's due rows (at most its default limit, oldest discovered first) and sends them
// one by one, recording each outcome: sent, rejected for good, or failed with its error for a later
// retry. Every due row is tried whatever happened to the rows before it, except that
//   - a refused token (401, 403) records the failure of that row and pauses sending
//     (Uploader::paused): the other rows are given back untried, and while the pause holds a flush
//     sends nothing at all;
//   - the stop signal ends the flush before the next row, and a transfer under way is cancelled;
//     the rows not sent are given back untried, with no attempt counted.
// Logs one line per row tried on the logger "korvane-agent". Failures of sending never escape; a
// failure of the store itself does, since the outcome could not be recorded anyway.
void flush(state::Store& store, const Uploader& uploader);

}  // namespace korvane_agent::agent
