#include "korvane_agent/app/ui/server.h"

#include <httplib.h>

#ifndef _WIN32
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"
#include "core/workers.h"
#include "korvane_agent/formats/replay_2d/packets.h"
#include "korvane_agent/services/resources.h"
#include "korvane_agent/services/tankopedia.h"

namespace korvane_agent::ui {

namespace fs = std::filesystem;

namespace {

const core::log::Logger g_log("korvane-agent.ui");

const char* const NOT_FOUND = "нет такого адреса";
const char* const PAGE_CONTENT_TYPE = "text/html; charset=utf-8";

// How long shutdown waits for requests in progress.
constexpr auto SHUTDOWN_GRACE = std::chrono::seconds(2);
// The largest request body read: the page posts settings and, for sharing, one picture.
constexpr size_t MAX_BODY_BYTES = 32u << 20;


std::string http_date() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

std::optional<std::string> header(const httplib::Request& request, const char* name) {
    if (!request.has_header(name)) {
        return std::nullopt;
    }
    return request.get_header_value(name);
}

}  // namespace

// ---- the server ----

RouteTable default_routes() {
    RouteTable table;
    add_status_routes(table);
    add_battle_routes(table);
    add_asset_routes(table);
    add_proxy_routes(table);
    add_update_routes(table);
    add_service_routes(table);
    add_export_routes(table);
    return table;
}

namespace {

// The library's server, used only to read a request from a connection and write its answer: the
// connections themselves are accepted, held and handed out by the frame below.
class HttpFrame : public httplib::Server {
public:
    // Reads one request from `stream`, routes it and writes the answer; false when nothing usable
    // came. The connection is answered "Connection: close".
    bool serve_one(httplib::Stream& stream) {
        bool closed = true;
        return process_request(stream, true, closed, nullptr);
    }
    // The library writes a streamed answer only while its own listening socket is set, and ends it
    // as soon as that is unset (its sign of a server stopping). The frame listens on a socket of
    // its own, so it sets the library's to that one while it accepts connections and unsets it
    // when it stops: a long download is then cut short by the server's stop instead of holding it
    // up. The library never uses the value otherwise (it closes it only when it listened itself).
    void serving(socket_t listener) { svr_sock_ = listener; }
    void stopped_serving() { svr_sock_ = INVALID_SOCKET; }
};

}  // namespace

struct Server::Impl {
    Impl(RouteTable routes, Context ctx, fs::path page_file)
        : table(std::move(routes)), context(std::move(ctx)), page(std::move(page_file)) {}

    RouteTable table;
    Context context;
    fs::path page;
    int port = 0;
    HttpFrame http;
    socket_t listener = INVALID_SOCKET;  // owned by the accept loop once it runs
    core::Workers* workers = nullptr;    // runs the accept loop and the request threads
    std::once_flag stopped;

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;    // set once: the accept loop and idle request threads end
    bool loop_ended = false;  // the accept loop has returned and closed the listening socket
    // Connections that have sent something and wait for a request thread, oldest first.
    std::deque<socket_t> ready;
    int threads = 0;  // request threads alive
    int idle = 0;     // request threads waiting for a connection
    int active = 0;   // connections being served

