// Reference data, pictures and outside links: "/api/tanks", "/api/stripes", "/api/achievements",
// "/api/wn8", "/api/tank-image", "/api/map", "/api/rank-icon", "/api/medal-icon",
// "/api/nation-bg", "/api/open" and "/api/open-privacy".

#include "korvane_agent/app/ui/routes_assets.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/fs.h"
#include "core/platform.h"
#include "core/text.h"
#include "korvane_agent/formats/replay_2d/packets.h"
#include "korvane_agent/services/resources.h"
#include "korvane_agent/services/tankopedia.h"
#include "korvane_agent/app/ui/routes.h"
#include "korvane_agent/services/version.h"

namespace korvane_agent::ui {

namespace fs = std::filesystem;

namespace {

constexpr const char* JPEG = "image/jpeg";
constexpr const char* PNG = "image/png";

// Every miss answers 404 with an empty body but keeps the content type of the kind of picture
// asked for, so a route sends the same type whether or not the file is found.
Response no_picture(const char* content_type) { return Response::bytes(404, "", content_type); }

// The bytes of `file` when it is a regular file that reads; 404 with an empty body otherwise.
Response picture(const fs::path& file, const char* content_type) {
    // The error_code overload of is_regular_file does not throw: a missing path, a folder or one
    // that cannot be examined all come out false and so 404. A read that fails after this check,
    // such as a file removed in between, is caught below and also gives 404.
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        return no_picture(content_type);
    }
    try {
        return Response::bytes(200, core::read_file(file), content_type);
    } catch (const std::exception&) {
        return no_picture(content_type);
    }
}

// ---- Unicode letters and digits for map slugs ----

// One code point out of UTF-8; ill-formed bytes come out as U+FFFD, which is no letter.
uint32_t next_code_point(std::string_view text, std::size_t& at) {
    auto byte = static_cast<unsigned char>(text[at]);
    // The length comes from the UTF-8 lead byte: below 0x80 one byte, top bits 110 two, 1110
    // three, 11110 four; a continuation byte or any other lead gives 0. Example: "é" starts with
    // 0xC3, and 0xC3 >> 5 is 0x6, so the length is 2.
    int length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
    // A bad lead, or one with too few bytes left, moves on by a single byte, so scanning picks up
    // again at the next byte and each bad byte becomes one U+FFFD that map_slug drops.
    if (length == 0 || at + length > text.size()) {
        ++at;
        return 0xFFFD;
    }
    std::string_view piece = text.substr(at, length);
    if (!core::is_valid_utf8(piece)) {
        ++at;
        return 0xFFFD;
    }
    at += length;
    if (length == 1) {
        return byte;
    }
    // The mask keeps the lead's payload bits: 0xFF >> 3 = 0x1F for two bytes, 0x0F for three, 0x07
    // for four. Each continuation then adds its low six bits. For 0xC3 0xA9: (0x03 << 6) | 0x29 =
    // 0xE9.
    uint32_t value = byte & (0xFF >> (length + 1));
    for (int i = 1; i < length; ++i) {
        value = (value << 6) | (static_cast<unsigned char>(piece[i]) & 0x3F);
    }
    return value;
}

// ---- query values ----

// Python-like int() of a query value for the rank: an optional sign and ASCII digits; anything
// else (and anything too long to be a rank) is 0.
int parse_rank(const std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // At most nine digits, so std::stoi cannot overflow an int (999999999 at most). "+5" gives 5,
    // "-07" gives -7, and "5a", "" or "1234567890" give 0. rank_icon refuses every one of 0, -7
    // and 1234567890.
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    int value = std::stoi(std::string(digits));
    return negative ? -value : value;
}

bool is_medal_id(const std::string& id) {
    // Only ASCII letters and digits reach the file name, so no dot, slash or drive separator can
    // take the path out of the medal folder.
    return !id.empty() && id.size() <= MAX_MEDAL_ID_BYTES && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

// ---- handlers ----

Response tanks(const Request&, Context& context) {
    // Dereferences Context::tanks without a check, as routes.h requires it to be set for these
    // routes. JSON object keys are strings, so each numeric tank id becomes text here.
    context.tanks->maybe_refresh();
    tankopedia::TankMapPtr map = context.tanks->get_map();
    Json listed = Json::object();
    for (const auto& [id, record] : *map) {
        listed[std::to_string(id)] = record;
    }
    return Response::json(200, Json{{"tanks", std::move(listed)}});
}

Response stripes(const Request& request, Context& context) {
    // An empty "lang" or "region" counts as absent (Request::query) and also falls back to "ru" or
    // "WG".
    return Response::json(200, Json{{"stripes", context.tanks->stripes(request.query_or("lang", "ru"))}});
}

Response achievements(const Request& request, Context& context) {
    std::string region = request.query_or("region", "WG");
    Json catalogue = context.tanks->achievements(request.query_or("lang", "ru"), region);
    return Response::json(200, Json{{"region", region}, {"achievements", std::move(catalogue)}});
}

Response wn8(const Request& request, Context& context) {
    std::string region = request.query_or("region", "WG");
    Json expected = Json::object();
    for (const auto& [id, entry] : context.tanks->wn8_expected(region)) {
        expected[std::to_string(id)] = entry;
    }
    return Response::json(200, Json{{"region", region}, {"expected", std::move(expected)}});
}

Response tank_image(const Request& request, Context& context) {
    // A missing id is read as "0". When parse_tank_id gives nothing, the answer is a 404 PNG
    // before the tank reference is asked.
    auto id = tankopedia::parse_tank_id(request.query_or("id", "0"));
    if (!id) {
        return no_picture(PNG);
    }
    // The kind only ever picks one of two fixed file names; it never reaches the disk as given.
    std::optional<std::string> bytes = context.tanks->image(*id, request.query_or("kind", "preview"));
    if (!bytes) {
        return no_picture(PNG);
    }
    return Response::bytes(200, std::move(*bytes), PNG);
}

Response map_picture(const Request& request, Context& context) {
    std::optional<fs::path> file =
        _map_file(request.query_or("name", ""), context.resource_dir("maps"), context.resource_dir("map_images"));
    return file ? picture(*file, JPEG) : no_picture(JPEG);
}

Response rank_icon(const Request& request, Context& context) {
    int rank = parse_rank(request.query_or("rank", ""));
    // Anything outside 1..50 answers 404, including the 0 of an unparsable value. Ranks below 10
    // get a leading zero: 7 gives "rank_07.png" and 12 gives "rank_12.png".
    if (rank < 1 || rank > 50) {
        return no_picture(PNG);
    }
    std::string name = std::string("rank_") + (rank < 10 ? "0" : "") + std::to_string(rank) + ".png";
    return picture(context.resource_dir("rank_icons") / name, PNG);
}

Response medal_icon(const Request& request, Context& context) {
    std::string id = request.query_or("id", "");
    if (!is_medal_id(id)) {
        return no_picture(PNG);
    }
    return picture(context.resource_dir("medal_icons") / (id + ".png"), PNG);
}

Response nation_bg(const Request& request, Context& context) {
    // Lowering first lets "USSR" match "ussr". The lowered word is also the file stem, so the file
    // is "ussr.jpg".
    std::string nation = core::to_lower_ascii(request.query_or("nation", ""));
    if (std::find(_NATION_IDS.begin(), _NATION_IDS.end(), nation) == _NATION_IDS.end()) {
        return no_picture(JPEG);
    }
    return picture(context.resource_dir("nation_bg") / (nation + ".jpg"), JPEG);
}

Response open_url(const Request& request, Context& context) {
    std::string url = request.query_or("url", "");
    // The allowed hosts are worked out afresh on each request from the context's list. A refused
    // link is the only case that answers 400.
    if (!_url_allowed(url, _effective_hosts(context.open_hosts, running_in_msix(context.host)))) {
        return Response::json(400, Json{{"error", "url not allowed"}});
    }
    try {
        // The opener and the url go as two separate arguments. A failure to start is swallowed, so
        // the answer below is 200 either way.
        context.host.start({context.host.opener(), url});
    } catch (const std::exception&) {
        // Like a browser that did not come up: the page has nothing better to show than success.
    }
    return Response::json(200, Json{{"ok", true}});
}

Response open_privacy(const Request&, Context& context) {
    // On other platforms the answer is 200 with ok false rather than an error status.
    if (!core::is_macos(context.host.platform)) {
        return Response::json(200, Json{{"ok", false}, {"error", "n/a"}});
    }
    try {
        // The command is bounded by DESKTOP_COMMAND_LIMIT. Its failure message goes back to the
        // page with status 500.
        context.host.run({"open", PRIVACY_PANE}, DESKTOP_COMMAND_LIMIT);
    } catch (const std::exception& failure) {
        return Response::json(500, Json{{"ok", false}, {"error", failure.what()}});
    }
    return Response::json(200, Json{{"ok", true}});
}

}  // namespace

std::string map_slug(std::string_view name) {
    std::string slug;
    std::size_t at = 0;
    while (at < name.size()) {
        // Each code point is lowered first, then only a plain blank becomes "_". Tabs, punctuation
        // and U+FFFD are dropped, so "Mines-2" gives "mines2".
        uint32_t c = core::to_lower_code_point(next_code_point(name, at));
        if (c == ' ') {
            slug.push_back('_');
        } else if (c == '_' || core::is_letter_or_digit(c)) {
            core::append_utf8(slug, c);
        }
    }
    return slug;
}

std::optional<fs::path> _map_file(std::string_view name, const fs::path& maps, const fs::path& map_images) {
    // The byte limit is checked before any slugging, which bounds the work done for a request.
    if (name.size() > MAX_MAP_NAME_BYTES) {
        return std::nullopt;
    }
    std::string slug = map_slug(name);
    // A name with no letters or digits, such as "!!!", slugs to "" and finds nothing.
    if (slug.empty()) {
        return std::nullopt;
    }
    std::vector<fs::path> candidates;
    // The first regular file in this order wins: "oasis_palms.jpg" beats "oasis_palms_v3.jpg".
    // map_images is tried only after all five names in maps.
    for (const char* suffix : {".jpg", "_v3.jpg", "_v2.jpg", "_v1.jpg", "_winter.jpg"}) {
        candidates.push_back(maps / (slug + suffix));
    }
    candidates.push_back(map_images / ("map_" + slug + ".jpg"));
    candidates.push_back(map_images / (slug + ".jpg"));
    for (const fs::path& candidate : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) {
            return candidate;
        }
    }
    return std::nullopt;
}

