/*
 * Test doubles for the upload backend. TestAuthority makes a certificate authority and server
 * certificates with the openssl command line. BackendDouble serves HTTP or HTTPS on loopback with
 * cpp-httplib and records every request. It answers from per-target routes, then from a first-in
 * first-out script, then with a default echo. RefusingPort holds a bound loopback port that never
 * listens, so connections to it are refused. The double's shared state sits in Impl under one
 * mutex. release() frees every held or stalled answer, and once released the double stays
 * released.
 */
#include "support/backend_double.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/text.h"

namespace test_support {

namespace fs = std::filesystem;

namespace {

// Runs through the shell, so callers shell_quote every path. A failure throws with openssl's
// stderr.
void openssl(const std::string& args) {
    RunResult result = run_shell("openssl " + args);
    if (result.status != 0) {
        throw std::runtime_error("openssl " + args + " failed (" + std::to_string(result.status) + "):\n" + result.err);
    }
}

// P-256 keys: quick to make, and every TLS stack on both ends speaks them.
const char* const NEW_KEY = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

}  // namespace

// prompt = no makes req read the name from the file instead of asking. -x509 makes a self-signed
// certificate rather than a request, and -extensions authority takes the CA:TRUE section. -nodes
// leaves the key unencrypted.
TestAuthority::TestAuthority(const std::string& name) : m_cert(m_dir / "ca.pem"), m_key(m_dir / "ca.key") {
    fs::path config = m_dir / "ca.cnf";
    write_text(config,
               "[req]\n"
               "distinguished_name = dn\n"
               "prompt = no\n"
               "[dn]\n"
               "CN = " +
                   name +
                   "\n"
                   "[authority]\n"
                   "basicConstraints = critical, CA:TRUE\n"
                   "keyUsage = critical, keyCertSign, cRLSign\n"
                   "subjectKeyIdentifier = hash\n");
    openssl("req -x509 -config " + shell_quote(config.string()) + " -extensions authority " + NEW_KEY + " -days 30 -keyout " +
            shell_quote(m_key.string()) + " -out " + shell_quote(m_cert.string()));
}

TestAuthority::Issued TestAuthority::issue(const std::string& subject_alt_names) {
    // Each serial is used once, both as the certificate's serial and in its file names, so earlier
    // certificates and keys stay on disk.
    int serial = m_serial++;
    std::string stem = "server" + std::to_string(serial);
    Issued issued{m_dir / (stem + ".pem"), m_dir / (stem + ".key")};
    fs::path config = m_dir / (stem + ".cnf");
    fs::path request = m_dir / (stem + ".csr");
    write_text(config,
               "[req]\n"
               "distinguished_name = dn\n"
               "prompt = no\n"
               "[dn]\n"
               "CN = korvane test server\n"
               "[server]\n"
               "basicConstraints = critical, CA:FALSE\n"
               "keyUsage = critical, digitalSignature\n"
               "extendedKeyUsage = serverAuth\n"
               "subjectKeyIdentifier = hash\n"
               "authorityKeyIdentifier = keyid\n"
               "subjectAltName = " +
                   subject_alt_names + "\n");
    openssl("req -new -config " + shell_quote(config.string()) + " " + NEW_KEY + " -keyout " + shell_quote(issued.key.string()) +
            " -out " + shell_quote(request.string()));
    // The signing step takes its extensions, subjectAltName included, from the [server] section
    // through -extfile.
    openssl("x509 -req -in " + shell_quote(request.string()) + " -CA " + shell_quote(m_cert.string()) + " -CAkey " +
            shell_quote(m_key.string()) + " -set_serial " + std::to_string(serial) + " -days 30 -extfile " +
            shell_quote(config.string()) + " -extensions server -out " + shell_quote(issued.cert.string()));
    return issued;
}

TestAuthority& trusted_authority() {
    // A function-local static is made once, even when several threads call first. The object is
    // never deleted.
    static TestAuthority* authority = [] {
        auto* made = new TestAuthority("korvane test authority");  // lives as long as the test process
        ::setenv("KORVANE_CA_BUNDLE", made->cert().c_str(), 1);
        core::http::reload_trust();
        return made;
    }();
    return *authority;
}

// Names compare case-insensitively, and the first match wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    std::string wanted = core::to_lower_ascii(name);
    for (const auto& [key, value] : headers) {
        if (core::to_lower_ascii(key) == wanted) {
            return value;
        }
    }
    return std::nullopt;
}

