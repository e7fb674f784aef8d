// The backend's public views passed through to the page, and the page's two picture actions:
// saving a rendered picture to the desktop and uploading it to the sharing service. The page only
// ever talks to the local server; these routes are its way to the backend.

#include <cctype>
#include <cwctype>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "core/http.h"
#include "core/log.h"
#include "core/path_text.h"
#include "core/platform.h"
#include "core/text.h"
#include "korvane_agent/services/tankopedia.h"
#include "korvane_agent/app/ui/routes.h"

#include <locale.h>
#include <wctype.h>

namespace korvane_agent::ui {

namespace fs = std::filesystem;
namespace http = core::http;

namespace {

// The public views: local path, backend path, the query keys forwarded in this order.
struct ProxyRoute {
    const char* local;
    const char* backend;
    std::vector<const char*> keys;
};

const std::vector<ProxyRoute>& proxy_table() {
    static const std::vector<ProxyRoute> table = {
        {"/api/leaderboard", "/api/wotb/leaderboard", {"period", "metric", "server", "mode", "limit", "offset", "me"}},
        {"/api/users-search", "/api/wotb/users/search", {"nick", "server", "limit"}},
        {"/api/users-summary", "/api/wotb/users/summary", {"ids", "period", "mode"}},
        {"/api/account-summary", "/api/wotb/account-summary", {"ids", "server", "period", "mode"}},
        {"/api/battle-records", "/api/wotb/battle-records",
         {"metric", "period", "server", "tier", "type", "limit", "offset"}},
        {"/api/medal-leaderboard", "/api/wotb/medal-leaderboard", {"medal", "period", "server", "limit", "offset", "me"}},
        {"/api/meta-report", "/api/wotb/meta-report",
         {"period", "server", "tier", "type", "metric", "min_samples", "limit"}},
        {"/api/map-meta", "/api/wotb/map-meta", {"period", "server", "tier", "mode", "min_samples", "histogram"}},
        {"/api/feed", "/api/wotb/feed", {"ids", "limit"}},
        {"/api/clan-leaderboard", "/api/wotb/clan-leaderboard", {"period", "metric", "limit", "offset", "clan"}},
        {"/api/clan", "/api/wotb/clan", {"tag", "clan_id", "period", "server"}},
        {"/api/profitability", "/api/wotb/tanks/profitability", {"region", "tier"}},
    };
    return table;
}

// The reference service's program name, without version: these requests are not uploads.
const char* const PROXY_USER_AGENT = "korvane-agent";
// The maker's service, unless KORVANE_TANKOPEDIA_BASE names another.
constexpr std::size_t MAX_SAVED_IMAGE_BYTES = 20000000;
constexpr std::size_t MAX_SHARED_IMAGE_BYTES = 6000000;
constexpr std::size_t MAX_DETAIL_CHARS = 200;

// The first `count` code points of UTF-8 text (ill-formed bytes repaired first).
std::string first_chars(std::string_view text, std::size_t count) {
    std::string valid = core::utf8_replace_invalid(text);
    std::size_t seen = 0;
    for (std::size_t i = 0; i < valid.size(); ++i) {
        if ((static_cast<unsigned char>(valid[i]) & 0xC0) != 0x80) {
            if (seen == count) {
                return valid.substr(0, i);
            }
            ++seen;
        }
    }
    return valid;
}

// Truth in the page's sense: present and not null, false, zero, "" or an empty container.
bool truthy(const Json* value) { return value != nullptr && core::truthy(*value); }

const Json* find(const Json& body, const char* key) {
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

// The body's value for `key` when truthy, else `fallback`.
Json value_or(const Json& body, const char* key, Json fallback) {
    const Json* value = find(body, key);
    return truthy(value) ? *value : std::move(fallback);
}

// Letters and digits of any script. Unicode classes come from the C.UTF-8 locale, so the
// process's own locale does not matter; without that locale only ASCII counts.
bool is_alnum(uint32_t code_point) {
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (code_point < 0x80 || utf8 == static_cast<locale_t>(nullptr)) {
        return code_point < 0x80 && std::isalnum(static_cast<int>(code_point)) != 0;
    }
    return iswalnum_l(static_cast<wint_t>(code_point), utf8) != 0;
}

// Decodes one code point of valid UTF-8 at `i`, advancing `i`.
uint32_t next_code_point(const std::string& text, std::size_t& i) {
    auto byte = static_cast<unsigned char>(text[i++]);
    int extra = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC0 ? 1 : 0;
    uint32_t cp = extra == 0 ? byte : byte & (0x3F >> extra);
    for (int k = 0; k < extra && i < text.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
    }
    return cp;
}

std::string clean_image_name(const std::string& requested) {
    std::string name = core::utf8_replace_invalid(requested);
    std::string kept;
    for (std::size_t i = 0; i < name.size();) {
        std::size_t start = i;
        uint32_t cp = next_code_point(name, i);
        // No separators or other punctuation: the name can neither leave the folder nor hide.
        if (cp == '-' || cp == '_' || cp == '.' || is_alnum(cp)) {
            kept.append(name, start, i - start);
        }
    }
    if (kept.empty()) {
        kept = "korvane.png";
    }
    if (kept.size() < 4 || core::to_lower_ascii(kept.substr(kept.size() - 4)) != ".png") {
        kept += ".png";
    }
    return kept;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& params) {
    std::string out;
    for (const auto& [key, value] : params) {
        if (!out.empty()) {
            out += '&';
        }
        out += core::url_quote(key, true);
        out += '=';
        out += core::url_quote(value, true);
    }
    return out;
}

std::string backend_base(const Context& ctx) {
    // The reference service's address, as the tank reference cache reads it from the environment.
    return tankopedia::Settings::from_environment(ctx.host.env).base;
}

Response hand_back(const http::Request& request) {
    http::Response answer;
    try {
        answer = http::perform(request);
    } catch (const std::exception& failure) {
        return Response::json(502, Json{{"error", "backend unavailable"}, {"detail", first_chars(failure.what(), MAX_DETAIL_CHARS)}});
    }
    if (answer.status >= 200 && answer.status <= 299) {
        return Response::bytes(200, std::move(answer.body), "application/json; charset=utf-8");
    }
    if (answer.body.empty()) {
        answer.body = core::dump(Json{{"error", "backend error"}}, core::JsonStyle::compact_ascii);
    }
    return Response::bytes(static_cast<int>(answer.status), std::move(answer.body), "application/json; charset=utf-8");
}

Response _backend_json(const Context& ctx, const std::string& backend_path,
                       const std::vector<std::pair<std::string, std::string>>& params) {
    std::string url = backend_base(ctx) + backend_path;
    if (!params.empty()) {
        url += "?" + form_encode(params);
    }
    // No Authorization: the public views need none, and the token stays with the upload service.
    http::Request request(http::Method::get, url, std::chrono::seconds(15));
    request.headers = {{"User-Agent", PROXY_USER_AGENT}};
    request.follow_redirects = true;
    return hand_back(request);
}

void _reveal(const fs::path& path, const core::Host& host) {
    std::vector<std::string> argv;
    if (core::is_macos(host.platform)) {
        argv = {"open", "-R", core::path_text(path)};
    } else if (core::is_windows(host.platform)) {
        argv = {"explorer", "/select,", core::path_text(path)};
    } else {
        argv = {"xdg-open", core::path_text(path.parent_path())};
    }
    try {
        host.start(argv);
    } catch (const std::exception&) {
        // Showing the file is a courtesy; the file is saved all the same.
    }
}

// The Base64 text of a picture after any data-URL prefix, decoded; nothing when it is not Base64.
std::optional<std::string> decode_picture(std::string& text) {
    if (std::size_t comma = text.find(','); comma != std::string::npos) {
        text = text.substr(comma + 1);
    }
    return core::base64_decode(text);
}

std::string string_or_empty(const Json& body, const char* key) {
    const Json* value = find(body, key);
    return truthy(value) ? value->get<std::string>() : std::string();  // another type: the POST catch-all answers
}

Response save_image(const Request& request, Context& ctx) {
    Json body = request.json_body();
    if (!body.is_object()) {
        throw std::invalid_argument("body is not a JSON object");
    }
    std::string data = string_or_empty(body, "data");
    std::string name = clean_image_name(value_or(body, "name", "korvane.png").get<std::string>());
    std::optional<std::string> image = decode_picture(data);
    if (!image) {
        return Response::json(400, Json{{"error", "bad image data"}});
    }
    if (image->empty() || image->size() > MAX_SAVED_IMAGE_BYTES) {
        return Response::json(400, Json{{"error", "bad image size"}});
    }
    fs::path home = ctx.host.home();
    std::error_code ec;
    fs::path folder = fs::is_directory(home / "Desktop", ec) ? home / "Desktop" : home;
    fs::path target = folder / core::path_of_text(name);
    try {
        core::write_file_atomic(target, *image);
    } catch (const std::exception& failure) {
        return Response::json(500, Json{{"error", first_chars(failure.what(), MAX_DETAIL_CHARS)}});
    }
    _reveal(target, ctx.host);
    return Response::json(200, Json{{"ok", true}, {"path", core::display_text(target)}});
}

Response share_upload(const Request& request, Context& ctx) {
    Json body = request.json_body();
    if (!body.is_object()) {
        throw std::invalid_argument("body is not a JSON object");
    }
    std::string data = string_or_empty(body, "data");
    if (data.empty()) {
        data = string_or_empty(body, "image_base64");
    }
    std::optional<std::string> image = decode_picture(data);
    if (!image) {
        return Response::json(400, Json{{"error", "bad image data"}});
    }
    if (image->size() > MAX_SHARED_IMAGE_BYTES) {
        return Response::json(413, Json{{"error", "image too large"}});
    }
    if (image->empty()) {
        // Nothing to share; the backend is not bothered with it. Same words as the save route.
        return Response::json(400, Json{{"error", "bad image size"}});
    }
    Json payload = Json::object();
    payload["kind"] = value_or(body, "kind", "battle");
    payload["title"] = first_chars(value_or(body, "title", "").get<std::string>(), 200);
    payload["subtitle"] = value_or(body, "subtitle", nullptr);
    const Json* arena = find(body, "arena_unique_id");
    payload["arena_unique_id"] = arena != nullptr ? *arena : Json(nullptr);
    payload["lang"] = value_or(body, "lang", "en");
    payload["image_base64"] = "data:image/png;base64," + data;

    http::Request upload(http::Method::post, backend_base(ctx) + "/api/share", std::chrono::seconds(20));
    upload.headers = {{"Content-Type", "application/json"}, {"User-Agent", PROXY_USER_AGENT}};
    // The token is never logged and never leaves with this request for another host: libcurl
    // drops a custom Authorization header on a redirect that changes host, port or scheme.
    if (std::string token = ctx.cfg.get().api_token; !token.empty()) {
        upload.headers.emplace_back("Authorization", "Bearer " + token);
    }
    upload.body = core::dump(payload, core::JsonStyle::compact_ascii);
    upload.follow_redirects = true;
    return hand_back(upload);
}

}  // namespace

void add_proxy_routes(RouteTable& table) {
    for (const ProxyRoute& route : proxy_table()) {
        table.get[route.local] = [&route](const Request& request, Context& ctx) {
            std::vector<std::pair<std::string, std::string>> params;
            for (const char* key : route.keys) {
                if (auto value = request.query(key)) {
                    params.emplace_back(key, *value);
                }
            }
            return _backend_json(ctx, route.backend, params);
        };
    }
    table.get["/api/match"] = [](const Request& request, Context& ctx) {
        auto id = request.query("id");
        if (!id) {
            return Response::json(400, Json{{"error", "id required"}});
        }
        return _backend_json(ctx, "/api/wotb/battle/" + core::url_quote(*id, false), {});
    };
    table.post["/api/save-image"] = save_image;
    table.post["/api/share-upload"] = share_upload;
}

}  // namespace korvane_agent::ui
