/*
 * Tests the interface's asset routes by calling their GET handlers straight from the route table:
 * reference catalogues, tank pictures, pictures read from resource folders, and opening links or a
 * system pane. The fixture pairs a real store with a tank reference cache that talks to a backend
 * double, points the context's resource lookup at a temporary folder, and records desktop commands
 * instead of running them. Each test builds a Request, finds the handler by path and checks
 * status, content type and body. Some tests also call the helpers behind the routes directly: map
 * file order, map slugs, the host allow-list and store-installation detection.
 */
#include "korvane_agent/app/ui/routes_assets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/host.h"
#include "core/json.h"
#include "core/workers.h"
#include "korvane_agent/services/agent/config.h"
#include "korvane_agent/state/store.h"
#include "korvane_agent/services/tankopedia.h"
#include "korvane_agent/app/ui/routes.h"
#include "korvane_agent/services/version.h"
#include "support/backend_double.h"
#include "support/eventually.h"
#include "support/forge.h"

namespace fs = std::filesystem;
namespace tankopedia = korvane_agent::tankopedia;
namespace ui = korvane_agent::ui;
using namespace std::chrono_literals;
using core::Json;
using test_support::Answer;
using test_support::BackendDouble;
using test_support::eventually;
using test_support::TempDir;

namespace {

// Filled by the fixture's host hooks: the argv of each start call, and the argv and time limit of
// each run call, so tests can check what would have been launched.
struct Recorded {
    std::vector<std::vector<std::string>> started;
    std::vector<std::pair<std::vector<std::string>, std::chrono::milliseconds>> ran;
};

// The interface's asset routes over a real store and a tank reference cache that talks to a
// backend double; resource folders and the desktop are the test's own.
class AssetRoutes : public testing::Test {
protected:
    // Holds the store file, the resource folders under "res" and, through the working-folder
    // guard, the pictures the cache saves.
    TempDir dir;
    BackendDouble backend;
    korvane_agent::agent::SharedConfig config{korvane_agent::agent::Config{}};
    korvane_agent::state::Store store{dir / "agent.db"};
    // The host is built with an empty string; tests that depend on the platform assign
    // host.platform themselves.
    ui::Context context{config, store, core::Host::with("")};
    ui::RouteTable table;
    core::Workers workers;
    // Held by pointer so SetUp can build it from settings that need the backend double's address,
    // and TearDown can drop it early.
    std::unique_ptr<tankopedia::Tankopedia> cache;
    Recorded desktop;

    // Until a data folder is set the cache keeps its pictures in the working folder.
    test_support::ScopedWorkingDir here{dir.path()};

    // The cache has to exist before context.tanks points at it. The routes are added once per test
    // into a fresh table.
    void SetUp() override {
        tankopedia::Settings settings;
        settings.base = backend.url("");
        // The region is left empty here, so the region that requests carry comes from the cache
        // and the routes; the tests expect "WG" when none is given.
        settings.name_region = "";
        settings.timeout = 5s;
        // The cache runs its fetches on these workers, so results show up later; tests poll with
        // eventually() instead of reading them at once.
        cache = std::make_unique<tankopedia::Tankopedia>(settings, workers);
        context.tanks = cache.get();
        ui::add_asset_routes(table);
        fs::path resources = dir / "res";
        // Every resource name resolves to dir/res/<name>, the same folder res() returns, so
        // pictures the tests write are where the routes look.
        context.resource_dir = [resources](const std::string& name) { return resources / name; };
        context.host.start = [this](const std::vector<std::string>& argv) { desktop.started.push_back(argv); };
        // Every run reports exit status 0 with empty output unless a test swaps this hook.
        context.host.run = [this](const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
            desktop.ran.emplace_back(argv, limit);
            return core::ProgramResult{0, "", ""};
        };
    }
    // The cache is destroyed while the working folder and temporary directory still exist.
    void TearDown() override { cache.reset(); }

