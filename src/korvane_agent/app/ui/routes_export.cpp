// The player's battles as a download: "/api/export?format=csv|jsonl" (state/exchange.h says what
// each form holds). The body is written battle by battle as the store is read, so a history of
// any length costs the server no more memory than a few of its battles.

#include <string>

#include "core/log.h"
#include "core/text.h"
#include "korvane_agent/app/ui/routes.h"
#include "korvane_agent/state/exchange.h"
#include "korvane_agent/state/store.h"

namespace korvane_agent::ui {

namespace {

const core::log::Logger g_log("korvane-agent.ui");

const char* const BAD_FORMAT = "format must be csv or jsonl";

// "korvane-battles-YYYY-MM-DD.csv": the day (UTC) of the export, so that exports of different
// days do not take each other's name in the downloads folder.
std::string download_name(const Context& ctx, state::ExportFormat format) {
    const std::string day = core::iso_utc(static_cast<int64_t>(ctx.host.clock->wall())).value_or("").substr(0, 10);
    return std::string("korvane-battles") + (day.empty() ? "" : "-" + day) + "." + state::format_name(format);
}

Response export_battles(const Request& req, Context& ctx) {
    std::optional<state::ExportFormat> format = state::export_format(req.query_or("format", "csv"));
    if (!format) {
        return Response::json(400, Json{{"error", BAD_FORMAT}});
    }
    Response response;
    response.content_type = state::export_content_type(*format);
    response.headers.emplace_back("Content-Disposition",
                                  "attachment; filename=\"" + download_name(ctx, *format) + "\"");
    state::Store& store = ctx.store;
    const state::ExportFormat chosen = *format;
    response.stream = [&store, chosen](const BodySink& sink) {
        state::ExportCount count = state::export_battles(store, chosen, sink);
        if (!count.complete) {
            g_log.debug("выгрузка: клиент ушёл после " + std::to_string(count.battles) + " боёв");
        }
    };
    return response;
}

}  // namespace

void add_export_routes(RouteTable& table) { table.get["/api/export"] = export_battles; }

}  // namespace korvane_agent::ui