    Response dispatch(const Request& request);
    Response page_response() const;
    // Ends the accept loop and the idle request threads; requests in progress finish.
    void stop_accepting();
};

namespace {

// ---- connections ----
//
// A connection costs a request thread only once it has sent something: until then it waits, with
// every other such connection, in the accept loop's poll set, and one that stays silent for
// IDLE_LIMIT is closed. Request threads are few (MAX_REQUEST_THREADS) and started when connections
// wait for them; a thread that finds nothing to do for THREAD_LINGER ends. A request that waits
// (a slow disk, a backend call of up to fifteen seconds) holds its thread, so there are enough of
// them that the page's polling still gets one while several such requests wait; a connection
// that would wait behind MAX_READY others is answered 503 at once.

// Connections that have sent something and wait for a thread.
constexpr std::size_t MAX_READY = 256;
// Connections that have sent nothing yet; past this the oldest is closed.
constexpr std::size_t MAX_SILENT = 512;
// A connection that sends nothing for this long after connecting is closed.
constexpr auto IDLE_LIMIT = std::chrono::seconds(10);
// A read or a write that waits this long for the client fails, and so the request.
constexpr std::chrono::seconds IO_TIMEOUT(5);
// All of a request's reading (request line, headers, body) ends this long after a thread took it:
// a client that sends a byte now and then cannot hold a thread for longer.
constexpr auto REQUEST_READ_LIMIT = std::chrono::seconds(30);
// A request thread with nothing to do for this long ends.
constexpr auto THREAD_LINGER = std::chrono::seconds(10);
// The accept loop looks at the stop flag at least this often (a closed listening socket wakes it
// at once where the system allows).
constexpr auto ACCEPT_WAKE = std::chrono::seconds(1);
// Backlog asked of the system for the listening socket, which caps it at its own limit.
constexpr int LISTEN_BACKLOG = SOMAXCONN;

#ifdef _WIN32
int poll_sockets(pollfd* fds, size_t count, int timeout_ms) {
    return WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
}
int last_socket_error() { return WSAGetLastError(); }
bool would_block(int error) { return error == WSAEWOULDBLOCK; }
bool interrupted(int error) { return error == WSAEINTR; }
void close_socket(socket_t sock) { closesocket(sock); }
void set_blocking(socket_t sock, bool on) {
    u_long mode = on ? 0 : 1;
    ioctlsocket(sock, FIONBIO, &mode);
}
constexpr int SEND_FLAGS = 0;
#else
int poll_sockets(pollfd* fds, size_t count, int timeout_ms) { return ::poll(fds, count, timeout_ms); }
int last_socket_error() { return errno; }
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
bool interrupted(int error) { return error == EINTR; }
void close_socket(socket_t sock) { ::close(sock); }
void set_blocking(socket_t sock, bool on) {
    int flags = fcntl(sock, F_GETFL, 0);
    fcntl(sock, F_SETFL, on ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}
#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;  // a client gone away is an error, not a signal
#else
constexpr int SEND_FLAGS = 0;
#endif
#endif

void set_socket_options(socket_t sock) {
#ifndef _WIN32
    // SO_REUSEADDR lets a restarted agent bind at once while old connections linger, yet a port
    // that another program listens on stays taken. (SO_REUSEPORT would let two agents share one
    // port.)
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    fcntl(sock, F_SETFD, FD_CLOEXEC);  // programs the routes start do not inherit the port
#else
    BOOL yes = TRUE;
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    SetHandleInformation(reinterpret_cast<HANDLE>(sock), HANDLE_FLAG_INHERIT, 0);
#endif
}

void set_connection_options(socket_t sock) {
    set_blocking(sock, true);  // some systems pass the listening socket's mode on
#ifndef _WIN32
    fcntl(sock, F_SETFD, FD_CLOEXEC);
    int yes = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
#ifdef SO_NOSIGPIPE
    setsockopt(sock, SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes);
#endif
#else
    BOOL yes = TRUE;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
#endif
}

// A listening socket on `host`:`port`, with a backlog large enough for a burst of connections;
// INVALID_SOCKET with the system's error in `error` when none of the host's addresses binds.
socket_t listen_on(const std::string& host, int port, int& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        error = 0;
        return INVALID_SOCKET;
    }
    error = 0;
    socket_t bound = INVALID_SOCKET;
    for (addrinfo* at = found; at && bound == INVALID_SOCKET; at = at->ai_next) {
        socket_t sock = ::socket(at->ai_family, at->ai_socktype, at->ai_protocol);
        if (sock == INVALID_SOCKET) {
            error = last_socket_error();
            continue;
        }
        set_socket_options(sock);
        if (at->ai_family == AF_INET6) {
            int no = 0;
            setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&no), sizeof no);
        }
        if (::bind(sock, at->ai_addr, static_cast<socklen_t>(at->ai_addrlen)) != 0 ||
            ::listen(sock, LISTEN_BACKLOG) != 0) {
            error = last_socket_error();
            close_socket(sock);
            continue;
        }
        set_blocking(sock, false);  // the accept loop takes connections until none is left
        bound = sock;
    }
    freeaddrinfo(found);
    return bound;
}