    // Path and target are the same, and the query arrives as already-decoded pairs. An unknown
    // path fails the test and returns a default Response, so the test goes on.
    ui::Response get(const std::string& path, std::vector<std::pair<std::string, std::string>> query = {}) {
        ui::Request request;
        request.method = "GET";
        request.path = path;
        request.target = path;
        request.query_pairs = std::move(query);
        auto handler = table.get.find(path);
        if (handler == table.get.end()) {
            ADD_FAILURE() << "no route " << path;
            return {};
        }
        return handler->second(request, context);
    }
    fs::path res(const std::string& name) { return dir / "res" / name; }
};

}  // namespace

// Eleven GET routes are expected, and asset routes add no POST route at all.
TEST_F(AssetRoutes, EveryRouteIsInTheTable) {
    for (const char* path : {"/api/tanks", "/api/stripes", "/api/achievements", "/api/wn8", "/api/tank-image", "/api/map",
                             "/api/rank-icon", "/api/medal-icon", "/api/nation-bg", "/api/open", "/api/open-privacy"}) {
        EXPECT_EQ(table.get.count(path), 1u) << path;
    }
    EXPECT_TRUE(table.post.empty());
}

// ---- reference data ----

TEST_F(AssetRoutes, TanksAsksForARetryWhileEmptyAndListsIdsAsText) {
    // Only name is given upstream, so the listing below has null type, tier and nation and false
    // flags.
    backend.route("/api/wotb/tankopedia?region=WG", Answer(200, R"({"tanks": [{"tankId": 17, "name": "ИС-7"}]})"));
    // The first call comes while the cache is empty and still answers 200 JSON; it is what sets
    // off the background fetch.
    ui::Response empty = get("/api/tanks");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.content_type, "application/json; charset=utf-8");
    ASSERT_TRUE(eventually([&] { return !cache->get_map()->empty(); }));

    ui::Response filled = get("/api/tanks");
    // Ids become string keys ("17"), because JSON object keys are text.
    EXPECT_EQ(filled.body,
              R"({"tanks": {"17": {"name": "ИС-7", "type": null, "tier": null, "nation": null, "isPremium": false, "isCollectible": false}}})");
    ASSERT_TRUE(eventually([&] { return !cache->retry_running(); }));
    // Two requests, yet one upstream fetch: the second is served from the filled cache.
    EXPECT_EQ(backend.count("/api/wotb/tankopedia?region=WG"), 1u);
}

TEST_F(AssetRoutes, CataloguesEchoTheRegionAsReceived) {
    // The query's "lesta" is sent upstream in upper case but echoed back exactly as received, as
    // is "Lesta" for wn8.
    backend.route("/api/wotb/achievements?region=LESTA&lang=en", Answer(200, R"([{"id": "warrior"}])"));
    backend.route("/api/wotb/stripes?lang=ru", Answer(200, R"([{"id": "s", "name": {"ru": "Н"}}])"));
    backend.route("/api/wn8/expected/blitz?region=LESTA",
                  Answer(200, R"({"tanks": [{"tankId": 3, "expDamage": 1, "expFrags": 2, "expSpot": 3, "expDef": 4, "expWinrate": 5}]})"));

    EXPECT_EQ(get("/api/achievements", {{"lang", "en"}, {"region", "lesta"}}).body,
              R"({"region": "lesta", "achievements": {"warrior": {"name": "warrior", "description": "", "condition": null, "icon": null}}})");
    // With no query, stripes are asked for with lang=ru.
    EXPECT_EQ(get("/api/stripes").body, R"({"stripes": {"s": {"name": "Н", "description": "", "tiers": {}}}})");
    EXPECT_EQ(get("/api/wn8", {{"region", "Lesta"}}).body,
              R"({"region": "Lesta", "expected": {"3": {"damage": 1.0, "frags": 2.0, "spot": 3.0, "def": 4.0, "winrate": 5.0}}})");
    // Defaults, with the backend failing: still 200 with empty catalogues.
    EXPECT_EQ(get("/api/achievements").body, R"({"region": "WG", "achievements": {}})");
    EXPECT_EQ(get("/api/wn8").body, R"({"region": "WG", "expected": {}})");
    // This confirms the defaults: region WG and lang ru.
    EXPECT_EQ(backend.count("/api/wotb/achievements?region=WG&lang=ru"), 1u);
}

