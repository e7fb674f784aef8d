// The pass-through, save and share routes, called from the route table in-process against a
// backend double on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "korvane_agent/state/store.h"
#include "korvane_agent/app/ui/routes.h"
#include "support/backend_double.h"
#include "support/eventually.h"
#include "support/forge.h"
#include "support/stand_ins.h"

namespace fs = std::filesystem;
namespace agent = korvane_agent::agent;
namespace state = korvane_agent::state;
namespace ui = korvane_agent::ui;
using namespace std::chrono_literals;
using core::Json;
using test_support::Answer;
using test_support::BackendDouble;
using test_support::EnvOverride;
using test_support::eventually;
using test_support::RefusingPort;
using test_support::TempDir;
using test_support::ToolStandIns;
using test_support::trusted_authority;

namespace {

// The content type every proxied answer carries. The status table checks it even when the backend
// labels its own body text/html.
const std::string JSON_TYPE = "application/json; charset=utf-8";

// Builds a GET the way handlers receive it: the target carries no query string, and the query
// comes only as ordered pairs. That way duplicate keys and the page's order reach the route
// unchanged.
ui::Request get(const std::string& path, std::vector<std::pair<std::string, std::string>> query = {}) {
    ui::Request request;
    request.method = "GET";
    request.path = path;
    request.target = path;
    request.query_pairs = std::move(query);
    return request;
}

// Builds a POST whose body is the JSON text in spaced style. The share tests show the forwarded
// payload written compactly, so this spacing is not passed on.
ui::Request post(const std::string& path, const Json& body) {
    ui::Request request;
    request.method = "POST";
    request.path = path;
    request.target = path;
    request.body = core::dump(body, core::JsonStyle::spaced);
    return request;
}

// Fixture holding a route table with only the proxy routes, a store in a temporary folder, and a
// config whose upload URL lies under .invalid and which carries an API token. The public views are
// pointed at a loopback backend double through the host's environment. Members are built in
// declaration order, so dir precedes store and cfg and store precede ctx.
class ProxyRoutes : public testing::Test {
protected:
    ProxyRoutes() {
        ui::add_proxy_routes(table);
        // The constructor body runs only after every member, backend included, is built, so its
        // URL is ready here even though backend is declared after ctx.
        point_at(backend.url("/"));  // a trailing "/" is dropped
    }

    // Where the reference service is, as the host's environment says.
    void point_at(const std::string& base) { ctx.host.env = ctx.host.env.with("KORVANE_TANKOPEDIA_BASE", base); }

    // Uses at(), so a path the table lacks throws instead of calling an empty handler. This also
    // proves each local path in the view list is registered.
    ui::Response call_get(const std::string& path, std::vector<std::pair<std::string, std::string>> query = {}) {
        return table.get.at(path)(get(path, std::move(query)), ctx);
    }
    // Same lookup for POST handlers. Exceptions from a handler reach the test, which the
    // wrong-shape body test relies on.
    ui::Response call_post(const std::string& path, const Json& body) { return table.post.at(path)(post(path, body), ctx); }

    TempDir dir;
    state::Store store{dir / "agent.db"};
    // An immediately invoked lambda fills the shared config. Its token is the value the tests look
    // for in public views, in redirected uploads and in log lines.
    agent::SharedConfig cfg{[] {
        agent::Config config;
        config.backend_url = "https://uploads.invalid/api/wotb/battles";
        config.api_token = "tok-SECRET-42";
        return config;
    }()};
    ui::Context ctx{cfg, store, core::Host::with("linux")};
    ui::RouteTable table;
    BackendDouble backend;
};

}  // namespace