std::string address_text(const sockaddr_storage& address, socklen_t length, int& port) {
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        port = 0;
        return "";
    }
    port = std::atoi(service);
    return host;
}

// One accepted connection as the library reads and writes it: every wait is bounded by IO_TIMEOUT,
// and reading altogether by REQUEST_READ_LIMIT.
class Connection : public httplib::Stream {
public:
    explicit Connection(socket_t sock)
        : m_sock(sock), m_read_until(std::chrono::steady_clock::now() + REQUEST_READ_LIMIT) {}

    bool is_readable() const override {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(m_read_until - std::chrono::steady_clock::now());
        return left.count() > 0 && wait(POLLIN, std::min<std::chrono::milliseconds>(left, IO_TIMEOUT));
    }
    bool is_writable() const override { return wait(POLLOUT, IO_TIMEOUT); }

    ssize_t read(char* ptr, size_t size) override {
        if (!is_readable()) {
            return -1;
        }
        for (;;) {
            auto got = ::recv(m_sock, ptr, static_cast<int>(size), 0);
            if (got >= 0 || !interrupted(last_socket_error())) {
                return got;
            }
        }
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) {
            return -1;
        }
        for (;;) {
            auto sent = ::send(m_sock, ptr, static_cast<int>(size), SEND_FLAGS);
            if (sent >= 0 || !interrupted(last_socket_error())) {
                return sent;
            }
        }
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        port = 0;
        ip = getpeername(m_sock, reinterpret_cast<sockaddr*>(&address), &length) == 0
                 ? address_text(address, length, port)
                 : "";
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        port = 0;
        ip = getsockname(m_sock, reinterpret_cast<sockaddr*>(&address), &length) == 0
                 ? address_text(address, length, port)
                 : "";
    }
    socket_t socket() const override { return m_sock; }

private:
    bool wait(short events, std::chrono::milliseconds limit) const {
        pollfd entry{m_sock, events, 0};
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            int rc = poll_sockets(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
            if (rc >= 0 || !interrupted(last_socket_error())) {
                return rc > 0;
            }
        }
    }

    socket_t m_sock;
    std::chrono::steady_clock::time_point m_read_until;
};

void close_connection(socket_t sock) {
#ifdef _WIN32
    shutdown(sock, SD_BOTH);
#else
    shutdown(sock, SHUT_RDWR);
#endif
    close_socket(sock);
}

// The answer to a connection that would wait behind too many others. Written at most once and
// without waiting: a client that does not read it loses it.
void refuse_busy(socket_t sock) {
    static const std::string busy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\n"
        "Content-Length: 18\r\nRetry-After: 1\r\nConnection: close\r\n\r\n{\"error\": \"busy\"}";
    set_blocking(sock, false);
    ::send(sock, busy.data(), static_cast<int>(busy.size()), SEND_FLAGS);
    close_connection(sock);
}

void serve_socket(Server::Impl& impl, socket_t sock) {
    try {
        Connection connection(sock);
        impl.http.serve_one(connection);
    } catch (const std::exception& failure) {
        g_log.exception("соединение интерфейса", failure);
    }
    close_connection(sock);
}

// A request thread: serves waiting connections until it finds none for THREAD_LINGER or the
// server stops. It keeps the server alive until it ends.
void request_thread(const std::shared_ptr<Server::Impl>& owner) {
    Server::Impl& impl = *owner;
    std::unique_lock lock(impl.mutex);
    for (;;) {
        ++impl.idle;
        impl.changed.wait_for(lock, THREAD_LINGER, [&impl] { return !impl.ready.empty() || impl.stopping; });
        --impl.idle;
        if (impl.stopping || impl.ready.empty()) {
            --impl.threads;
            impl.changed.notify_all();
            return;
        }
        socket_t sock = impl.ready.front();
        impl.ready.pop_front();
        ++impl.active;
        lock.unlock();
        serve_socket(impl, sock);
        lock.lock();
        --impl.active;
        impl.changed.notify_all();
    }
}