TEST_F(AssetRoutes, TankImageServesThePictureAndRefusesIdsThatAreNotIntegers) {
    backend.route("/api/wotb/tankopedia/42/image/normal?region=WG", Answer(200, "PNG-normal"));
    backend.route("/api/wotb/tankopedia/42/image/preview?region=WG", Answer(200, "PNG-preview"));
    ui::Response normal = get("/api/tank-image", {{"id", "42"}, {"kind", "normal"}});
    EXPECT_EQ(normal.status, 200);
    EXPECT_EQ(normal.content_type, "image/png");
    EXPECT_EQ(normal.body, "PNG-normal");
    // The served picture is also saved under tank_img in the working folder, named
    // <id>_<kind>.png.
    EXPECT_EQ(test_support::read_text(dir / "tank_img" / "42_normal.png"), "PNG-normal");
    // Any kind other than "normal" falls back to the preview, so a path-like kind never reaches a
    // file name.
    EXPECT_EQ(get("/api/tank-image", {{"id", "42"}, {"kind", "../../normal"}}).body, "PNG-preview");
    EXPECT_EQ(get("/api/tank-image", {{"id", "42"}}).body, "PNG-preview");

    std::size_t asked = backend.requests().size();
    // Each is refused before any request: non-digits, path pieces, an embedded NUL, decimals,
    // exponents, a value too large for an integer, and bare or doubled signs.
    const std::vector<std::string> ids = {"abc", "../42", "42/../../x", "/etc/passwd", std::string("42\0", 3), "4.2",
                                          "1e3", "99999999999999999999999", "--1", "-"};
    for (const std::string& id : ids) {
        ui::Response refused = get("/api/tank-image", {{"id", id}});
        EXPECT_EQ(refused.status, 404) << id;
        EXPECT_EQ(refused.body, "");
        // A refusal keeps the picture content type, but with an empty body.
        EXPECT_EQ(refused.content_type, "image/png");
    }
    EXPECT_EQ(backend.requests().size(), asked);  // none of them reached the backend
    // Without an id the route asks for tank 0; the service has no picture for it.
    backend.route("/api/wotb/tankopedia/0/image/preview?region=WG", Answer(404, ""));
    EXPECT_EQ(get("/api/tank-image").status, 404);
    EXPECT_EQ(backend.count("/api/wotb/tankopedia/0/image/preview?region=WG"), 1u);
}

// ---- pictures from the resource folders ----

TEST_F(AssetRoutes, PicturesComeFromTheirFoldersWithTheirTypes) {
    test_support::write_text(res("rank_icons") / "rank_07.png", "rank7");
    test_support::write_text(res("rank_icons") / "rank_50.png", "rank50");
    test_support::write_text(res("medal_icons") / "markOfMastery.png", "medal");
    test_support::write_text(res("nation_bg") / "ussr.jpg", "ussr");
    test_support::write_text(res("maps") / "oasis_palms_v2.jpg", "oasis");

    struct Case {
        std::string path;
        std::string key;
        std::string value;
        std::string body;
        std::string type;
    };
    // Rank "7" and "07" both reach rank_07.png, so ranks are padded to two digits. Nation "USSR"
    // is lowercased to ussr.jpg. "Oasis Palms" finds oasis_palms_v2.jpg because it is the only
    // candidate present.
    for (const Case& c : std::vector<Case>{
             {"/api/rank-icon", "rank", "7", "rank7", "image/png"},
             {"/api/rank-icon", "rank", "07", "rank7", "image/png"},
             {"/api/rank-icon", "rank", "50", "rank50", "image/png"},
             {"/api/medal-icon", "id", "markOfMastery", "medal", "image/png"},
             {"/api/nation-bg", "nation", "USSR", "ussr", "image/jpeg"},
             {"/api/map", "name", "Oasis Palms", "oasis", "image/jpeg"},
         }) {
        SCOPED_TRACE(c.path + " " + c.value);
        ui::Response response = get(c.path, {{c.key, c.value}});
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.content_type, c.type);
    }
}

