// The local interface of the real daemon, driven over loopback like the page and like a hostile
// web page would drive it.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/json.h"
#include "core/text.h"
#include "support/agent_home.h"
#include "support/eventually.h"
#include "support/forge.h"
#include "support/raw_http.h"

namespace fs = std::filesystem;
using core::Json;
using test_support::eventually;
using test_support::http;
using test_support::RawResponse;
using test_support::sql_column;

namespace {

// The exact body every 404 must carry; comparing the whole text, not only the status, also checks
// that the daemon sends its non-ASCII message unchanged.
const char* const NOT_FOUND = R"({"error": "нет такого адреса"})";

// gtest builds a new fixture for each test, so every test gets its own home, database and log. The
// helpers get, post and json all talk to `port`, which only start() sets, so they are meaningful
// only after a start.
class UiDaemon : public ::testing::Test {
protected:
    test_support::AgentHome home;
    // Folder under the home where the tests expect the replays and battle_results folders that
    // game() and the daemon's own search use.
    fs::path dava = home.dava();
    fs::path db = home.db();
    // The fake opener appends each URL it is given here, so this file existing means the daemon
    // asked to open a browser.
    fs::path opened = home / "opened.txt";
    int first_port = home.first_ui_port();
    // Written into the config by every start(), so a test changes it before the start it should
    // affect.
    test_support::ConfigEntries config_extra;
    // When set, passed to start_agent as the program to launch; only the missing-page test sets
    // it.
    std::optional<fs::path> binary;
    // Interface port from the last start(); 0 when no interface came up.
    int port = 0;

    void SetUp() override {
        // Stands in for the desktop's opener: records what it was asked to open.
        test_support::write_text(home / "opener.sh",
                                 "#!/bin/sh\necho \"$1\" >> " + test_support::shell_quote(opened.string()) + "\n");
        // The daemon must be able to execute the script; without the execute bit the opener would
        // not run and the browser tests could never see `opened`.
        fs::permissions(home / "opener.sh", fs::perms::owner_all);
        // Gives the daemon a backend token whose value the state test then searches for in raw
        // answers.
        home.set_env("KORVANE_BACKEND_TOKEN=s3cret-token");
        home.set_env("KORVANE_OPEN_COMMAND=" + (home / "opener.sh").string());
    }

    void TearDown() override {
        // Only a daemon still running is stopped here, so tests that already called stop() do not
        // stop twice; a nonzero exit still fails the test.
        if (home.agent()) {
            EXPECT_EQ(home.stop_agent(), 0);
        }
    }

    // From the tests' expectations, game(2, 0) leads to a pulse count of 2 and game(0, 2) to
    // results files only.
    void game(int replays, int results) { home.game(replays, results); }

    std::string log_text() const { return home.log_text(); }

    // Starts the daemon on a fresh log and waits for its interface address there.
    void start(const std::vector<std::string>& args = {}) {
        // The config is rewritten at every start so that a change to config_extra between two
        // starts takes effect.
        home.write_config(config_extra);
        home.clear_log();
        // Every run is a dry run with verbose logging; the caller's arguments follow these two.
        std::vector<std::string> all = {"--dry-run", "-v"};
        all.insert(all.end(), args.begin(), args.end());
        home.start_agent(all, {}, binary);
        port = home.wait_for_ui();
        // Passes when a port was found or when the log holds the failed-interface line. Being an
        // ASSERT inside a helper, a failure returns only from start(), and the test body goes on.
        ASSERT_TRUE(port != 0 || log_text().find("UI не поднялся") != std::string::npos) << log_text();
    }

    void stop() { ASSERT_EQ(home.stop_agent(), 0); }

    RawResponse get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return http(port, "GET", target, headers);
    }
    // The default body is an empty string, so post() sends an empty body unless the caller says
    // otherwise.
    RawResponse post(const std::string& target, const std::optional<std::string>& body = "",
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
        return http(port, "POST", target, headers, body);
    }
    // Used only on answers expected to carry JSON.
    Json json(const RawResponse& response) { return Json::parse(response.body); }
};

