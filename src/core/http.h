#pragma once
// The one HTTP client behind every outgoing request of the program.
//
// Thread safety: perform() may run on any number of threads at once. Each call makes its own
// connection and shares nothing mutable with another call; the trust (which certificate authorities
// an HTTPS server must chain to) is loaded once and then shared read-only.
//
// TLS: the peer's certificate and its host name are always verified. The trusted authorities are,
// in this order: the file named by KORVANE_CA_BUNDLE (when set and not empty), else "ca-bundle.pem"
// beside the executable (the build copies one there); when that file is missing, unreadable or holds
// no certificate, the system's default store.
//
// What fails (all derive from Error, whose text is the transport's description):
//   - NetworkError: no HTTP exchange took place: connection refused, name not resolved, TLS
//     failure, connection dropped, time-out.
//   - ReadTimeout (a NetworkError): the connection was made and the request sent, but the answer
//     did not come within the time-out.
//   - ResponseTooLarge: the answer's body outgrew Request::max_response_bytes.
//   - InvalidUrl: the address cannot be parsed or names a scheme other than http and https.
//   - Cancelled: the request's cancel flag was set while it ran.
//   - Error itself: anything else the transport reports, such as too many redirects.
// An answer with any status, 4xx and 5xx included, is a Response, not a failure.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::http {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class NetworkError : public Error {
public:
    using Error::Error;
};

class ReadTimeout : public NetworkError {
public:
    using NetworkError::NetworkError;
};

class ResponseTooLarge : public Error {
public:
    using Error::Error;
};

class InvalidUrl : public Error {
public:
    using Error::Error;
};

class Cancelled : public Error {
public:
    using Error::Error;
};

enum class Method { get, post, head };

// Header lines in the order they are sent or were received; names keep their spelling.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Enough for every answer the program expects except a downloaded installer, whose caller raises it;
// a hostile or broken server cannot make us hold more than this in memory.
inline constexpr std::size_t DEFAULT_MAX_RESPONSE_BYTES = 64 * 1024 * 1024;
// Redirects followed at most, when a request follows them at all.
inline constexpr long MAX_REDIRECTS = 5;

struct Response;

struct Request {
    // Every request names its time-out: no outgoing request may wait forever.
    // REQUIRES: timeout > 0 (perform() throws std::invalid_argument otherwise).
    Request(Method method, std::string url, std::chrono::milliseconds timeout)
        : method(method), url(std::move(url)), timeout(timeout) {}

    Method method;
    std::string url;
    Headers headers;                    // sent as given; the transport adds Host, Accept and Content-Length
    std::string body;                   // sent with POST, also when empty; ignored otherwise
    std::chrono::milliseconds timeout;  // for the whole exchange: connect, send, read the answer
    bool follow_redirects = false;      // false: a 3xx answer is returned as it is
    std::size_t max_response_bytes = DEFAULT_MAX_RESPONSE_BYTES;
    // When set, the request gives up (Cancelled) within about a second of the flag turning true,
    // so that a thread shutting down need not wait for the whole time-out.
    // REQUIRES: the flag outlives perform().
    const std::atomic<bool>* cancel = nullptr;
    // When set, the body is handed to this function piece by piece as it arrives instead of being
    // collected in Response::body (which then stays empty); `head` carries the final answer's
    // status and headers. max_response_bytes still bounds the whole body, and a piece that would
    // cross it is not handed over. A failure it throws ends the transfer and perform() throws it.
    std::function<void(const Response& head, std::string_view piece)> on_body;
};

struct Response {
    long status = 0;
    std::string body;
    Headers headers;  // of the final answer only, values without surrounding blanks

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

// Sends `request` and reads the whole answer. Throws the errors listed at the top.
Response perform(const Request& request);

// Sets up libcurl and its TLS library once per process; perform() does it on first use. Exit
// handlers run in the reverse order of their registration, so an owner of threads that may be in
// a transfer when the process ends calls this before registering its own stop-and-join handler:
// the threads are then stopped before the TLS library cleans up underneath them.
void global_init();

// Which certificate authorities HTTPS servers must chain to.
struct Trust {
    std::filesystem::path bundle;  // the file whose certificates are trusted; empty: the system's store
    std::string pem;               // that file's content, given to each connection
    std::string problem;           // why the chosen file was not used; empty when it was, or none existed
};

// The trust for a KORVANE_CA_BUNDLE value (`configured`) and the executable's folder: the
// configured file when the value is set and not empty, else `program_dir` / "ca-bundle.pem"; the
// system's store (and the reason in `problem`) when that file cannot be read or holds no
// certificate that can be parsed. Reads the file; touches nothing else.
Trust load_trust(const std::optional<std::string>& configured, const std::filesystem::path& program_dir);

// The trust requests use now: loaded from the environment and the executable's folder on first use.
std::shared_ptr<const Trust> current_trust();

// Loads the trust again, for a process whose KORVANE_CA_BUNDLE changed (tests); requests already
// running finish with the trust they started with. Logs a warning when it falls back to the system.
void reload_trust();

// The folder of the running executable.
std::filesystem::path program_dir();

}  // namespace core::http