// The route's search order: the plain slug, then _v3, _v2, _v1 and _winter in maps, then
// map_<slug> and <slug> in map_images.
TEST_F(AssetRoutes, MapPicturesAreLookedUpInTheirOrder) {
    const std::vector<fs::path> order = {
        res("maps") / "oasis_palms.jpg",         res("maps") / "oasis_palms_v3.jpg",
        res("maps") / "oasis_palms_v2.jpg",      res("maps") / "oasis_palms_v1.jpg",
        res("maps") / "oasis_palms_winter.jpg",  res("map_images") / "map_oasis_palms.jpg",
        res("map_images") / "oasis_palms.jpg",
    };
    // Each file's body names its own file and folder, so a wrong pick shows in the body
    // comparison.
    for (const fs::path& file : order) {
        test_support::write_text(file, file.filename().string() + " in " + file.parent_path().filename().string());
    }
    // Each file in turn answers while those before it are gone.
    for (const fs::path& file : order) {
        SCOPED_TRACE(file.string());
        // Removing each file after its check proves a file is chosen only when every earlier
        // candidate is gone. The helper gets both folders explicitly, while the route takes them
        // from the context.
        EXPECT_EQ(ui::_map_file("Oasis Palms", res("maps"), res("map_images")), file);
        EXPECT_EQ(get("/api/map", {{"name", "Oasis Palms"}}).body, test_support::read_text(file));
        fs::remove(file);
    }
    // Once all seven are gone, the route answers 404.
    EXPECT_EQ(get("/api/map", {{"name", "Oasis Palms"}}).status, 404);
}

// Slugs are lowercased, including Cyrillic, with spaces turned to underscores. Existing
// underscores stay, while hyphens, apostrophes, dots, slashes, backslashes, NULs and bytes outside
// valid UTF-8 are dropped. For example, "Mine's Field 2.0" becomes "mines_field_20".
TEST_F(AssetRoutes, MapSlugsKeepLettersAndDigitsOfAnyScript) {
    EXPECT_EQ(ui::map_slug("Oasis Palms"), "oasis_palms");
    EXPECT_EQ(ui::map_slug("Mine's Field 2.0"), "mines_field_20");
    EXPECT_EQ(ui::map_slug("Мельница Ёлки"), "мельница_ёлки");
    EXPECT_EQ(ui::map_slug(std::string("a/b\\c..d\0e", 10)), "abcde");
    EXPECT_EQ(ui::map_slug("x_y-z"), "x_yz");
    EXPECT_EQ(ui::map_slug("bad\xFF\xFEutf"), "badutf");
}