TEST_F(UiDaemon, RouteTableTakesPathsAsSentAndAnswersEveryStrayPath) {
    game(2, 0);
    start();
    // Waiting until the pulse counts both battles means the daemon has settled before the route
    // table runs.
    ASSERT_TRUE(eventually([&] { return json(get("/api/pulse"))["n"] == 2; }));
    struct Case {
        const char* method;
        const char* target;
        std::optional<std::string> body;
        int status;
        // A non-null body also means the answer must be the JSON 404 with the JSON content type.
        const char* exact_body;  // nullptr: only the status is checked here
    } cases[] = {
        {"GET", "/api/pulse/", {}, 200, nullptr},
        {"GET", "/api/pulse?x=1&x=2", {}, 200, nullptr},
        {"GET", "/api/pulse//", {}, 200, nullptr},
        {"GET", "/api/%70ulse", {}, 404, NOT_FOUND},  // escapes are not decoded before matching
        {"GET", "/index.html", {}, 404, NOT_FOUND},
        {"GET", "/api", {}, 404, NOT_FOUND},
        {"GET", "/api/verify", {}, 404, NOT_FOUND},  // a POST route only
        {"POST", "/api/state", std::string(), 404, NOT_FOUND},
        {"POST", "/api/config?x=1", std::string("{}"), 404, NOT_FOUND},
        {"POST", "/api/finish/", std::string(), 200, nullptr},
        {"POST", "/nowhere", std::string(), 404, NOT_FOUND},
        {"HEAD", "/", {}, 501, nullptr},
        {"HEAD", "/api/pulse", {}, 501, nullptr},
        {"PUT", "/api/config", std::string("{}"), 501, nullptr},
        {"OPTIONS", "/api/state", {}, 501, nullptr},
        {"DELETE", "/api/state", {}, 501, nullptr},
    };
    // Each case is sent with its own method and optional body; the raw answer is printed on a
    // status mismatch.
    for (const Case& c : cases) {
        RawResponse answer = http(port, c.method, c.target, {}, c.body);
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target << "\n" << answer.raw;
        if (c.exact_body) {
            EXPECT_EQ(answer.body, c.exact_body) << c.method << " " << c.target;
            EXPECT_EQ(answer.header("content-type"), "application/json; charset=utf-8");
        }
    }
    // A trailing slash and a query string both reach the same state handler, so both dumps match.
    EXPECT_EQ(json(get("/api/state/")).dump(), json(get("/api/state?x=1")).dump());

    // Root, double slash and root with a query all serve the page, whose text refers to the pulse
    // route.
    for (const char* page : {"/", "//", "/?lang=en"}) {
        RawResponse answer = get(page);
        EXPECT_EQ(answer.status, 200) << page;
        EXPECT_EQ(answer.header("content-type"), "text/html; charset=utf-8");
        EXPECT_NE(answer.body.find("/api/pulse"), std::string::npos);
    }
}