// Each local view forwards to its backend path with only its own keys, in the order listed here,
// whatever order the page used.
TEST_F(ProxyRoutes, EachViewForwardsExactlyItsKeysInItsOrder) {
    struct View {
        const char* local;
        const char* backend;
        std::vector<std::string> keys;
    };
    const std::vector<View> views = {
        {"/api/leaderboard", "/api/wotb/leaderboard", {"period", "metric", "server", "mode", "limit", "offset", "me"}},
        {"/api/users-search", "/api/wotb/users/search", {"nick", "server", "limit"}},
        {"/api/users-summary", "/api/wotb/users/summary", {"ids", "period", "mode"}},
        {"/api/account-summary", "/api/wotb/account-summary", {"ids", "server", "period", "mode"}},
        {"/api/battle-records", "/api/wotb/battle-records", {"metric", "period", "server", "tier", "type", "limit", "offset"}},
        {"/api/medal-leaderboard", "/api/wotb/medal-leaderboard", {"medal", "period", "server", "limit", "offset", "me"}},
        {"/api/meta-report", "/api/wotb/meta-report", {"period", "server", "tier", "type", "metric", "min_samples", "limit"}},
        {"/api/map-meta", "/api/wotb/map-meta", {"period", "server", "tier", "mode", "min_samples", "histogram"}},
        {"/api/feed", "/api/wotb/feed", {"ids", "limit"}},
        {"/api/clan-leaderboard", "/api/wotb/clan-leaderboard", {"period", "metric", "limit", "offset", "clan"}},
        {"/api/clan", "/api/wotb/clan", {"tag", "clan_id", "period", "server"}},
        {"/api/profitability", "/api/wotb/tanks/profitability", {"region", "tier"}},
    };
    // For the leaderboard's seven keys the query holds 2 stray pairs, 7 reversed pairs and 7
    // "later" duplicates, 16 in all. The expected target still lists the seven in declared order
    // with their first values, as in "?period=v_period&metric=v_metric".
    for (const View& view : views) {
        // The page's keys in reverse order, each twice (the first value counts), plus keys of no view.
        std::vector<std::pair<std::string, std::string>> query = {{"foo", "1"}, {"token", "x"}};
        for (auto it = view.keys.rbegin(); it != view.keys.rend(); ++it) query.emplace_back(*it, "v_" + *it);
        for (const auto& key : view.keys) query.emplace_back(key, "later");
        std::string expected = view.backend;
        for (std::size_t i = 0; i < view.keys.size(); ++i) {
            expected += (i == 0 ? "?" : "&") + view.keys[i] + "=v_" + view.keys[i];
        }
        ui::Response response = call_get(view.local, query);
        EXPECT_EQ(response.status, 200) << view.local;
        EXPECT_EQ(response.body, "GET " + expected);
        // Without any key the backend path goes bare.
        EXPECT_EQ(call_get(view.local).body, std::string("GET ") + view.backend);
    }
    // Twelve views, each called once with keys and once bare, make 24 requests. With nothing
    // scripted the double answers "METHOD target", which is what the body checks read.
    EXPECT_EQ(backend.requests().size(), 24u);
}

TEST_F(ProxyRoutes, EmptyValuesAreAbsentAndValuesAreFormEncoded) {
    // The empty metric is dropped just like the unknown foo, so only period survives.
    EXPECT_EQ(call_get("/api/leaderboard", {{"period", "week"}, {"foo", "1"}, {"metric", ""}}).body,
              "GET /api/wotb/leaderboard?period=week");
    // Values are form encoded: UTF-8 bytes become percent escapes and a space becomes "+". The
    // characters "/", "&", "=" and "+" are escaped, so the "+" in "c+d" becomes %2B, while "~",
    // "_", "." and "-" pass unchanged.
    EXPECT_EQ(call_get("/api/users-search", {{"nick", "Танк ист/a&b=c+d~_.-"}}).body,
              "GET /api/wotb/users/search?nick=%D0%A2%D0%B0%D0%BD%D0%BA+%D0%B8%D1%81%D1%82%2Fa%26b%3Dc%2Bd~_.-");
    // Covers both calls above. Each carries the agent's User-Agent and none carries the configured
    // token.
    for (const auto& request : backend.requests()) {
        EXPECT_EQ(request.header("User-Agent"), "korvane-agent");
        EXPECT_FALSE(request.header("Authorization").has_value()) << "the token went to a public view";
    }
}