// Hands a connection that has sent something to a request thread, starting one when every thread
// is busy and there is room for another. REQUIRES: not called with impl.mutex held.
void hand_over(const std::shared_ptr<Server::Impl>& owner, socket_t sock) {
    Server::Impl& impl = *owner;
    bool start_thread = false;
    {
        std::lock_guard lock(impl.mutex);
        if (impl.stopping) {
            close_connection(sock);
            return;
        }
        if (impl.ready.size() >= MAX_READY) {
            refuse_busy(sock);
            return;
        }
        impl.ready.push_back(sock);
        if (impl.ready.size() > static_cast<std::size_t>(impl.idle) && impl.threads < MAX_REQUEST_THREADS) {
            ++impl.threads;
            start_thread = true;
        }
    }
    impl.changed.notify_all();
    if (!start_thread) {
        return;
    }
    bool started = false;
    try {
        started = impl.workers->start("ui-request", [owner](const core::StopSignal&) { request_thread(owner); });
    } catch (const std::system_error&) {
    }
    if (started) {
        return;
    }
    // No thread to be had (none left, or the workers are stopping): the connection waits for a
    // thread that runs, and when there is none it is closed.
    std::lock_guard lock(impl.mutex);
    --impl.threads;
    if (impl.threads == 0) {
        while (!impl.ready.empty()) {
            close_connection(impl.ready.front());
            impl.ready.pop_front();
        }
    }
}

struct Silent {
    socket_t sock;
    std::chrono::steady_clock::time_point until;
};

// The accept loop: takes connections, holds those that have not sent anything yet, and hands the
// others to the request threads.
void accept_loop(const std::shared_ptr<Server::Impl>& owner) {
    Server::Impl& impl = *owner;
    std::deque<Silent> silent;
    std::vector<pollfd> polled;
    for (;;) {
        {
            std::lock_guard lock(impl.mutex);
            if (impl.stopping) {
                break;
            }
        }
        auto now = std::chrono::steady_clock::now();
        auto wake = now + ACCEPT_WAKE;
        polled.assign(1, pollfd{impl.listener, POLLIN, 0});
        for (const Silent& entry : silent) {
            polled.push_back(pollfd{entry.sock, POLLIN, 0});
            wake = std::min(wake, entry.until);
        }
        auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
        int rc = poll_sockets(polled.data(), polled.size(), static_cast<int>(std::max<int64_t>(limit, 0)));
        if (rc < 0 && !interrupted(last_socket_error())) {
            g_log.error("интерфейс: poll failed (" + std::to_string(last_socket_error()) + ")");
            break;
        }
        now = std::chrono::steady_clock::now();
        // Connections that have spoken (or hung up) go to the request threads; silent ones past
        // their time are closed. The poll set lists them in the order of `silent`.
        std::deque<Silent> still;
        for (std::size_t i = 0; i < silent.size(); ++i) {
            if (rc > 0 && polled[i + 1].revents != 0) {
                hand_over(owner, silent[i].sock);
            } else if (silent[i].until <= now) {
                close_connection(silent[i].sock);
            } else {
                still.push_back(silent[i]);
            }
        }
        silent.swap(still);
        if (rc > 0 && polled[0].revents != 0) {
            for (;;) {
                socket_t sock = ::accept(impl.listener, nullptr, nullptr);
                if (sock == INVALID_SOCKET) {
                    int error = last_socket_error();
                    if (!would_block(error) && !interrupted(error)) {
                        // Out of descriptors or a connection reset before it was taken: the
                        // pending ones are taken on the next round.
                        g_log.debug("интерфейс: accept failed (" + std::to_string(error) + ")");
                    }
                    break;
                }
                set_connection_options(sock);
                if (silent.size() >= MAX_SILENT) {
                    close_connection(silent.front().sock);
                    silent.pop_front();
                }
                silent.push_back(Silent{sock, now + IDLE_LIMIT});
            }
        }
    }
    for (const Silent& entry : silent) {
        close_connection(entry.sock);
    }
    std::lock_guard lock(impl.mutex);
    close_socket(impl.listener);  // under the lock: stop_accepting never touches a closed socket
    impl.listener = INVALID_SOCKET;
    impl.stopping = true;
    impl.http.stopped_serving();
    impl.loop_ended = true;
    while (!impl.ready.empty()) {  // never started: their clients see the connection close
        close_connection(impl.ready.front());
        impl.ready.pop_front();
    }
    impl.changed.notify_all();
}