// Names that try to leave their folder. A file sits where each attempt would lead if the name were
// joined as given; every attempt must answer 404 with an empty body.
TEST_F(AssetRoutes, NamesNeverLeaveTheirFolder) {
    // The folders exist but are empty, so a 404 cannot come from a missing folder; only an escaped
    // name could find a file.
    for (const char* folder : {"rank_icons", "medal_icons", "nation_bg", "maps", "map_images"}) {
        fs::create_directories(res(folder));
    }
    // Copies sit both in res and one level above it, covering targets one and two levels up from
    // each picture folder.
    for (const char* secret : {"secret.png", "secret.jpg", "rank_07.png", "ussr.jpg", "x.jpg"}) {
        test_support::write_text(dir / "res" / secret, "SECRET");
        test_support::write_text(dir / secret, "SECRET");
    }
    // This is what "/etc/passwd" would reach if it were joined as a path relative to the temporary
    // folder.
    test_support::write_text(dir / "etc" / "passwd.png", "SECRET");
    const std::string over_long(5000, 'a');
    // These cover percent-encoded and backslash forms, absolute paths, embedded NULs, bare dot
    // names, and a 5000-character name with and without a trailing escape.
    const std::vector<std::string> attempts = {
        "../secret",          "../../secret",       "..%2Fsecret",        "%2e%2e/secret",     "..%2fsecret",
        "%2E%2E%2Fsecret",    "..\\secret",         "..\\..\\secret",     "/etc/passwd",       (dir / "secret").string(),
        std::string("secret\0.png", 11), std::string("\0", 1), "../rank_07",  "../ussr",  "./../x",
        "....//secret",       "..",                 ".",                  over_long,           over_long + "/../secret",
    };
    struct Route {
        std::string path;
        std::string key;
    };
    // All four file-serving routes get every attempt; the map route is tried against both map
    // folders at once.
    for (const Route& route : std::vector<Route>{{"/api/rank-icon", "rank"},
                                                 {"/api/medal-icon", "id"},
                                                 {"/api/nation-bg", "nation"},
                                                 {"/api/map", "name"}}) {
        for (const std::string& attempt : attempts) {
            SCOPED_TRACE(route.path + " " + attempt.substr(0, 60));
            ui::Response response = get(route.path, {{route.key, attempt}});
            EXPECT_EQ(response.status, 404);
            EXPECT_EQ(response.body, "");
        }
    }
}

// Rank files 00 and 51 exist but are outside the accepted range. Medal ids with a dot or a space
// are refused even though matching files exist.
TEST_F(AssetRoutes, OutOfRangeAndMalformedValuesAnswer404) {
    test_support::write_text(res("rank_icons") / "rank_00.png", "zero");
    test_support::write_text(res("rank_icons") / "rank_51.png", "fifty-one");
    test_support::write_text(res("medal_icons") / "a.b.png", "dotted");
    test_support::write_text(res("medal_icons") / "a b.png", "blank");
    // atlantis.jpg exists yet is refused, while "germany" is allowed but absent: nation names are
    // checked against a fixed set, not just against the disk.
    test_support::write_text(res("nation_bg") / "atlantis.jpg", "atlantis");
    test_support::write_text(res("rank_icons") / "rank_05.png", "folder");
    fs::remove(res("rank_icons") / "rank_05.png");
    // Rank "5" pads to rank_05.png, which is now a directory, so the route has to check for a
    // regular file.
    fs::create_directories(res("rank_icons") / "rank_05.png");  // a folder where a picture should be

    struct Case {
        std::string path;
        std::string key;
        std::string value;
        std::string type;
    };
    for (const Case& c : std::vector<Case>{
             {"/api/rank-icon", "rank", "0", "image/png"},
             {"/api/rank-icon", "rank", "51", "image/png"},
             {"/api/rank-icon", "rank", "abc", "image/png"},
             {"/api/rank-icon", "rank", "-7", "image/png"},
             {"/api/rank-icon", "rank", "5", "image/png"},
             {"/api/rank-icon", "rank", "", "image/png"},
             {"/api/medal-icon", "id", "a.b", "image/png"},
             {"/api/medal-icon", "id", "a b", "image/png"},
             {"/api/medal-icon", "id", "", "image/png"},
             {"/api/medal-icon", "id", "missing", "image/png"},
             {"/api/nation-bg", "nation", "atlantis", "image/jpeg"},
             {"/api/nation-bg", "nation", "", "image/jpeg"},
             {"/api/nation-bg", "nation", "germany", "image/jpeg"},  // allowed but absent
             {"/api/map", "name", "", "image/jpeg"},
             {"/api/map", "name", "...", "image/jpeg"},
         }) {
        SCOPED_TRACE(c.path + " '" + c.value + "'");
        ui::Response response = get(c.path, {{c.key, c.value}});
        EXPECT_EQ(response.status, 404);
        EXPECT_EQ(response.body, "");
        // Each route keeps its own picture type on 404: PNG for ranks and medals, JPEG for nations
        // and maps.
        EXPECT_EQ(response.content_type, c.type);
    }
}