TEST_F(ProxyRoutes, MatchNeedsAnIdAndSendsItAsOneEscapedSegment) {
    // An empty id counts as missing: the answer is 400 with a spaced JSON error, and no request is
    // made.
    ui::Response missing = call_get("/api/match", {{"id", ""}});
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, R"({"error": "id required"})");
    EXPECT_TRUE(backend.requests().empty());
    // The id goes into the path, escaped for a path rather than a form. "/" becomes %2F so the id
    // stays one segment, extra query keys are dropped, and in the next case a space becomes %20
    // rather than "+", with "?" and "#" escaped.
    EXPECT_EQ(call_get("/api/match", {{"id", "a/b"}, {"x", "1"}}).body, "GET /api/wotb/battle/a%2Fb");
    EXPECT_EQ(call_get("/api/match", {{"id", "Бой 1?#"}}).body, "GET /api/wotb/battle/%D0%91%D0%BE%D0%B9%201%3F%23");
}

// The body comes back unchanged, but the status does not: a 2xx such as 201 is answered as 200. In
// every case here the content type is the JSON one.
TEST_F(ProxyRoutes, TheBackendsAnswerIsHandedBackWithItsStatus) {
    struct Case {
        Answer answer;
        int status;
        std::string body;
    };
    // An error status with an empty body gets a fixed compact error JSON. An error with a body
    // keeps both its body and its status. A chunked answer is reassembled.
    const std::vector<Case> cases = {
        {Answer(200, "not even json").with_header("Content-Type", "text/html"), 200, "not even json"},
        {Answer(201, R"({"a":1})"), 200, R"({"a":1})"},
        {Answer(200, "chunked body").in_chunks(), 200, "chunked body"},
        {Answer(404, ""), 404, R"({"error":"backend error"})"},
        {Answer(400, R"({"detail": "bad period"})"), 400, R"({"detail": "bad period"})"},
        {Answer(503, "down"), 503, "down"},
        {Answer(302, "").with_header("Location", "/moved"), 200, "GET /moved"},  // redirects are followed
    };
    // script() queues answers for the coming requests in order. In the redirect case only the 302
    // is queued, so the followed request gets the default echo "GET /moved".
    for (const Case& c : cases) {
        backend.script({c.answer});
        ui::Response response = call_get("/api/feed", {{"ids", "1,2"}});
        EXPECT_EQ(response.status, c.status) << c.body;
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.content_type, JSON_TYPE);
    }
}

TEST_F(ProxyRoutes, NoAnswerIs502WithTheReasonCutTo200Characters) {
    RefusingPort refusing;
    {
        // The route turns a refused connection into 502 and takes its detail from the transport's
        // message.
        point_at(refusing.url(""));
        ui::Response response = call_get("/api/clan", {{"tag", "X"}});
        EXPECT_EQ(response.status, 502);
        Json body = Json::parse(response.body);
        EXPECT_EQ(body["error"], "backend unavailable");
        EXPECT_FALSE(body["detail"].get<std::string>().empty());
    }
    // A host name long enough that the transport's message runs past 200 characters.
    std::string host;
    // Six labels of 50 letters, each followed by a dot, make 306 characters before "localhost".
    for (int i = 0; i < 6; ++i) host += std::string(50, static_cast<char>('a' + i)) + ".";
    point_at("http://" + host + "localhost:1");
    ui::Response response = call_get("/api/clan", {{"tag", "X"}});
    EXPECT_EQ(response.status, 502);
    std::string detail = Json::parse(response.body)["detail"];
    // size() counts bytes. With an all-ASCII host, bytes and characters agree, so this checks a
    // cut to exactly 200.
    EXPECT_EQ(detail.size(), 200u) << detail;
}

TEST_F(ProxyRoutes, ViewsOverTlsAreVerifiedAgainstTheTrustedAuthority) {
    // A double whose certificate comes from the test authority is reached normally, and only the
    // given tier is forwarded.
    BackendDouble secure(trusted_authority());
    point_at(secure.url(""));
    EXPECT_EQ(call_get("/api/profitability", {{"tier", "10"}}).body, "GET /api/wotb/tanks/profitability?tier=10");
    test_support::TestAuthority stranger("stranger");
    // A certificate from an unrelated authority fails the handshake, so the route answers 502 and
    // the double records no request.
    BackendDouble untrusted(stranger);
    point_at(untrusted.url(""));
    EXPECT_EQ(call_get("/api/profitability").status, 502);
    EXPECT_TRUE(untrusted.requests().empty());
}

