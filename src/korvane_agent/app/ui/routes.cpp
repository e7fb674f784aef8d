#include "korvane_agent/app/ui/routes.h"

#include "core/text.h"
#include "korvane_agent/state/store.h"

namespace korvane_agent::ui {

std::optional<std::string> Request::query(const std::string& key) const {
    for (const auto& [name, value] : query_pairs) {
        if (name == key) {
            if (value.empty()) return std::nullopt;
            return value;
        }
    }
    return std::nullopt;
}

std::string Request::query_or(const std::string& key, const std::string& fallback) const {
    auto value = query(key);
    return value ? *value : fallback;
}

Json Request::json_body() const {
    if (body.empty()) return Json::object();
    if (!core::is_valid_utf8(body)) {
        throw BadRequest("body is not UTF-8 text");
    }
    try {
        return core::parse_untrusted(body);
    } catch (const Json::exception&) {
        // The parser's message quotes the text it stopped at: none of it goes back.
        throw BadRequest("body is not valid JSON");
    }
}

Response Response::json(int status, const Json& value) {
    return Response{status, "application/json; charset=utf-8", core::dump(value, core::JsonStyle::spaced)};
}

Response Response::text(int status, std::string body, std::string content_type) {
    return Response{status, std::move(content_type), std::move(body)};
}

Response Response::bytes(int status, std::string body, std::string content_type) {
    return Response{status, std::move(content_type), std::move(body)};
}

core::SingleFlight<Response>& HeavyViews::flight(const std::string& view) {
    std::lock_guard lock(m_mutex);
    auto& slot = m_views[view];
    if (!slot) {
        slot = std::make_unique<core::SingleFlight<Response>>();
    }
    return *slot;
}

const core::SingleFlight<Response>& HeavyViews::of(const std::string& view) { return flight(view); }

Response HeavyViews::answer(const std::string& view, const std::string& arguments, state::Store& store,
                            const std::function<Response()>& compute) {
    // The stamp is read before the call joins or starts anything: a write that came before this
    // call changes the key, so the call cannot share a computation that may have read too early.
    auto [version, changes] = store.data_stamp();
    std::string key = std::to_string(version) + ":" + std::to_string(changes) + "\n" + arguments;
    return core::SingleFlight<Response>::take(flight(view).run(key, compute));
}

}  // namespace korvane_agent::ui
