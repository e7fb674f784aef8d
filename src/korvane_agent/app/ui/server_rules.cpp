// The frame's rules, without the HTTP library: how a request's path and query are read, and which
// requests are refused before any route sees them.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"
#include "korvane_agent/app/ui/server.h"

namespace korvane_agent::ui {

namespace {

// Value of one hexadecimal digit in either case, or -1, so a caller can test both digits of an
// escape before decoding any.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in a single pass, so an escaped plus stays a plus: "a%2Bb+c" becomes "a+b c". A "%"
// without two hex digits after it, as in "%zz" or a trailing "%4", is copied as it stands.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    // Escapes yield raw bytes, and the replacement runs over the whole result, so a character
    // split across escapes such as "%D0%B0" is judged as one sequence.
    return core::utf8_replace_invalid(out);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return core::to_lower_ascii(a) == core::to_lower_ascii(b);
}

// The port of a Host header's "host:port" tail; nothing when it is not a decimal port.
std::optional<int> parse_port(std::string_view text) {
    // More than five characters are refused before any arithmetic, so the sum cannot overflow;
    // five digits up to 99999 are accepted and simply fail the comparison with the real port.
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        port = port * 10 + (c - '0');
    }
    return port;
}

// Splits the lowercased header into name and port. A bracketed name keeps its brackets; junk after
// "]" leaves the port unset and refuses it. A header without a port means 80, so "localhost" alone
// matches only a server on port 80. "LOCALHOST:8421" on port 8421 passes.
bool own_host(const std::string& header, int port) {
    std::string host = core::to_lower_ascii(header);
    std::string name;
    std::optional<int> given;
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        if (close == std::string::npos) {
            return false;
        }
        name = host.substr(0, close + 1);
        std::string rest = host.substr(close + 1);
        if (rest.empty()) {
            given = 80;
        } else if (rest[0] == ':') {
            given = parse_port(std::string_view(rest).substr(1));
        }
    } else {
        size_t colon = host.rfind(':');
        name = host.substr(0, colon);
        given =
            colon == std::string::npos ? std::optional<int>(80) : parse_port(std::string_view(host).substr(colon + 1));
    }
    return given && *given == port && (name == "127.0.0.1" || name == "localhost" || name == "[::1]");
}

bool own_origin(const std::string& origin, int port) {
    std::string suffix = ":" + std::to_string(port);
    for (const char* name : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
        if (equals_ignoring_case(origin, name + suffix)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Only a GET drops its query, so any other method keeps "?..." in the path it is matched with. A
// GET of "/api/state/?x=1" becomes "/api/state", and "///" becomes "/".
std::string route_path(const std::string& method, const std::string& target) {
    std::string path = method == "GET" ? target.substr(0, target.find('?')) : target;
    while (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    return path.empty() ? "/" : path;
}

// Parts are split on "&" and empty ones skipped, so "a=1&&b=2" gives two pairs. Only the first "="
// splits, so "k=a=b" gives value "a=b". Repeated keys are kept in their order.
std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& target) {
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t question = target.find('?');
    if (question == std::string::npos) {
        return pairs;
    }
    std::string_view query = std::string_view(target).substr(question + 1);
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (part.empty()) {
            continue;
        }
        size_t equals = part.find('=');
        std::string key = form_decode(part.substr(0, equals));
        std::string value = equals == std::string_view::npos ? std::string() : form_decode(part.substr(equals + 1));
        if (!value.empty()) {  // an empty value counts as absent: "?id=&id=7" reads id 7
            pairs.emplace_back(std::move(key), std::move(value));
        }
    }
    return pairs;
}

// The Host check comes first and applies to every request, the page included; only after it does
// GET "/" return early, so another site may link to the page but the origin and marker checks
// cover every other request.
std::optional<std::string> request_refusal(const std::string& method, const std::string& path,
                                           const RequestHeaders& headers, int port) {
    if (!headers.host || !own_host(*headers.host, port)) {
        return "forbidden host";
    }
    bool page = method == "GET" && path == "/";
    if (page) {
        return std::nullopt;
    }
    if (headers.origin && !own_origin(*headers.origin, port)) {
        return "forbidden origin";
    }
    // Only "cross-site" and "same-site" are refused; "same-origin", "none" or any other value
    // passes to the next check.
    if (headers.sec_fetch_site) {
        std::string site = core::to_lower_ascii(*headers.sec_fetch_site);
        if (site == "cross-site" || site == "same-site") {
            return "forbidden origin";
        }
    }
    bool page_only = std::find(PAGE_ONLY_PATHS.begin(), PAGE_ONLY_PATHS.end(), path) != PAGE_ONLY_PATHS.end();
    // An absent marker compares unequal to the value, so a page-only path without the header is
    // refused, as is any value other than "1".
    if (page_only && headers.page_marker != PAGE_MARKER_VALUE) {
        return "missing page marker";
    }
    return std::nullopt;
}

}  // namespace korvane_agent::ui