TEST_F(UiDaemon, PostBodiesEmptyMissingOrBroken) {
    start();
    // No body at all (no Content-Length) and an empty body both read as an empty object.
    RawResponse bare = test_support::raw_exchange(
        port, "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    EXPECT_EQ(bare.status, 200) << bare.raw;
    EXPECT_EQ(json(bare)["status"], "saved");
    RawResponse empty = post("/api/config", std::string());
    EXPECT_EQ(empty.status, 200);
    // A body that is not UTF-8 or does not parse is the client's fault: 400 with a short reason
    // that repeats none of the body, on every route that reads one, and nothing is stored.
    struct Case {
        // The thousand opening brackets must end in a plain 400 like any other unparsable body,
        // not in a crash or hang from deep nesting.
        std::string body, error;
    } cases[] = {
        {"{not json", "body is not valid JSON"},
        {"{\"ui_lang\": \"caf\xE9\"}", "body is not UTF-8 text"},
        {"{\"ui_lang\": \"\xFF\xFE\n\"", "body is not UTF-8 text"},
        {std::string(1000, '['), "body is not valid JSON"},
    };
    // Four routes times four bodies gives sixteen requests, each expected to fail the same way.
    for (const char* route : {"/api/config", "/api/autostart", "/api/save-image", "/api/share-upload"}) {
        for (const Case& c : cases) {
            RawResponse broken = post(route, c.body);
            EXPECT_EQ(broken.status, 400) << route << " " << broken.raw;
            // The error answer is UTF-8 even when the request body was not, which fits it
            // repeating none of that body.
            EXPECT_TRUE(core::is_valid_utf8(broken.body)) << route;
            // Exact equality with the one-key object shows nothing of the body came back.
            EXPECT_EQ(json(broken), (Json{{"error", c.error}})) << route;
        }
    }
    // None of the ui_lang values sent above reached the settings table.
    EXPECT_EQ(sql_column(db, "SELECT count(*) FROM settings WHERE key = 'ui_lang'"), std::vector<std::string>{"0"});
    EXPECT_EQ(get("/api/pulse").status, 200);  // the server goes on
}

TEST_F(UiDaemon, ForeignPagesAndRebindingAreRefused) {
    start();
    // The host and port the daemon's own page would send.
    std::string own = "127.0.0.1:" + std::to_string(port);
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* method;
        const char* target;
        Headers headers;
    } refused[] = {
        {"GET", "/api/state", {{"Host", ""}}},
        {"GET", "/api/state", {{"Host", "evil.com:" + std::to_string(port)}}},
        {"GET", "/", {{"Host", "evil.com:" + std::to_string(port)}}},
        {"GET", "/api/state", {{"Host", "127.0.0.1:" + std::to_string(port + 1)}}},
        {"GET", "/api/state", {{"Host", "127.0.0.1"}}},
        {"POST", "/api/finish", {{"Origin", "http://evil.com"}}},
        {"POST", "/api/reset", {{"Origin", "null"}}},
        {"POST", "/api/config", {{"Origin", "http://127.0.0.1:" + std::to_string(port + 1)}}},
        {"GET", "/api/state", {{"Sec-Fetch-Site", "cross-site"}}},
        {"POST", "/api/verify", {{"Sec-Fetch-Site", "same-site"}}},
        {"PUT", "/api/state", {{"Host", "evil.com"}}},
    };
    // POST cases carry an empty JSON object, the others no body, so a refusal cannot be put down
    // to a missing body.
    for (const Case& c : refused) {
        RawResponse answer = http(port, c.method, c.target, c.headers,
                                  std::string(c.method) == "POST" ? std::optional<std::string>("{}") : std::nullopt);
        EXPECT_EQ(answer.status, 403) << c.method << " " << c.target << " " << c.headers[0].first << ": "
                                      << c.headers[0].second;
        // Even a refusal must not grant cross-origin reading.
        EXPECT_EQ(answer.header_count("access-control-allow-origin"), 0u);
    }
    // Nothing a refused request asked for happened.
    EXPECT_EQ(json(get("/api/state"))["onboarding_done"], false);

    // A cross-site top-level navigation to the page, localhost in capitals, a same-origin
    // localhost Origin and the own origin all pass. The onboarding check above must run before
    // this list, since the allowed finish here sets onboarding_done.
    Case allowed[] = {
        {"GET", "/", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}},
        {"GET", "/api/state", {{"Host", "LOCALHOST:" + std::to_string(port)}}},
        {"GET", "/api/pulse", {{"Origin", "http://localhost:" + std::to_string(port)}, {"Sec-Fetch-Site", "same-origin"}}},
        {"POST", "/api/finish", {{"Origin", "http://" + own}}},
    };
    for (const Case& c : allowed) {
        RawResponse answer = http(port, c.method, c.target, c.headers,
                                  std::string(c.method) == "POST" ? std::optional<std::string>("{}") : std::nullopt);
        EXPECT_EQ(answer.status, 200) << c.method << " " << c.target << "\n" << answer.raw;
    }

    // Every answer carries the frame's headers and never a CORS grant.
    for (RawResponse answer : {get("/"), get("/api/pulse"), get("/index.html"), post("/api/verify"),
                               http(port, "HEAD", "/", {}), get("/api/state", {{"Host", "evil.com"}}),
                               get("/api/state", {{"Origin", "http://evil.com"}})}) {
        // The list mixes 200, 404, 403 and 501 answers, so these headers come with every kind of
        // answer.
        EXPECT_EQ(answer.header("server"), "korvane-agent-ui") << answer.raw;
        EXPECT_EQ(answer.header("cache-control"), "no-store");
        EXPECT_EQ(answer.header("x-frame-options"), "SAMEORIGIN");
        EXPECT_EQ(answer.header("content-security-policy"), "frame-ancestors 'self'");
        EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
        EXPECT_EQ(answer.header("connection"), "close");
        // Exactly one cache-control header, so no handler adds its own on top.
        EXPECT_EQ(answer.header_count("cache-control"), 1u);
        for (const auto& [name, value] : answer.headers) {
            // rfind with position 0 tests for the prefix; no header name may start with it.
            EXPECT_NE(name.rfind("access-control-", 0), 0u) << name;
        }
    }
}

