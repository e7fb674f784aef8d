#pragma once
// What a route of the local interface server sees and answers, independent of the HTTP library
// underneath. The server frame parses a connection into a Request, looks the path up in a
// RouteTable and writes the Response back; route modules only fill the table.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/host.h"
#include "core/json.h"
#include "core/single_flight.h"
#include "korvane_agent/services/agent/config.h"

namespace korvane_agent::state {
class Store;
}

namespace korvane_agent::updater {
class Updater;
}

namespace korvane_agent::tankopedia {
class Tankopedia;
}

namespace korvane_agent::ui {

using core::Json;

// A request body the server cannot take: the server answers 400 with what() as the error, a short
// reason that never repeats the body's bytes.
class BadRequest : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Request {
    std::string method;  // "GET" or "POST"
    // The path the route table is matched with: for GET without the query string; for both
    // methods without trailing "/" ("" becomes "/"). Percent escapes are left as they arrived.
    std::string path;
    std::string target;  // the request target exactly as sent
    // Query pairs of a GET, form-decoded ("+" is a blank, %XX as UTF-8), in order of appearance.
    std::vector<std::pair<std::string, std::string>> query_pairs;
    std::string body;  // raw body bytes of a POST

    // The first value of `key`; an empty value counts as absent.
    std::optional<std::string> query(const std::string& key) const;
    std::string query_or(const std::string& key, const std::string& fallback) const;
    // The body as JSON: an empty body is an empty object; a body that is not UTF-8 or does not
    // parse throws BadRequest.
    Json json_body() const;
};

// Takes an answer's body piece by piece; answers false when the client has gone.
using BodySink = std::function<bool(std::string_view piece)>;

struct Response {
    int status = 200;
    std::string content_type = "application/json; charset=utf-8";
    std::string body;
    // Headers besides Content-Type (a download's Content-Disposition).
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the body is what this writes to the sink, sent as it is written (chunked) instead
    // of `body`: an answer too large to be held in memory at once. It runs on the request's thread
    // after the status and headers have gone out, so a failure can only cut the answer short (the
    // client sees it end without its last chunk); it must stop when the sink answers false.
    std::function<void(const BodySink&)> stream;

    // JSON text, UTF-8 unescaped, ", " and ": " separators.
    static Response json(int status, const Json& value);
    static Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
    static Response bytes(int status, std::string body, std::string content_type);
};

// The views that read the whole history (the state with its journal, the journal, the insights).
// Building one costs memory in proportion to the history, so each view is computed one call at a
// time, and calls that ask for the same view with the same arguments while the store has not
// changed share one computation (core::SingleFlight). A call made after a write of the store never
// gets an answer computed before it.
// Thread safety: every member may be called from any thread.
class HeavyViews {
public:
    // The answer of `view` for `arguments`, computed by `compute` or shared with a call in progress.
    Response answer(const std::string& view, const std::string& arguments, state::Store& store,
                    const std::function<Response()>& compute);
    // The helper of one view (made on first use), for its counts.
    const core::SingleFlight<Response>& of(const std::string& view);

private:
    core::SingleFlight<Response>& flight(const std::string& view);

    std::mutex m_mutex;
    std::map<std::string, std::unique_ptr<core::SingleFlight<Response>>> m_views;  // guarded by m_mutex
};

// The hosts "/api/open" opens over https: the Android and Apple application stores, the legal
// documents of Wargaming and of Lesta, the source-code hosting site, the maker's site, the
// messenger's link site and the maker's statistics site.
extern const std::vector<std::string> DEFAULT_OPEN_HOSTS;

// The resource folder `name` the picture routes read ("maps", "map_images", "rank_icons",
// "medal_icons", "nation_bg"): the program's shipped data (services/resources).
std::filesystem::path shipped_resource_dir(const std::string& name);

// Shared by every request of one server; made once by whoever starts the server (the daemon), and
// everything it refers to outlives the server.
struct Context {
    agent::SharedConfig& cfg;
    state::Store& store;
    // The machine: the platform word routes branch on, the programs they start, the environment.
    core::Host host;
    std::function<void()> on_change = [] {};
    // The autostart status for the state object; unset until autostart is part of the agent, and
    // the state then shows it as not supported.
    std::function<Json(const agent::Config&)> autostart_status = {};
    // The update checker and the tank reference cache the daemon owns. REQUIRES: set when the
    // update routes, respectively the tank reference routes, are part of the table.
    updater::Updater* updater = nullptr;
    tankopedia::Tankopedia* tanks = nullptr;
    // Where the picture routes find a resource folder, asked on every request.
    std::function<std::filesystem::path(const std::string& name)> resource_dir = shipped_resource_dir;
    // The hosts "/api/open" may open links to.
    std::vector<std::string> open_hosts = DEFAULT_OPEN_HOSTS;
    // Shared by every copy of the context: the whole-history views in progress.
    std::shared_ptr<HeavyViews> views = std::make_shared<HeavyViews>();
};

using Handler = std::function<Response(const Request&, Context&)>;

struct RouteTable {
    std::unordered_map<std::string, Handler> get;
    std::unordered_map<std::string, Handler> post;
};

// Route modules; each adds its paths to the table.
void add_status_routes(RouteTable& table);  // onboarding and status
void add_battle_routes(RouteTable& table);  // journal, battles, insights, replays, opening links
void add_asset_routes(RouteTable& table);   // pictures and the tank reference data
void add_proxy_routes(RouteTable& table);   // the backend's public views, saving and sharing pictures
void add_update_routes(RouteTable& table);  // version, update check and assisted install
void add_service_routes(RouteTable& table);  // the start-on-play switch
void add_export_routes(RouteTable& table);  // the battles as a download

// The autostart status of the machine `host` describes, for the state object
// (Context::autostart_status, which answers the fallback when this throws).
Json autostart_state(const agent::Config& config, const core::Host& host);

}  // namespace korvane_agent::ui