class SaveImage : public ProxyRoutes {
protected:
    TempDir home;
    ToolStandIns tools;
    // An 8-byte PNG signature followed by 100 filler bytes. The tests compare saved files against
    // it byte for byte.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\x07');

    SaveImage() {
        ctx.host.env = ctx.host.env.with("HOME", home.path().string());
        for (const char* tool : {"open", "explorer", "xdg-open"}) tools.define(tool, "exit 0");
    }
    // Checks the status first, then parses the body. A body that isn't JSON throws here.
    Json save(const Json& body, int expected_status = 200) {
        ui::Response response = call_post("/api/save-image", body);
        EXPECT_EQ(response.status, expected_status) << response.body;
        return Json::parse(response.body);
    }
};

TEST_F(SaveImage, NamesAreCleanedAndTheImageLandsOnTheDesktop) {
    fs::create_directories(home / "Desktop");
    struct Case {
        Json name;
        std::string saved;
    };
    // Slashes, backslashes, spaces and the characters ":*?" are removed; letters (Cyrillic too),
    // digits, dots, underscores and hyphens stay. An empty result falls back to korvane.png.
    // ".png" is appended unless the name already ends in it in any letter case, so "bo_y-1.jpg"
    // becomes "bo_y-1.jpg.png".
    const std::vector<Case> cases = {
        {"../x", "..x.png"},          {nullptr, "korvane.png"},       {"", "korvane.png"},
        {"Shot.PNG", "Shot.PNG"},     {"Снимок экрана 1", "Снимокэкрана1.png"}, {"/\\:*?", "korvane.png"},
        {"a b/c.png", "abc.png"},     {"bo_y-1.jpg", "bo_y-1.jpg.png"},
    };
    for (const Case& c : cases) {
        // Sent with the data URL prefix, which is stripped before decoding. The next test sends
        // bare base64, so both forms are accepted.
        Json body = {{"data", "data:image/png;base64," + core::base64_encode(png)}};
        if (!c.name.is_null()) body["name"] = c.name;
        Json answer = save(body);
        fs::path expected = home / "Desktop" / c.saved;
        EXPECT_EQ(answer, (Json{{"ok", true}, {"path", expected.string()}})) << c.name;
        EXPECT_EQ(test_support::read_text(expected), png);
    }
    // Only Desktop exists afterwards, so "../x" never climbed out of it.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 1);  // only Desktop
}

TEST_F(SaveImage, WithoutADesktopTheHomeFolderTakesItAndAnOldFileIsReplaced) {
    // With no Desktop folder the file goes to home itself. The old file of the same name is
    // overwritten, not renamed.
    test_support::write_text(home / "pic.png", "old");
    Json answer = save({{"data", core::base64_encode(png)}, {"name", "pic"}});
    EXPECT_EQ(answer["path"], (home / "pic.png").string());
    EXPECT_EQ(test_support::read_text(home / "pic.png"), png);
}