TEST_F(UiDaemon, TakenPortMovesToTheNextAndTenTakenLeavesTheDaemonCollecting) {
    // Holds the first port for the whole test so the daemon finds it taken.
    test_support::PortHolder taken(first_port);
    ASSERT_TRUE(taken.ok());
    start();
    // The daemon took the next port up.
    EXPECT_EQ(port, first_port + 1);
    EXPECT_NE(log_text().find("порт " + std::to_string(first_port) + " занят ("), std::string::npos) << log_text();
    EXPECT_EQ(get("/api/pulse").status, 200);
}

TEST_F(UiDaemon, TenTakenPortsLeaveTheDaemonCollectingWithoutInterface) {
    std::vector<std::unique_ptr<test_support::PortHolder>> taken;
    // Ten ports from first_port through first_port + 9 are held for the whole test.
    for (int p = first_port; p < first_port + 10; ++p) {
        taken.push_back(std::make_unique<test_support::PortHolder>(p));
        ASSERT_TRUE(taken.back()->ok());
    }
    game(2, 0);
    start();
    EXPECT_EQ(port, 0);
    // With a first port of 8000 the line would name the range 8000–8009, with an en dash between
    // the bounds.
    std::string expected = "UI не поднялся на порту " + std::to_string(first_port) +
                           ": свободный порт не нашёлся в диапазоне " + std::to_string(first_port) + "–" +
                           std::to_string(first_port + 9);
    EXPECT_NE(log_text().find(expected), std::string::npos) << log_text();
    EXPECT_NE(log_text().find("WARNING"), std::string::npos);
    // Both battles still reach the database, so losing the interface does not stop collecting.
    EXPECT_TRUE(eventually([&] { return home.battles() == 2; }));
}

