#pragma once
// A stand-in for the maker's backend: a real HTTP or HTTPS server on 127.0.0.1 that records every
// request and answers from a script, and the certificate authorities its HTTPS side needs, made
// with the openssl command line when a test first asks for them.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.h"
#include "support/forge.h"

namespace test_support {

// A certificate authority of its own, in a temporary folder: its key and self-signed certificate,
// and server certificates it signs.
class TestAuthority {
public:
    explicit TestAuthority(const std::string& name);

    struct Issued {
        std::filesystem::path cert;
        std::filesystem::path key;
    };
    // A server certificate and key for `subject_alt_names`, in openssl's syntax
    // ("IP:127.0.0.1, DNS:localhost").
    Issued issue(const std::string& subject_alt_names);

    const std::filesystem::path& cert() const { return m_cert; }

private:
    TempDir m_dir;
    std::filesystem::path m_cert;
    std::filesystem::path m_key;
    int m_serial = 1;
};

// The authority the program trusts during the tests: on first use KORVANE_CA_BUNDLE names its
// certificate and the HTTP client reloads its trust.
TestAuthority& trusted_authority();

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    core::http::Headers headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;  // any case
    std::vector<std::string> header_names() const;                   // lower case, sorted
};

// One scripted answer: Answer(422, "detail").with_header("Retry-After", "5").held().
struct Answer {
    explicit Answer(int status = 200, std::string body = {}) : status(status), body(std::move(body)) {}

    Answer with_header(const std::string& name, const std::string& value) const;
    Answer in_chunks(bool yes = true) const;  // sent without Content-Length, in chunks
    Answer held() const;                      // not sent until release() or the double's end: slower than any time-out
    // The body streamed in pieces of 64 KiB; after its first `bytes` bytes the rest waits for
    // release() (the head and those bytes are already out). Combines with in_chunks().
    Answer stalled_after(std::size_t bytes) const;

    int status;
    std::string body;
    core::http::Headers headers;
    bool chunked = false;
    bool hold = false;
    std::optional<std::size_t> stall_at;
};

class BackendDouble {
public:
    // Plain HTTP.
    BackendDouble();
    // HTTPS with a certificate for `subject_alt_names` signed by `authority`.
    explicit BackendDouble(TestAuthority& authority,
                           const std::string& subject_alt_names = "IP:127.0.0.1, DNS:localhost");
    ~BackendDouble();
    BackendDouble(const BackendDouble&) = delete;
    BackendDouble& operator=(const BackendDouble&) = delete;

    // "http://127.0.0.1:PORT" (or https) followed by `path`.
    std::string url(std::string_view path) const;

    // Answers for the next requests, in order, after those scripted before. Once the script runs
    // out, each request is answered 200 with "METHOD target" as the body.
    void script(std::vector<Answer> answers);
    // Answers every request whose target (path and query) is exactly `target` with `answer`, ahead
    // of the script, until routed anew: a service with several addresses asked in any order.
    void route(const std::string& target, Answer answer);
    // The requests recorded for exactly `target`.
    std::size_t count(const std::string& target) const;
    std::vector<RecordedRequest> requests() const;
    // Lets held answers go.
    void release();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// A loopback port held bound but never listening: every connection to it is refused.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::string url(std::string_view path) const;

private:
    int m_socket = -1;
    int m_port = 0;
};

}  // namespace test_support