Request to_request(const httplib::Request& raw, std::string body) {
    Request request;
    request.method = raw.method;
    request.target = raw.target;
    request.path = route_path(raw.method, raw.target);
    if (raw.method == "GET") {
        request.query_pairs = query_pairs(raw.target);
    }
    request.body = std::move(body);
    return request;
}

// The body is moved, not copied: the journal's answers run to megabytes.
void write(httplib::Response& res, Response response) {
    res.status = response.status;
    res.set_header("Date", http_date());
    for (const auto& [name, value] : response.headers) {
        res.set_header(name, value);
    }
    res.headers.erase("Content-Type");
    if (response.stream) {
        // The library calls the provider once the headers are out; it writes the whole body and
        // ends it. A provider that answers false makes the library drop the connection, so a
        // failure midway never looks like a complete answer.
        auto provider = [stream = std::move(response.stream)](size_t, httplib::DataSink& sink) {
            bool gone = false;
            try {
                stream([&sink, &gone](std::string_view piece) {
                    gone = gone || !sink.write(piece.data(), piece.size());
                    return !gone;
                });
            } catch (const std::exception& failure) {
                g_log.exception("ответ прерван", failure);
                return false;
            }
            if (gone) {
                return false;
            }
            sink.done();
            return true;
        };
        res.set_chunked_content_provider(response.content_type, std::move(provider));
        return;
    }
    res.body = std::move(response.body);
    res.set_header("Content-Type", response.content_type);
}

}  // namespace

Response Server::Impl::page_response() const {
    try {
        return Response::text(200, core::read_file(page), PAGE_CONTENT_TYPE);
    } catch (const std::exception&) {
        return Response::text(500, "webui.html not found");
    }
}

Response Server::Impl::dispatch(const Request& request) {
    if (request.method == "GET" && request.path == "/") {
        return page_response();
    }
    const auto& routes = request.method == "GET" ? table.get : table.post;
    auto route = routes.find(request.path);
    if (route == routes.end()) {
        return Response::json(404, Json{{"error", NOT_FOUND}});
    }
    // One catch-all for both methods: a failing route answers its failure instead of dropping the
    // connection, so the page can show what went wrong.
    try {
        return route->second(request, context);
    } catch (const BadRequest& failure) {
        return Response::json(400, Json{{"error", failure.what()}});
    } catch (const std::exception& failure) {
        g_log.exception("ошибка в " + request.path, failure);
        return Response::json(500, Json{{"error", failure.what()}});
    } catch (...) {
        g_log.error("ошибка в " + request.path);
        return Response::json(500, Json{{"error", "unknown error"}});
    }
}