TEST_F(UiDaemon, MissingPageAnswers500WhileTheRoutesWork) {
    // The program copied alone into a folder of its own: no package folder beside it.
    fs::path lone = home / "bin/korvane-agent";
    // A folder holding only the copied program, so the page file cannot be found beside it.
    fs::create_directories(lone.parent_path());
    fs::copy_file(KORVANE_AGENT_BINARY, lone);
    binary = lone;
    start();
    RawResponse page = get("/");
    // The page fails as plain text with a 500 while the API routes below keep answering.
    EXPECT_EQ(page.status, 500);
    EXPECT_EQ(page.body, "webui.html not found");
    EXPECT_EQ(page.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(get("/api/pulse").status, 200);
    EXPECT_EQ(get("/api/state").status, 200);
}

TEST_F(UiDaemon, BrowserOpensOnlyOnAFirstRunAndNotWithNoUi) {
    start();
    // The shell makes the file before it writes the line: wait for the whole line.
    ASSERT_TRUE(eventually([&] { return fs::exists(opened) && test_support::read_text(opened).ends_with('\n'); }));
    // The opener got the root URL with its trailing slash; the newline comes from the script's
    // echo.
    EXPECT_EQ(test_support::read_text(opened), "http://127.0.0.1:" + std::to_string(port) + "/\n");
    // Finishing onboarding here is what keeps the next start from opening a tab.
    ASSERT_EQ(post("/api/finish").status, 200);
    stop();
    EXPECT_NE(log_text().find("останавливаюсь"), std::string::npos);
    // Removed so that a later open would show up as a new file.
    fs::remove(opened);

    start();  // onboarding finished: no tab of its own
    // The second run must have an interface, or the checks below would go to port 0.
    ASSERT_NE(port, 0);
    EXPECT_EQ(get("/api/pulse").status, 200);
    stop();

    ASSERT_EQ(post("/api/reset").status, 0);  // the server went with the daemon
    // Applies from the next start on, when the config is rewritten.
    config_extra = {{"open_browser", false}};
    // Clearing the settings also clears onboarding_done, so the next start counts as a first run.
    home.execute("DELETE FROM settings");  // a first run again, but with the opening switched off
    start();
    EXPECT_EQ(get("/api/pulse").status, 200);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // room for an opener that should not run
    EXPECT_FALSE(fs::exists(opened));
}

TEST_F(UiDaemon, NoUiAndUiPortOptions) {
    // The port handed to --ui-port below; the test only requires the daemon to listen there.
    int other = test_support::free_port_run(10);
    game(1, 0);
    start({"--ui-port", std::to_string(other)});
    EXPECT_EQ(port, other);
    stop();

    // start() would wait for an interface, so this run is launched directly with a fresh log.
    home.clear_log();
    game(2, 0);  // one more battle, for the daemon without interface to collect
    home.start_agent({"--dry-run", "--no-ui"});
    ASSERT_TRUE(eventually([&] { return home.battles() == 2; }));
    // No interface address line is logged, and the first port takes no connection.
    EXPECT_EQ(log_text().find("UI: "), std::string::npos);
    EXPECT_EQ(http(first_port, "GET", "/api/pulse").status, 0);
}

// ---- onboarding and status ----

TEST_F(UiDaemon, StateCarriesItsKeysInOrderAndNeverTheToken) {
    game(2, 2);
    start();
    // Both battles must be counted before the state is read, or the queue and battle counts below
    // could lag.
    ASSERT_TRUE(eventually([&] { return json(get("/api/pulse"))["n"] == 2; }));
    Json state = json(get("/api/state"));
    std::vector<std::string> keys;
    // items() keeps the answer's order, so this checks the key order and not only the key set.
    for (auto& [key, value] : state.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"onboarding_done", "platform", "msix", "chain", "queue", "battles",
                                              "verified", "autostart", "health", "config"}));
    EXPECT_EQ(state["platform"], "linux");
    EXPECT_EQ(state["msix"], false);
    EXPECT_EQ(state["queue"], (Json{{"pending", 2}}));
    EXPECT_EQ(state["battles"].size(), 2u);
    // Nothing is verified before any verify call.
    EXPECT_EQ(state["verified"], nullptr);
    // Start-on-play exists only on macOS and Windows.
    EXPECT_EQ(state["autostart"], (Json{{"supported", false}, {"enabled", false}, {"platform", "linux"},
                                        {"mechanism", "none"}, {"watch_paths", Json::array()}}));
    EXPECT_EQ(state["health"], (Json{{"queue", {{"pending", 2}}}, {"last_error", nullptr}, {"backend_ok", true}}));
    Json config = state["config"];
    EXPECT_EQ(config["backend_url"], home.refused_backend_url());
    // The token is reported only as a flag that one is set.
    EXPECT_EQ(config["api_token_set"], true);
    EXPECT_EQ(config["replay_dirs"], Json::array({(dava / "replays").string()}));

    Json chain = state["chain"];
    EXPECT_EQ(chain["results_dirs"], Json::array({(dava / "battle_results").string()}));
    std::vector<std::string> ids;
    // Each link carries exactly five keys: id, label, ok, detail and hint.
    for (const Json& link : chain["links"]) {
        ids.push_back(link["id"]);
        EXPECT_EQ(link.size(), 5u);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"client", "recording", "parse"}));
    EXPECT_EQ(chain["links"][0]["ok"], true);
    EXPECT_EQ(chain["links"][0]["detail"], (dava / "replays").string());
    EXPECT_EQ(chain["links"][0]["hint"], "Укажи путь вручную, если игра стоит нестандартно.");
    EXPECT_EQ(chain["links"][1]["ok"], true);
    EXPECT_EQ(chain["links"][1]["detail"], "20240501_000000_5_1000000001.wotbreplay");
    // Without a verify, the parse link stays not ok.
    EXPECT_EQ(chain["links"][2], (Json{{"id", "parse"}, {"label", "Разбор боя"}, {"ok", false},
                                       {"detail", "нечего разбирать"},
                                       {"hint", "Проверим на последнем бою, что данные читаются."}}));

    Json pulse = json(get("/api/pulse"));
    EXPECT_EQ(pulse["n"], 2);
    EXPECT_GT(pulse["t"].get<double>(), 1e9);
    EXPECT_EQ(pulse["health"]["backend_ok"], true);

    // Covers reads and writes, headers included, since raw holds the whole answer.
    for (RawResponse answer : {get("/api/state"), get("/api/pulse"), post("/api/verify"), post("/api/finish"),
                               post("/api/rescan"), post("/api/config", std::string(R"({"send_raw": false})"))}) {
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.raw.find("s3cret-token"), std::string::npos);
    }
}