const std::vector<std::string> DEFAULT_OPEN_HOSTS = {
    "play.google.com",      // Android application store
    "apps.apple.com",       // Apple application store
    "legal.wargaming.net",  // Wargaming's legal documents
    "legal.lesta.ru",       // Lesta's legal documents
    "github.com",           // source code
    "korvane.app",          // the maker's site
    "t.me",                 // the messenger's links
    "stats.korvane.app",    // the maker's statistics site
};

const std::vector<std::string> STORE_BUILD_REMOVED_HOSTS = {"play.google.com", "apps.apple.com", "github.com"};

std::vector<std::string> _effective_hosts(const std::vector<std::string>& hosts, bool in_msix) {
    if (!in_msix) {
        return hosts;
    }
    // Filtering keeps the order of `hosts` and compares whole strings exactly.
    std::vector<std::string> kept;
    for (const std::string& host : hosts) {
        if (std::find(STORE_BUILD_REMOVED_HOSTS.begin(), STORE_BUILD_REMOVED_HOSTS.end(), host) ==
            STORE_BUILD_REMOVED_HOSTS.end()) {
            kept.push_back(host);
        }
    }
    return kept;
}

bool _url_allowed(std::string_view url, const std::vector<std::string>& hosts) {
    for (char c : url) {
        auto byte = static_cast<unsigned char>(c);
        // This runs before the scheme is known, so it applies to "mailto" links too.
        if (byte < 0x20 || byte == 0x7F) {
            return false;
        }
    }
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return false;
    }
    std::string scheme = core::to_lower_ascii(url.substr(0, colon));
    if (scheme == "mailto") {
        return true;
    }
    if (scheme != "https") {
        return false;
    }
    // Browsers read a backslash as "/" and map some non-ASCII characters to ASCII before they
    // find the host; the page's own links are plain ASCII, so such links are refused rather than
    // read differently here than there.
    for (char c : url) {
        auto byte = static_cast<unsigned char>(c);
        if (byte == ' ' || byte >= 0x80 || c == '\\') {
            return false;
        }
    }
    std::string_view rest = url.substr(colon + 1);
    // "https:github.com" has no "//" and is refused.
    if (rest.substr(0, 2) != "//") {
        return false;
    }
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    // A bracketed literal keeps its brackets up to "]", so it never equals a name in the list.
    // Otherwise the port is cut at the first ":": "github.com:443" gives "github.com".
    if (!host.empty() && host.front() == '[') {
        host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
    } else if (std::size_t port = host.find(':'); port != std::string_view::npos) {
        host = host.substr(0, port);
    }
    std::string lowered = core::to_lower_ascii(host);
    if (lowered.empty()) {
        return false;
    }
    for (const std::string& allowed : hosts) {
        if (core::to_lower_ascii(allowed) == lowered) {
            return true;
        }
    }
    return false;
}

fs::path shipped_resource_dir(const std::string& name) { return resources::res_dir(name); }

void add_asset_routes(RouteTable& table) {
    // Every route here is a GET. Assigning through operator[] replaces any handler another module
    // set earlier for the same path.
    table.get["/api/tanks"] = tanks;
    table.get["/api/stripes"] = stripes;
    table.get["/api/achievements"] = achievements;
    table.get["/api/wn8"] = wn8;
    table.get["/api/tank-image"] = tank_image;
    table.get["/api/map"] = map_picture;
    table.get["/api/rank-icon"] = rank_icon;
    table.get["/api/medal-icon"] = medal_icon;
    table.get["/api/nation-bg"] = nation_bg;
    table.get["/api/open"] = open_url;
    table.get["/api/open-privacy"] = open_privacy;
}

}  // namespace korvane_agent::ui