Server::Server(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Server::~Server() { shutdown(); }

int Server::port() const { return m_impl->port; }

void Server::Impl::stop_accepting() {
    {
        std::lock_guard lock(mutex);
        if (stopping) {
            return;
        }
        stopping = true;
        http.stopped_serving();
        // Wakes the accept loop at once where the system allows; it closes the socket itself.
        if (listener != INVALID_SOCKET) {
#ifdef _WIN32
            ::shutdown(listener, SD_BOTH);
#else
            ::shutdown(listener, SHUT_RDWR);
#endif
        }
    }
    changed.notify_all();
}

void Server::shutdown() {
    Impl& impl = *m_impl;
    std::call_once(impl.stopped, [&impl] {
        impl.stop_accepting();
        std::unique_lock lock(impl.mutex);
        impl.changed.wait(lock, [&impl] { return impl.loop_ended; });
        impl.changed.wait_for(lock, SHUTDOWN_GRACE, [&impl] { return impl.active == 0; });
    });
}

std::unique_ptr<Server> serve_table(RouteTable table, Context context, const fs::path& page, core::Workers& workers,
                                    const std::string& host, int port, bool open_browser) {
    auto impl = std::make_shared<Server::Impl>(std::move(table), std::move(context), page);
    impl->workers = &workers;
    Server::Impl* raw = impl.get();
    httplib::Server& http = impl->http;

    std::weak_ptr<Server::Impl> weak = impl;
    // One response per connection (HttpFrame::serve_one): the page's requests are few and local,
    // and a connection kept open would hold a thread for nothing.
    http.set_payload_max_length(MAX_BODY_BYTES);
    // On every answer, the library's own error answers included. No Access-Control-* header is
    // ever sent: no other site may read an answer of this server.
    http.set_default_headers({
        {"Server", "korvane-agent-ui"},
        {"Cache-Control", "no-store"},
        {"X-Frame-Options", "SAMEORIGIN"},
        {"Content-Security-Policy", "frame-ancestors 'self'"},
        {"X-Content-Type-Options", "nosniff"},
    });

    http.set_pre_routing_handler([raw](const httplib::Request& req, httplib::Response& res) {
        // Every answer goes out uncompressed. A browser asks for brotli, which the library applies
        // at its highest level to any text/* answer: 0.28 s more for the 187 KB page and 1.2 s for
        // a 750 KB 2D replay page, and forty times the cost of writing a streamed export, while
        // over loopback compression saves no time at all. The request is the library's own
        // object, made writable for it; only this header is taken out.
        const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
        RequestHeaders headers{header(req, "Host"), header(req, "Origin"), header(req, "Sec-Fetch-Site"),
                               header(req, PAGE_MARKER_HEADER)};
        std::string path = route_path(req.method, req.target);
        if (auto refusal = request_refusal(req.method, path, headers, raw->port)) {
            write(res, Response::json(403, Json{{"error", *refusal}}));
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method != "GET" && req.method != "POST") {
            write(res, Response::text(501, "Unsupported method (" + core::quoted(req.method) + ")"));
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method == "GET") {
            write(res, raw->dispatch(to_request(req, {})));
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;  // a POST: its body is read below
    });
    // Every POST. The body is read only when the request declares one: a POST without
    // Content-Length has an empty body instead of waiting for the client to close.
    http.Post(R"([\s\S]*)", [raw](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
        std::string body;
        if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
            bool read = reader([&body](const char* data, size_t length) {
                body.append(data, length);
                return true;
            });
            if (!read) {  // cut short, malformed, or longer than MAX_BODY_BYTES (413)
                int status = res.status == 413 ? 413 : 400;
                write(res, Response::json(status, Json{{"error", status == 413 ? "body too large" : "bad body"}}));
                return;
            }
        }
        write(res, raw->dispatch(to_request(req, std::move(body))));
    });

    for (int candidate = port; candidate < port + PORT_TRIES; ++candidate) {
        if (candidate < 1 || candidate > 65535) {
            g_log.debug("порт " + std::to_string(candidate) + " занят (not a TCP port)");
            continue;
        }
        int error = 0;
        socket_t sock = listen_on(host, candidate, error);
        if (sock != INVALID_SOCKET) {
            impl->listener = sock;
            impl->port = candidate;
            impl->http.serving(sock);
            break;
        }
        std::string reason = error ? "[Errno " + std::to_string(error) + "] " + std::strerror(error) : "bind failed";
        g_log.debug("порт " + std::to_string(candidate) + " занят (" + reason + ")");
    }
    if (impl->port == 0) {
        throw NoFreePort("свободный порт не нашёлся в диапазоне " + std::to_string(port) + "–" +
                         std::to_string(port + PORT_TRIES - 1));
    }

    bool started = workers.start("ui", [impl](const core::StopSignal&) { accept_loop(impl); });
    if (!started) {
        std::lock_guard lock(impl->mutex);
        close_socket(impl->listener);
        impl->listener = INVALID_SOCKET;
        impl->stopping = true;
        impl->loop_ended = true;
    }
    // A stop of the workers ends the accept loop; requests in progress then finish on their own.
    workers.on_stop([weak] {
        if (auto owner = weak.lock()) {
            owner->stop_accepting();
        }
    });

    std::string address = "http://" + host + ":" + std::to_string(impl->port) + "/";
    g_log.info("UI: " + address);
    if (open_browser) {
        impl->context.host.open(address);  // no browser is no reason to stop
    }
    return std::make_unique<Server>(std::move(impl));
}

std::unique_ptr<Server> serve(Context context, core::Workers& workers, const std::string& host, int port,
                              bool open_browser) {
    return serve_table(default_routes(), std::move(context), _find_webui(), workers, host, port, open_browser);
}

}  // namespace korvane_agent::ui