TEST_F(UiDaemon, VerifyFinishAndResetWalkTheOnboarding) {
    game(2, 0);
    start();
    Json verified = json(post("/api/verify"));
    ASSERT_EQ(verified["ok"], true) << verified;
    Json battle = verified["battle"];
    std::vector<std::string> keys;
    for (auto& [key, value] : battle.items()) keys.push_back(key);
    // The summary's keys must come in this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"file", "map_name", "result", "room_type", "finished_at", "nickname",
                                              "tank_name", "damage_dealt", "credits_total", "xp_total", "free_xp",
                                              "players", "unknown_tags"}));
    EXPECT_EQ(battle["file"], "20240501_000000_5_1000000001.wotbreplay");
    EXPECT_GT(battle["players"].get<int>(), 0);
    EXPECT_EQ(verified["suspicious"], false);
    // What --parse reads from the same file is what the summary shows.
    auto parsed = test_support::run_agent({"--parse", (dava / "replays" / battle["file"].get<std::string>()).string()});
    Json record = Json::parse(parsed.out);
    EXPECT_EQ(battle["damage_dealt"], record["author"]["damage_dealt"]);
    EXPECT_EQ(battle["map_name"], record["battle"]["map_name"]);
    EXPECT_EQ(battle["nickname"], record["author"]["nickname"]);

    Json state = json(get("/api/state"));
    // The last verified battle is kept and shown in the state.
    EXPECT_EQ(state["verified"], battle);
    EXPECT_EQ(state["chain"]["links"][2]["ok"], true);
    // With map_name "Alpha" and damage_dealt 1500 the detail reads "Alpha, урон 1500".
    EXPECT_EQ(state["chain"]["links"][2]["detail"],
              battle["map_name"].get<std::string>() + ", урон " + std::to_string(battle["damage_dealt"].get<int64_t>()));

    Json finished = json(post("/api/finish"));
    EXPECT_EQ(finished["status"], "ok");
    EXPECT_EQ(finished["state"]["onboarding_done"], true);
    // Finishing stores the text true under onboarding_done.
    EXPECT_EQ(sql_column(db, "SELECT value FROM settings WHERE key = 'onboarding_done'"), std::vector<std::string>{"true"});

    // Reset clears both the onboarding flag and the verified battle, and the parse link goes back
    // to not ok.
    Json reset = json(post("/api/reset"));
    EXPECT_EQ(reset["status"], "ok");
    state = json(get("/api/state"));
    EXPECT_EQ(state["onboarding_done"], false);
    EXPECT_EQ(state["verified"], nullptr);
    EXPECT_EQ(state["chain"]["links"][2]["ok"], false);
}

