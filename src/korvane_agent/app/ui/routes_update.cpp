// The page's update banner: the running version with the last known update, the assisted
// download's progress, and the install button. None of them waits for the network: the check and
// the download run on the updater's own threads.

#include "core/platform.h"
#include "korvane_agent/app/ui/routes.h"
#include "korvane_agent/services/updater.h"
#include "korvane_agent/services/version.h"

namespace korvane_agent::ui {

namespace {

updater::Updater& updater_of(Context& ctx) { return *ctx.updater; }

Json or_null(const std::optional<Json>& value) { return value ? *value : Json(nullptr); }

}  // namespace

void add_update_routes(RouteTable& table) {
    table.get["/api/version"] = [](const Request&, Context& ctx) {
        updater::Updater& updater = updater_of(ctx);
        updater.check_async(ctx.cfg.get(), ctx.store);
        Json answer = Json::object();
        answer["current"] = AGENT_VERSION;
        answer["platform"] = ctx.host.platform;
        answer["update"] = or_null(updater.cached(ctx.store));
        return Response::json(200, answer);
    };
    table.get["/api/update/status"] = [](const Request&, Context& ctx) {
        return Response::json(200, updater_of(ctx).download_state());
    };
    table.post["/api/update/install"] = [](const Request&, Context& ctx) {
        updater::Updater& updater = updater_of(ctx);
        std::optional<Json> record = updater.cached(ctx.store);
        if (!record) {
            return Response::json(404, Json{{"error", "обновления нет"}});
        }
        Json started = updater.start_assisted_install(*record);
        if (started.value("status", "") == "unsupported") {
            // The page opens the release's page and the player installs by hand.
            std::string url;
            if (record->is_object() && record->contains("url") && (*record)["url"].is_string()) {
                url = (*record)["url"].get<std::string>();
            }
            return Response::json(200, Json{{"status", "fallback"}, {"url", url}});
        }
        return Response::json(200, started);
    };
}

}  // namespace korvane_agent::ui