// Lowercased and sorted, with duplicates kept, so tests can compare whole sets.
std::vector<std::string> RecordedRequest::header_names() const {
    std::vector<std::string> names;
    for (const auto& header : headers) {
        names.push_back(core::to_lower_ascii(header.first));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Each builder returns a changed copy and leaves *this as it was, so calls chain:
// Answer(503).with_header(...).held().
Answer Answer::with_header(const std::string& name, const std::string& value) const {
    Answer copy = *this;
    copy.headers.emplace_back(name, value);
    return copy;
}

Answer Answer::in_chunks(bool yes) const {
    Answer copy = *this;
    copy.chunked = yes;
    return copy;
}

Answer Answer::held() const {
    Answer copy = *this;
    copy.hold = true;
    return copy;
}

Answer Answer::stalled_after(std::size_t bytes) const {
    Answer copy = *this;
    copy.stall_at = bytes;
    return copy;
}

struct BackendDouble::Impl {
    std::string scheme;
    // Typed as the base class so that an httplib::SSLServer fits here too.
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;                  // guarded by mutex
    std::deque<Answer> script;              // guarded by mutex
    std::map<std::string, Answer> routes;   // guarded by mutex
    std::vector<RecordedRequest> requests;  // guarded by mutex

    // Runs on the server's worker threads. The request is recorded before any hold, so a test can
    // see it arrive while the answer is still held.
    void handle(const httplib::Request& request, httplib::Response& response) {
        RecordedRequest recorded{request.method, request.target, {}, request.body};
        for (const auto& [name, value] : request.headers) {
            // The server library files the peer's and its own address among the headers.
            if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT") {
                recorded.headers.emplace_back(name, value);
            }
        }
        Answer answer(200);
        {
            std::unique_lock lock(mutex);
            requests.push_back(recorded);
            // Targets match exactly, query included. A route is never used up, and it takes
            // precedence over the script.
            if (auto routed = routes.find(request.target); routed != routes.end()) {
                answer = routed->second;
            } else if (script.empty()) {
                // An unscripted request gets 200 with "METHOD target" as its body.
                answer.body = request.method + " " + request.target;
            } else {
                answer = std::move(script.front());
                script.pop_front();
            }
            if (answer.hold) {
                // The wait gives up the mutex, so other requests are recorded and answered
                // meanwhile.
                released_cv.wait(lock, [this] { return released; });
            }
        }
        response.status = answer.status;
        for (const auto& [name, value] : answer.headers) {
            response.set_header(name, value);
        }
        if (answer.stall_at) {
            // Shared, because the content providers outlive this call.
            auto body = std::make_shared<std::string>(std::move(answer.body));
            std::size_t stall_at = *answer.stall_at;
            // Writes the next piece, up to the stall point first, past it only once released;
            // answers how many bytes it wrote, or -1 when the client went away.
            auto next_piece = [this, body, stall_at](std::size_t offset, httplib::DataSink& sink) -> long long {
                if (offset >= stall_at) {
                    std::unique_lock lock(mutex);
                    released_cv.wait(lock, [this] { return released; });
                }
                // With a 100000-byte body stalled at 70000, pieces are 65536 and 4464 bytes. At
                // offset 70000 it waits for release, then writes 30000.
                std::size_t end = offset < stall_at ? std::min(stall_at, body->size()) : body->size();
                std::size_t piece = std::min<std::size_t>(65536, end - offset);
                if (piece > 0 && !sink.write(body->data() + offset, piece)) {
                    return -1;
                }
                return static_cast<long long>(piece);
            };
            if (answer.chunked) {
                response.set_chunked_content_provider(
                    "application/octet-stream", [body, next_piece](size_t offset, httplib::DataSink& sink) {
                        long long written = next_piece(offset, sink);
                        if (written < 0) return false;
                        // sink.done() ends the chunked body once the last byte is written.
                        if (offset + static_cast<std::size_t>(written) >= body->size()) {
                            sink.done();
                        }
                        return true;
                    });
            } else {
                // The length is announced up front, so the client sees a body cut short at the
                // stall point.
                response.set_content_provider(body->size(), "application/octet-stream",
                                              [next_piece](size_t offset, size_t, httplib::DataSink& sink) {
                                                  return next_piece(offset, sink) >= 0;
                                              });
            }
        } else if (answer.chunked) {
            auto body = std::make_shared<std::string>(std::move(answer.body));
            response.set_chunked_content_provider("text/plain", [body](size_t offset, httplib::DataSink& sink) {
                // Chunks of 1000 bytes. An empty body writes nothing and is done at once.
                std::size_t piece = std::min<std::size_t>(1000, body->size() - offset);
                if (piece > 0) {
                    sink.write(body->data() + offset, piece);
                }
                if (offset + piece >= body->size()) {
                    sink.done();
                }
                return true;
            });
        } else {
            response.set_content(answer.body, "text/plain; charset=utf-8");
        }
    }

    void start() {
        // A client that gives up closes the connection under a held answer; writing to it must
        // fail, not end the test process.
        std::signal(SIGPIPE, SIG_IGN);
        auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            handle(request, response);
        };
        // Only GET and POST reach handle, for every path.
        server->Get(".*", handler);
        server->Post(".*", handler);
        port = server->bind_to_any_port("127.0.0.1");
        if (port <= 0) {
            throw std::runtime_error("backend double: cannot bind 127.0.0.1");
        }
        // Waiting for is_running means requests made right after construction find the accept loop
        // running, and the destructor's stop() meets a running server.
        thread = std::thread([this] { server->listen_after_bind(); });
        while (!server->is_running()) {
            std::this_thread::yield();
        }
    }
};