TEST_F(UiDaemon, VerifyExplainsWhatIsMissing) {
    fs::create_directories(dava / "replays");
    // game() is not called here, so the empty replay folder is named in the config by hand.
    config_extra = {{"replay_dirs", std::vector<std::string>{(dava / "replays").string()}}};
    start();
    EXPECT_EQ(json(post("/api/verify")),
              (Json{{"ok", false}, {"error", "В папке нет ни одного боя. Включи запись реплеев и сыграй бой."}}));
    // A battle still being played: its replay has no results yet.
    test_support::forge({"replay", "--out", (dava / "replays/20240601_1200_x.wotbreplay").string(), "--omit-results"});
    EXPECT_EQ(json(post("/api/verify"))["error"],
              "Похоже, бой ещё не завершён (нет battle_results.dat). Доиграй и нажми снова.");
    // A finished replay whose results do not decode names itself; nothing is stored.
    fs::path broken_file = dava / "replays/20240601_1300_y.wotbreplay";
    // Needs python3 on the PATH to write a zip whose results entry cannot be decoded.
    auto zipped = test_support::run_shell(
        "python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], 'w'); "
        "z.writestr('battle_results.dat', b'garbage'); z.close()\" " + test_support::shell_quote(broken_file.string()));
    ASSERT_EQ(zipped.status, 0) << zipped.err;
    Json broken = json(post("/api/verify"));
    EXPECT_EQ(broken["ok"], false);
    // The error starts with the broken file's name and a colon.
    EXPECT_EQ(broken["error"].get<std::string>().rfind("20240601_1300_y.wotbreplay: ", 0), 0u) << broken;
    EXPECT_EQ(json(get("/api/state"))["verified"], nullptr);
    // The recording link names the garbage file, the one verify read.
    EXPECT_EQ(json(get("/api/state"))["chain"]["links"][1]["detail"], "20240601_1300_y.wotbreplay");
}

TEST_F(UiDaemon, VerifyFallsBackToBattleResultsAndFlagsEmptyBattles) {
    // Results files only, and no replay folder at all.
    game(0, 2);
    fs::remove(dava / "replays");
    start();
    Json verified = json(post("/api/verify"));
    ASSERT_EQ(verified["ok"], true) << verified;
    // Verify took a results file, whose name ends in _full.dat.
    EXPECT_TRUE(verified["battle"]["file"].get<std::string>().ends_with("_full.dat"));
    Json state = json(get("/api/state"));
    // Results but no replay folder: the client is found, its detail says the replays are not.
    EXPECT_EQ(state["chain"]["links"][0]["ok"], true);
    EXPECT_EQ(state["chain"]["links"][0]["detail"], "не найдена");

    // An empty battle decodes, is stored and flagged.
    fs::path replays = home / "empty";
    fs::create_directories(replays);
    test_support::forge({"replay", "--out", (replays / "20300101_0000_empty.wotbreplay").string()});
    // Points the daemon at a folder holding only the forged empty replay.
    ASSERT_EQ(post("/api/config", core::dump(Json{{"replay_dirs", {replays.string()}}}, core::JsonStyle::spaced)).status, 200);
    Json empty = json(post("/api/verify"));
    ASSERT_EQ(empty["ok"], true) << empty;
    EXPECT_EQ(empty["battle"]["file"], "20300101_0000_empty.wotbreplay");
    // The empty battle passes verify but is marked suspicious.
    EXPECT_EQ(empty["suspicious"], true);
    EXPECT_EQ(json(get("/api/state"))["chain"]["links"][2]["ok"], true);
}

TEST_F(UiDaemon, RescanForgetsSavedFoldersAndFindsTheGameAgain) {
    game(1, 1);
    fs::path elsewhere = home / "elsewhere";
    fs::create_directories(elsewhere);
    start();
    // Saved folders that no longer point at the game, with the results list empty.
    ASSERT_EQ(post("/api/config", core::dump(Json{{"replay_dirs", {elsewhere.string()}}, {"results_dirs", Json::array()}},
                                             core::JsonStyle::spaced))
                  .status,
              200);
    EXPECT_EQ(json(get("/api/state"))["config"]["replay_dirs"], Json::array({elsewhere.string()}));
    // Rescan drops the saved folders and searches again, finding the home's replay and results
    // folders.
    Json rescan = json(post("/api/rescan"));
    EXPECT_EQ(rescan["replays"], Json::array({(dava / "replays").string()}));
    EXPECT_EQ(rescan["battle_results"], Json::array({(dava / "battle_results").string()}));
    EXPECT_EQ(rescan["state"]["config"]["replay_dirs"], rescan["replays"]);
    // The stored value is the spaced JSON dump of the found list.
    EXPECT_EQ(sql_column(db, "SELECT value FROM settings WHERE key = 'replay_dirs'"),
              std::vector<std::string>{core::dump(rescan["replays"], core::JsonStyle::spaced)});
}

}  // namespace
