#include "korvane_agent/app/ui/server.h"

#include <httplib.h>

#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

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
    return table;
}

struct Server::Impl {
    Impl(RouteTable routes, Context ctx, fs::path page_file)
        : table(std::move(routes)), context(std::move(ctx)), page(std::move(page_file)) {}

    RouteTable table;
    Context context;
    fs::path page;
    int port = 0;
    httplib::Server http;
    core::Workers* workers = nullptr;  // runs the accept loop and the request threads
    std::once_flag stopped;
    bool loop_ended = false;  // guarded by mutex; the accept loop has returned

    std::mutex mutex;
    std::condition_variable idle;
    int active = 0;  // connections being served; guarded by mutex
    // Connections handed to a worker that waits for one (see Workers); guarded by mutex.
    std::deque<std::function<void()>> waiting;
    int idle_workers = 0;   // workers waiting for a connection and not yet promised one
    bool stopping = false;  // set once by shutdown(): waiting workers end
    std::condition_variable work;

    Response dispatch(const Request& request);
    Response page_response() const;
};

namespace {

// Every connection gets a thread of its own at once: a request that waits (a slow disk, a backend
// call of up to fifteen seconds, a client that sends its headers slowly) never holds up the page's
// polling, as a fixed pool would once every worker waits. A thread that has served its connection
// waits a while for the next one before it ends, so the page's frequent small requests do not
// each start and end a thread. Each thread keeps the server alive until it ends.
constexpr int MAX_IDLE_WORKERS = 8;
constexpr auto WORKER_LINGER = std::chrono::seconds(10);

void serve_connections(std::shared_ptr<Server::Impl> owner, std::function<void()> fn) {
    for (;;) {
        fn();
        std::unique_lock lock(owner->mutex);
        --owner->active;
        owner->idle.notify_all();
        if (owner->stopping || owner->idle_workers >= MAX_IDLE_WORKERS) {
            return;
        }
        ++owner->idle_workers;
        owner->work.wait_for(lock, WORKER_LINGER, [&] { return !owner->waiting.empty() || owner->stopping; });
        if (owner->waiting.empty()) {
            --owner->idle_workers;  // nothing was promised to this worker
            return;
        }
        fn = std::move(owner->waiting.front());
        owner->waiting.pop_front();
    }
}

class RequestThreads : public httplib::TaskQueue {
public:
    explicit RequestThreads(std::weak_ptr<Server::Impl> owner) : m_owner(std::move(owner)) {}

    void enqueue(std::function<void()> fn) override {
        std::shared_ptr<Server::Impl> owner = m_owner.lock();
        if (!owner) {
            fn();
            return;
        }
        {
            std::lock_guard lock(owner->mutex);
            ++owner->active;
            if (owner->idle_workers > 0) {
                --owner->idle_workers;  // promised: that worker takes exactly this connection
                owner->waiting.push_back(std::move(fn));
                owner->work.notify_one();
                return;
            }
        }
        bool started = false;
        try {
            started = owner->workers->start(
                "ui-request", [owner, fn](const core::StopSignal&) mutable { serve_connections(owner, std::move(fn)); });
        } catch (const std::system_error&) {
        }
        if (!started) {
            // No thread to be had (none left, or the workers are stopping): serve this connection
            // on the accept thread.
            fn();
            std::lock_guard lock(owner->mutex);
            --owner->active;
            owner->idle.notify_all();
        }
    }

    void shutdown() override {}

private:
    std::weak_ptr<Server::Impl> m_owner;
};

void set_socket_options(int sock) {
#ifndef _WIN32
    // SO_REUSEADDR lets a restarted agent bind at once while old connections linger, yet a port
    // that another program listens on stays taken. (SO_REUSEPORT, the library's default, would
    // let two agents share one port.)
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
#else
    BOOL yes = TRUE;
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
#endif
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

void write(httplib::Response& res, const Response& response) {
    res.status = response.status;
    res.set_header("Date", http_date());
    res.set_content(response.body, response.content_type.c_str());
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

void Server::shutdown() {
    Impl& impl = *m_impl;
    std::call_once(impl.stopped, [&impl] {
        impl.http.stop();
        std::unique_lock lock(impl.mutex);
        impl.idle.wait(lock, [&impl] { return impl.loop_ended; });
        impl.stopping = true;
        impl.work.notify_all();
        impl.idle.wait_for(lock, SHUTDOWN_GRACE, [&impl] { return impl.active == 0; });
    });
}

std::unique_ptr<Server> serve_table(RouteTable table, Context context, const fs::path& page, core::Workers& workers,
                                    const std::string& host, int port, bool open_browser) {
    auto impl = std::make_shared<Server::Impl>(std::move(table), std::move(context), page);
    impl->workers = &workers;
    Server::Impl* raw = impl.get();
    httplib::Server& http = impl->http;

    std::weak_ptr<Server::Impl> weak = impl;
    http.new_task_queue = [weak] { return new RequestThreads(weak); };
    http.set_socket_options(set_socket_options);
    http.set_tcp_nodelay(true);
    // One response per connection: the page's requests are few and local, and a connection kept
    // open would hold a thread for nothing.
    http.set_keep_alive_max_count(1);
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
        RequestHeaders headers{header(req, "Host"), header(req, "Origin"), header(req, "Sec-Fetch-Site")};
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

    std::string failures;
    for (int candidate = port; candidate < port + PORT_TRIES; ++candidate) {
        if (candidate < 1 || candidate > 65535) {
            g_log.debug("порт " + std::to_string(candidate) + " занят (not a TCP port)");
            continue;
        }
        errno = 0;
        if (http.bind_to_port(host, candidate)) {
            impl->port = candidate;
            break;
        }
        int error = errno;
        std::string reason = error ? "[Errno " + std::to_string(error) + "] " + std::strerror(error) : "bind failed";
        g_log.debug("порт " + std::to_string(candidate) + " занят (" + reason + ")");
    }
    if (impl->port == 0) {
        throw NoFreePort("свободный порт не нашёлся в диапазоне " + std::to_string(port) + "–" +
                         std::to_string(port + PORT_TRIES - 1));
    }

    auto loop_ended = std::make_shared<std::atomic<bool>>(false);
    bool started = workers.start("ui", [impl, loop_ended](const core::StopSignal&) {
        impl->http.listen_after_bind();
        loop_ended->store(true);
        std::lock_guard lock(impl->mutex);
        impl->loop_ended = true;
        impl->idle.notify_all();
    });
    if (!started) {
        std::lock_guard lock(impl->mutex);
        impl->loop_ended = true;
    }
    // stop() only reaches a loop that has started; wait for it so an early shutdown cannot hang.
    while (!http.is_running() && !loop_ended->load() && started) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A stop of the workers ends the accept loop; requests in progress then finish on their own.
    workers.on_stop([weak] {
        if (auto owner = weak.lock()) {
            owner->http.stop();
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
