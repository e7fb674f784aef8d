#pragma once
// The local interface server: one HTTP server on the loopback address that answers the interface
// page and the JSON routes of the route table (routes.h), beside the scan loop in the same process.
//
// The frame owns everything that is the same for every route: the port search, a listening socket
// with a backlog for a burst of connections, a bounded set of request threads on the owner's
// Workers (enough that a few slow requests never hold up the page's polling; connections that
// have sent nothing hold none and are dropped after a while), one response per connection, the
// path and query rules, the JSON error answers, and the checks that keep other web sites and
// other machines out (see `request_refusal`).
//
// Thread safety: `serve` may be called from any thread; the returned server's `shutdown` may be
// called from any thread, any number of times. Routes run concurrently on the request threads.
// Lifetimes: `cfg` and `store` must outlive the server's shutdown.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/workers.h"
#include "korvane_agent/services/agent/config.h"
#include "korvane_agent/app/ui/routes.h"

namespace korvane_agent::state {
class Store;
}

namespace korvane_agent::ui {

// How many ports `serve` tries, from the first one upwards.
inline constexpr int PORT_TRIES = 10;
// Request threads at most. A connection gets one once it has sent something and keeps it until it
// is answered; connections beyond this wait in a queue, and silent ones hold no thread at all.
inline constexpr int MAX_REQUEST_THREADS = 32;

// No free port among the ten: "свободный порт не нашёлся в диапазоне 8420–8429" (en dash).
class NoFreePort : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The running server. Destroying it shuts it down.
class Server {
public:
    struct Impl;
    explicit Server(std::shared_ptr<Impl> impl);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The port actually bound.
    int port() const;
    // Stops accepting, then waits a short while for the requests in progress. A request still
    // running after that finishes on its own thread (it keeps what it needs alive) and its
    // connection is closed.
    void shutdown();

private:
    std::shared_ptr<Impl> m_impl;
};

// Every route of the interface. Route modules written elsewhere are added here.
RouteTable default_routes();

// Starts the server on `host` at the first free port of `port` .. `port` + 9, logs its address as
// "UI: http://HOST:PORT/" and, when `open_browser`, opens that address with the context host's
// opener (failures ignored). Throws NoFreePort.
// The routes reach the store, the configuration, the host and the daemon's services through
// `context`, which the caller fills.
// The accept loop ("ui") and the request threads ("ui-request") run on `workers`; a stop of
// `workers` ends the server as shutdown() does.
std::unique_ptr<Server> serve(Context context, core::Workers& workers, const std::string& host = "127.0.0.1",
                              int port = 8420, bool open_browser = true);
// The same over a given route table and page file.
std::unique_ptr<Server> serve_table(RouteTable table, Context context, const std::filesystem::path& page,
                                    core::Workers& workers, const std::string& host, int port, bool open_browser);

// ---- the frame's rules, without the HTTP library ----

// The path the route table is matched with: a GET loses its query (from the first "?"), both
// methods lose trailing "/", and an empty result is "/". Percent escapes stay as they arrived, so
// "/api/%73tate" is not "/api/state".
std::string route_path(const std::string& method, const std::string& target);
// The query pairs of a target, form-decoded ("+" a blank, %XX as UTF-8 with ill-formed sequences
// replaced). Pairs with an empty value, or without "=", are left out: they count as absent.
std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& target);

// Why a request is refused before any route sees it, or nothing.
//  - A Host header that is not this server's own loopback name with its port (127.0.0.1,
//    localhost or [::1], any case): a page of another site whose name was rebound to 127.0.0.1
//    would otherwise reach the routes as same-origin.
//  - A request other than the page itself that the browser marks as coming from another site:
//    an Origin that is not one of this server's own origins, or Sec-Fetch-Site "cross-site" or
//    "same-site". Another site may link to the page, but may not call the routes.
//  - A route that acts on the desktop (PAGE_ONLY_PATHS) without the page's marker header. These
//    act on GET, and a browser that sends neither Origin nor Sec-Fetch-Site would let any site's
//    <img> reach them; a custom header is sent only by a script, and a script of another site
//    would need a CORS preflight this server never grants.
struct RequestHeaders {
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::optional<std::string> sec_fetch_site;
    std::optional<std::string> page_marker;  // the value of PAGE_MARKER_HEADER
};
// The header the interface page adds to every call it makes, and the value it sends.
inline constexpr const char* PAGE_MARKER_HEADER = "X-Korvane-Page";
inline constexpr const char* PAGE_MARKER_VALUE = "1";
// The routes answered only with the page's marker: they start programs on the desktop.
inline const std::vector<std::string> PAGE_ONLY_PATHS = {"/api/play", "/api/open"};
std::optional<std::string> request_refusal(const std::string& method, const std::string& path,
                                           const RequestHeaders& headers, int port);

// ---- resources shipped beside the program ----

// The program's package folder "korvane_agent" beside the executable.
std::filesystem::path module_dir();
// The page: webui.html in `module`; else, with a packaged resource root, the first that exists of
// root/korvane_agent/webui.html and root/webui.html; else the path in `module`, existing or not.
std::filesystem::path _find_webui(const std::filesystem::path& module,
                                  const std::optional<std::filesystem::path>& resource_root);
std::filesystem::path _find_webui();
// Picture folders, looked up on each call (a missing folder makes its routes answer 404).
std::filesystem::path _maps_dir();
std::filesystem::path _map_images_dir();
std::filesystem::path _rank_icons_dir();
std::filesystem::path _medal_icons_dir();
std::filesystem::path _nation_bg_dir();

}  // namespace korvane_agent::ui
