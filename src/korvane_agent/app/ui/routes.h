#pragma once
// What a route of the local interface server sees and answers, independent of the HTTP library
// underneath. The server frame parses a connection into a Request, looks the path up in a
// RouteTable and writes the Response back; route modules only fill the table.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json.h"
#include "korvane_agent/services/agent/config.h"

namespace korvane_agent::state {
class Store;
}

namespace korvane_agent::updater {
class Updater;
}

namespace korvane_agent::ui {

using core::Json;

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
    // The body as JSON: an empty body is an empty object; text that does not parse throws
    // Json::exception with the parser's message.
    Json json_body() const;
};

struct Response {
    int status = 200;
    std::string content_type = "application/json; charset=utf-8";
    std::string body;

    // JSON text, UTF-8 unescaped, ", " and ": " separators.
    static Response json(int status, const Json& value);
    static Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
    static Response bytes(int status, std::string body, std::string content_type);
};

// Shared by every request of one server; set once by `serve`.
struct Context {
    agent::SharedConfig& cfg;
    state::Store& store;
    std::function<void()> on_change = [] {};
    std::string platform;  // the platform word routes branch on; empty: this system's
    // The autostart status for the state object; unset until autostart is part of the agent, and
    // the state then shows it as not supported.
    std::function<Json(const agent::Config&)> autostart_status = {};
    updater::Updater* updater = nullptr;  // the update checker; null: the process's own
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

// The autostart status of this process for the state object (Context::autostart_status, which
// answers the fallback when this throws). `platform` empty: this system's.
Json autostart_state(const agent::Config& config, const std::string& platform);

}  // namespace korvane_agent::ui
