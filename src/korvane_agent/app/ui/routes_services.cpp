// The start-on-play switch of the interface: GET and POST "/api/autostart".

#include "korvane_agent/services/autostart.h"
#include "korvane_agent/app/ui/routes.h"

namespace korvane_agent::ui {

namespace {

// Builds the autostart environment from the host on every request and answers 200 with the status
// computed from the current config, whatever that status says.
Response autostart_get(const Request&, Context& context) {
    autostart::Environment env = autostart::Environment::current(context.host);
    return Response::json(200, autostart::status(context.cfg.get(), env));
}

Response autostart_post(const Request& request, Context& context) {
    Json body = request.json_body();
    // A body that is not an object, or has no "enabled", counts as off, so such a POST disables
    // autostart.
    bool on = body.is_object() && body.contains("enabled") && core::truthy(body["enabled"]);
    autostart::Environment env = autostart::Environment::current(context.host);
    agent::Config config = context.cfg.get();
    Json result = on ? autostart::enable(config, env) : autostart::disable(config, env);
    // The code follows the result's "ok": 200 when true, 400 when it is false or absent; the
    // result is the body in both cases.
    return Response::json(result.value("ok", false) ? 200 : 400, result);
}

}  // namespace

// The same status as the GET route, for callers that hold a config and host but no request.
Json autostart_state(const agent::Config& config, const core::Host& host) {
    return autostart::status(config, autostart::Environment::current(host));
}

void add_service_routes(RouteTable& table) {
    table.get["/api/autostart"] = autostart_get;
    table.post["/api/autostart"] = autostart_post;
}

}  // namespace korvane_agent::ui