// ---- links ----

TEST_F(AssetRoutes, OpenFollowsTheAllowList) {
    struct Case {
        std::string url;
        bool allowed;
    };
    // Scheme and host compare case-insensitively, and a port or user part does not change the
    // host. Any mailto address passes. Plain http, subdomains, look-alike suffixes, a host hidden
    // after "@" or a raw backslash, a raw space, control characters, NUL and a non-ASCII path are
    // refused. An escaped backslash stays inside the user part, so it passes.
    const std::vector<Case> cases = {
        {"https://apps.apple.com/app/id1", true},
        {"HTTPS://Apps.Apple.COM/app", true},
        {"https://t.me:443/korvane", true},
        {"https://someone@github.com/korvane", true},
        {"https://korvane.app", true},
        {"mailto:help@korvane.app?subject=Привет и пока", true},
        {"https://apps.apple.com/Привет", false},
        {"https://apps.apple.com。evil.com/", false},
        {std::string("mailto:a@b\n.com"), false},
        {"mailto:help@korvane.app?subject=hi", true},
        {"MAILTO:anyone@example.com", true},
        {"http://apps.apple.com/app", false},
        {"https://evil.apps.apple.com/", false},
        {"https://apps.apple.com.evil.com/", false},
        {"https://apps.apple.com@evil.com/", false},
        {"https://evil.com\\@apps.apple.com/", false},
        {"https://evil.com%5C@apps.apple.com/", true},  // escaped: the browser keeps it in the user part
        {"https:apps.apple.com", false},
        {"https://", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"https://apps.apple.com /x", false},
        {std::string("https://apps.apple.com\0.evil.com", 32), false},
        {"", false},
        {"apps.apple.com", false},
    };
    // The start hook is cleared for each case so each case's count is its own.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        desktop.started.clear();
        ui::Response response = get("/api/open", {{"url", c.url}});
        if (c.allowed) {
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.body, R"({"ok": true})");
            ASSERT_EQ(desktop.started.size(), 1u);
            // An allowed URL is passed on unchanged as the last argument.
            EXPECT_EQ(desktop.started[0].back(), c.url);
        } else {
            EXPECT_EQ(response.status, 400);
            EXPECT_EQ(response.body, R"({"error": "url not allowed"})");
            EXPECT_TRUE(desktop.started.empty());
        }
    }
}

// linux uses xdg-open, darwin uses open, win32 uses explorer; the URL is the only other argument.
TEST_F(AssetRoutes, OpenUsesTheDesktopCommandOfThePlatform) {
    for (const auto& [platform, program] : std::vector<std::pair<std::string, std::string>>{
             {"linux", "xdg-open"}, {"darwin", "open"}, {"win32", "explorer"}}) {
        context.host.platform = platform;
        desktop.started.clear();
        EXPECT_EQ(get("/api/open", {{"url", "https://korvane.app/x"}}).status, 200);
        ASSERT_EQ(desktop.started.size(), 1u);
        EXPECT_EQ(desktop.started[0], (std::vector<std::string>{program, "https://korvane.app/x"}));
    }
}