TEST_F(SaveImage, BadDataAndBadSizesAreRefusedAndNothingIsWritten) {
    struct Case {
        std::string data;
        std::string error;
    };
    // Errors split by stage. Text that isn't clean base64 is "bad image data". Anything that
    // decodes to zero bytes, or to just over twenty million bytes, is "bad image size".
    const std::vector<Case> cases = {
        {"iVBORw0KGgo", "bad image data"},         // a group short of its padding
        {"aGVsbG8=\xC3\xA9", "bad image data"},    // non-ASCII text
        {"", "bad image size"},
        {"data:image/png;base64,", "bad image size"},
        {"!!!", "bad image size"},                 // nothing of the alphabet: decodes to no bytes
        {core::base64_encode(std::string(20000001, 'x')), "bad image size"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(save({{"data", c.data}, {"name", "n"}}, 400), (Json{{"error", c.error}})) << c.data.substr(0, 30);
    }
    // None of the refused saves left anything behind, not even a Desktop folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator()), 0);
    // Characters outside the alphabet are skipped; the padding ends the data.
    save({{"data", "aGVs\nbG8=ignored"}, {"name", "h"}});
    EXPECT_EQ(test_support::read_text(home / "h.png"), "hello");
}

TEST_F(SaveImage, AWriteFailureIs500AndABodyOfTheWrongShapeFails) {
    // Writing onto a directory fails, and the route reports the failure text with status 500.
    fs::create_directories(home / "Desktop" / "taken.png");  // a folder where the file should go
    Json answer = save({{"data", core::base64_encode(png)}, {"name", "taken.png"}}, 500);
    EXPECT_FALSE(answer["error"].get<std::string>().empty());
    // The 800-byte bound leaves room for a message of 200 characters of up to four UTF-8 bytes
    // each.
    EXPECT_LE(answer["error"].get<std::string>().size(), 200u * 4);
    // A body that isn't an object, or whose data isn't a string, yields no 400. The handler
    // throws, and only some std::exception is required.
    EXPECT_THROW(call_post("/api/save-image", Json::array({1, 2})), std::exception);
    EXPECT_THROW(call_post("/api/save-image", {{"data", 5}}), std::exception);
}

TEST_F(SaveImage, TheSavedFileIsRevealedThePlatformsWay) {
    struct Case {
        const char* platform;
        std::string tool;
        std::vector<std::string> args;  // with "$FILE" / "$DIR" for the saved file and its folder
    };
    const std::vector<Case> cases = {
        {"darwin", "open", {"-R", "$FILE"}},
        {"win32", "explorer", {"/select,", "$FILE"}},
        {"linux", "xdg-open", {"$DIR"}},
    };
    for (const Case& c : cases) {
        // The platform is switched on the context for each case. Each save is named after its
        // platform, so the files don't collide.
        ctx.host.platform = c.platform;
        std::string file = save({{"data", core::base64_encode(png)}, {"name", c.platform}})["path"];
        std::vector<std::string> expected;
        for (const auto& arg : c.args) {
            expected.push_back(arg == "$FILE" ? file : arg == "$DIR" ? fs::path(file).parent_path().string() : arg);
        }
        EXPECT_TRUE(eventually([&] { return !tools.calls_of(c.tool).empty(); })) << c.platform;
        auto calls = tools.calls_of(c.tool);
        ASSERT_EQ(calls.size(), 1u) << c.platform;
        EXPECT_EQ(calls[0], expected);
    }
    // Nothing to reveal with: the file is saved and the answer is still 200.
    EnvOverride no_tools("PATH", "/nonexistent");
    ctx.host.platform = "linux";
    save({{"data", core::base64_encode(png)}, {"name", "still"}});
    // This home has no Desktop, so the file lands in home itself, even with no tool to reveal it.
    EXPECT_TRUE(fs::exists(home / "still.png"));
}

// Share fixture that captures log lines for the whole test. Capture is switched off before
// teardown checks that no line contains the configured token, so nothing is appended during the
// scan.
class ShareUpload : public ProxyRoutes {
protected:
    std::vector<std::string> log_lines;
    ShareUpload() { core::log::capture(&log_lines); }
    ~ShareUpload() override {
        core::log::capture(nullptr);
        for (const auto& line : log_lines) {
            EXPECT_EQ(line.find("tok-SECRET-42"), std::string::npos) << "the token was logged: " << line;
        }
    }
    const std::string b64 = core::base64_encode("PNGDATA");
};

TEST_F(ShareUpload, ThePayloadFillsItsDefaultsEscapesNonAsciiAndCarriesTheBearerToken) {
    std::string title(250, 'T');
    title.replace(0, 2, "Бо");  // characters, not bytes, are counted
    backend.script({Answer(201, R"({"url": "https://s/1"})")});
    ui::Response response = call_post("/api/share-upload",
                                      {{"data", "data:image/png;base64," + b64}, {"title", title}, {"subtitle", ""},
                                       {"arena_unique_id", 123456789012}, {"kind", nullptr}});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"url": "https://s/1"})");
    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/api/share");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("User-Agent"), "korvane-agent");
    EXPECT_EQ(sent.header("Authorization"), "Bearer tok-SECRET-42");
    std::string expected_title = "\\u0411\\u043e" + std::string(198, 'T');
    // Keys are written compactly in a fixed order. A null kind defaults to battle, the empty
    // subtitle becomes null, and lang defaults to en. "data" is sent as image_base64 with its
    // prefix, and the numeric id stays a number.
    EXPECT_EQ(sent.body, R"({"kind":"battle","title":")" + expected_title +
                             R"(","subtitle":null,"arena_unique_id":123456789012,"lang":"en","image_base64":"data:image/png;base64,)" +
                             b64 + R"("})");
}