BackendDouble::BackendDouble() : m_impl(std::make_unique<Impl>()) {
    m_impl->scheme = "http";
    m_impl->server = std::make_unique<httplib::Server>();
    m_impl->start();
}

BackendDouble::BackendDouble(TestAuthority& authority, const std::string& subject_alt_names)
    : m_impl(std::make_unique<Impl>()) {
    TestAuthority::Issued issued = authority.issue(subject_alt_names);
    m_impl->scheme = "https";
    m_impl->server = std::make_unique<httplib::SSLServer>(issued.cert.c_str(), issued.key.c_str());
    // is_valid is false when the certificate or key cannot be loaded.
    if (!m_impl->server->is_valid()) {
        throw std::runtime_error("backend double: the TLS server does not accept its certificate");
    }
    m_impl->start();
}

BackendDouble::~BackendDouble() {
    // Releasing first means no handler stays blocked on released_cv while the server stops and its
    // thread is joined.
    release();
    m_impl->server->stop();
    m_impl->thread.join();
}

std::string BackendDouble::url(std::string_view path) const {
    // `path` is appended as it stands, so it should start with '/'.
    return m_impl->scheme + "://127.0.0.1:" + std::to_string(m_impl->port) + std::string(path);
}

// Appended after any answers still queued. Each unrouted request takes one, in order.
void BackendDouble::script(std::vector<Answer> answers) {
    std::lock_guard lock(m_impl->mutex);
    for (Answer& answer : answers) {
        m_impl->script.push_back(std::move(answer));
    }
}

void BackendDouble::route(const std::string& target, Answer answer) {
    std::lock_guard lock(m_impl->mutex);
    // Replaces an earlier route for the same target.
    m_impl->routes.insert_or_assign(target, std::move(answer));
}

std::size_t BackendDouble::count(const std::string& target) const {
    std::lock_guard lock(m_impl->mutex);
    return static_cast<std::size_t>(std::count_if(m_impl->requests.begin(), m_impl->requests.end(),
                                                  [&target](const RecordedRequest& r) { return r.target == target; }));
}

// A copy taken under the lock, so later requests do not change it.
std::vector<RecordedRequest> BackendDouble::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

void BackendDouble::release() {
    {
        // Setting the flag under the lock means a waiter cannot check it and then miss the
        // notification.
        std::lock_guard lock(m_impl->mutex);
        m_impl->released = true;
    }
    m_impl->released_cv.notify_all();
}

RefusingPort::RefusingPort() {
    m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free one, and getsockname reads it back.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    // The socket is bound but never listened on, so no other socket takes the port and every
    // connection to it is refused.
    if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("refusing port: cannot bind 127.0.0.1");
    }
    m_port = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() { ::close(m_socket); }

// Always http.
std::string RefusingPort::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

}  // namespace test_support