TEST_F(AssetRoutes, TheAllowListIsASettingAndTheStoreBuildDropsStoresAndSourceHosting) {
    EXPECT_EQ(context.open_hosts, ui::DEFAULT_OPEN_HOSTS);
    // Eight default hosts; the store build drops the three listed hosts, leaving five.
    EXPECT_EQ(ui::DEFAULT_OPEN_HOSTS.size(), 8u);
    std::vector<std::string> store_build = ui::_effective_hosts(ui::DEFAULT_OPEN_HOSTS, true);
    EXPECT_EQ(store_build.size(), 5u);
    for (const std::string& gone : ui::STORE_BUILD_REMOVED_HOSTS) {
        EXPECT_FALSE(ui::_url_allowed("https://" + gone + "/", store_build)) << gone;
        EXPECT_TRUE(ui::_url_allowed("https://" + gone + "/", ui::DEFAULT_OPEN_HOSTS)) << gone;
    }

    // The store build is chosen per request from the host environment: with KORVANE_MSIX set to
    // "1", a host missing from the store list is refused. Clearing the variable allows it again.
    context.host.env = context.host.env.with("KORVANE_MSIX", "1");
    EXPECT_EQ(get("/api/open", {{"url", "https://github.com/korvane"}}).status, 400);
    EXPECT_EQ(get("/api/open", {{"url", "https://korvane.app/"}}).status, 200);
    context.host.env = context.host.env.with("KORVANE_MSIX", std::nullopt);
    EXPECT_EQ(get("/api/open", {{"url", "https://github.com/korvane"}}).status, 200);

    // A custom open_hosts list replaces the default one entirely, so a default host is refused
    // afterwards.
    context.open_hosts = {"example.org"};
    EXPECT_EQ(get("/api/open", {{"url", "https://example.org/"}}).status, 200);
    EXPECT_EQ(get("/api/open", {{"url", "https://korvane.app/"}}).status, 400);
}

TEST_F(AssetRoutes, OpenPrivacyRunsTheSystemCommandOnMacOSOnly) {
    context.host.platform = "darwin";
    ui::Response opened = get("/api/open-privacy");
    EXPECT_EQ(opened.status, 200);
    EXPECT_EQ(opened.body, R"({"ok": true})");
    ASSERT_EQ(desktop.ran.size(), 1u);
    EXPECT_EQ(desktop.ran[0].first, (std::vector<std::string>{"open", ui::PRIVACY_PANE}));
    // The pane is opened through run rather than start, with a ten-second limit, so a failure can
    // be reported.
    EXPECT_EQ(desktop.ran[0].second, 10s);

    // A throwing runner makes the route answer 500, with the exception text as the error.
    context.host.run = [](const std::vector<std::string>&, std::chrono::milliseconds) -> core::ProgramResult {
        throw std::runtime_error("No such file or directory: 'open'");
    };
    ui::Response failed = get("/api/open-privacy");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"({"ok": false, "error": "No such file or directory: 'open'"})");

    // On other platforms nothing is run: the answer is 200 with ok false and "n/a".
    for (const std::string platform : {"linux", "win32"}) {
        context.host.platform = platform;
        ui::Response elsewhere = get("/api/open-privacy");
        EXPECT_EQ(elsewhere.status, 200);
        EXPECT_EQ(elsewhere.body, R"({"ok": false, "error": "n/a"})");
    }
    // Only the one successful darwin call was recorded; the throwing runner replaced the recorder.
    EXPECT_EQ(desktop.ran.size(), 1u);
}

TEST(MsixDetection, EnvironmentOrTheStoreFolderMarkAStoreInstallation) {
    using korvane_agent::running_in_msix;
    // Three optional values and the executable path. Any non-empty value marks a store install,
    // and empty strings count as absent. So does a path with a whole WindowsApps folder component,
    // but a component that merely ends in that name does not.
    EXPECT_FALSE(running_in_msix(std::nullopt, std::nullopt, std::nullopt, "/usr/bin/korvane-agent"));
    EXPECT_FALSE(running_in_msix(std::string(""), std::string(""), std::string(""), "/usr/bin/korvane-agent"));
    EXPECT_TRUE(running_in_msix(std::string("1"), std::nullopt, std::nullopt, "/usr/bin/korvane-agent"));
    EXPECT_TRUE(running_in_msix(std::nullopt, std::string("Pkg_1.0"), std::nullopt, "/x"));
    EXPECT_TRUE(running_in_msix(std::nullopt, std::nullopt, std::string("Pkg_1.0"), "/x"));
    EXPECT_TRUE(running_in_msix(std::nullopt, std::nullopt, std::nullopt, "C:/Program Files/WindowsApps/K/korvane.exe"));
    EXPECT_FALSE(running_in_msix(std::nullopt, std::nullopt, std::nullopt, "C:/MyWindowsApps/korvane.exe"));
}