TEST_F(ShareUpload, GivenValuesAreKeptAndTheSecondKeyIsTheFallback) {
    // With the token emptied, no Authorization header is sent. image_base64 is used when data is
    // absent, and bare base64 gains the data:image/png prefix. Given kind, subtitle, lang and a
    // string id are kept.
    cfg.update([](agent::Config& c) { c.api_token = ""; });
    call_post("/api/share-upload", {{"image_base64", b64}, {"kind", "chart"}, {"title", "t"}, {"subtitle", "s"},
                                    {"arena_unique_id", "77"}, {"lang", "ru"}});
    auto sent = backend.requests().at(0);
    EXPECT_FALSE(sent.header("Authorization").has_value());
    EXPECT_EQ(Json::parse(sent.body), (Json{{"kind", "chart"}, {"title", "t"}, {"subtitle", "s"}, {"arena_unique_id", "77"},
                                            {"lang", "ru"}, {"image_base64", "data:image/png;base64," + b64}}));
}

TEST_F(ShareUpload, BadImagesAreRefusedBeforeAnyUpload) {
    struct Case {
        Json body;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"data", "abc"}}, 400, "bad image data"},
        {{{"data", "x,\xD0\x96"}}, 400, "bad image data"},
        {{{"data", core::base64_encode(std::string(6000001, 'x'))}}, 413, "image too large"},
        {Json::object(), 400, "bad image size"},
    };
    for (const Case& c : cases) {
        ui::Response response = call_post("/api/share-upload", c.body);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(Json::parse(response.body), (Json{{"error", c.error}}));
    }
    EXPECT_TRUE(backend.requests().empty());
    // Exactly at the limit it goes.
    EXPECT_EQ(call_post("/api/share-upload", {{"data", core::base64_encode(std::string(6000000, 'x'))}}).status, 200);
}

TEST_F(ShareUpload, TheBackendsFailuresArePassedOnAndNoAnswerIs502) {
    // Errors map as in the views. The empty 500 body becomes the fixed error, the 422 keeps its
    // body, and a refused connection is 502.
    backend.script({Answer(500, ""), Answer(422, R"({"detail":"kind"})")});
    ui::Response empty = call_post("/api/share-upload", {{"data", b64}});
    EXPECT_EQ(empty.status, 500);
    EXPECT_EQ(empty.body, R"({"error":"backend error"})");
    ui::Response refused = call_post("/api/share-upload", {{"data", b64}});
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body, R"({"detail":"kind"})");
    RefusingPort refusing;
    point_at(refusing.url(""));
    ui::Response none = call_post("/api/share-upload", {{"data", b64}});
    EXPECT_EQ(none.status, 502);
    EXPECT_EQ(Json::parse(none.body)["error"], "backend unavailable");
}

TEST_F(ShareUpload, ARedirectElsewhereNeverTakesTheTokenAlong) {
    BackendDouble elsewhere;
    // The 307 points to another port, a different origin. The upload is re-sent there as a POST
    // without the Authorization header, and that double's default echo makes the answer 200.
    backend.script({Answer(307, "").with_header("Location", elsewhere.url("/collect"))});
    ui::Response response = call_post("/api/share-upload", {{"data", b64}});
    EXPECT_EQ(response.status, 200);
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    EXPECT_EQ(elsewhere.requests()[0].method, "POST");
    EXPECT_FALSE(elsewhere.requests()[0].header("Authorization").has_value());
    EXPECT_EQ(backend.requests().at(0).header("Authorization"), "Bearer tok-SECRET-42");
}
