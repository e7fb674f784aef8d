// The desktop-integration routes of the real daemon: autostart, the update check and the assisted
// install, the backend pass-through and the picture actions, and session notifications. Each test
// starts the built program with KORVANE_PLATFORM set to the system it plays, the backend double as
// every backend address, and recording stand-ins first on PATH for the system tools it runs.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "core/json.h"
#include "core/text.h"
#include "support/agent_home.h"
#include "support/backend_double.h"
#include "support/eventually.h"
#include "support/forge.h"
#include "support/raw_http.h"
#include "support/stand_ins.h"

namespace fs = std::filesystem;
using core::Json;
using test_support::Answer;
using test_support::BackendDouble;
using test_support::eventually;
using test_support::RawResponse;
using namespace std::chrono_literals;

namespace {

using Calls = std::vector<std::vector<std::string>>;

const char* const TOKEN = "s3cret-token-7Qx2";
const char* const VERSION_PATH = "/api/wotb/version";

// Bytes of every value, the same for the same size.
std::string blob(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    }
    return out;
}

// 1234567 as "1 234 567".
std::string grouped(long value) {
    std::string digits = std::to_string(value);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<std::size_t>(at), " ");
    }
    return digits;
}

std::size_t code_points(const std::string& text) {
    std::size_t count = 0;
    for (char c : text) {
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return count;
}

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class ServicesE2E : public ::testing::Test {
protected:
    test_support::ToolStandIns tools;  // first on PATH, which the daemon inherits
    BackendDouble backend;             // version check, image download, public views, sharing
    test_support::AgentHome home;      // made after those, so the daemon ends before them
    fs::path db = home.db();
    fs::path replays = home / "game/replays";
    fs::path results = home / "game/battle_results";
    fs::path agents = home / "LaunchAgents";
    fs::path tmp = home / "tmp";
    fs::path volumes = home / "volumes";  // stands for "/" when the daemon lists a mount point
    int port = 0;
    int starts = 0;

    void SetUp() override {
        for (const fs::path& dir : {replays, results, tmp}) {
            fs::create_directories(dir);
        }
        // Tools that only have to be there and be recorded.
        for (const char* tool : {"launchctl", "osascript", "open", "xdg-open", "explorer"}) {
            tools.define(tool, "");
        }
        home.write_config({{"open_browser", false},
                           {"replay_dirs", std::vector<std::string>{replays.string()}},
                           {"results_dirs", std::vector<std::string>{results.string()}}});
        for (const std::string& assignment : std::vector<std::string>{
                 "APPDATA=" + (home / "appdata").string(),
                 "TMPDIR=" + tmp.string(),
                 "KORVANE_BACKEND_TOKEN=" + std::string(TOKEN),
                 "KORVANE_VERSION_URL=" + backend.url(VERSION_PATH),
                 "KORVANE_TANKOPEDIA_BASE=" + backend.url("/"),
                 "KORVANE_LAUNCHAGENT_DIR=" + agents.string(),
                 "KORVANE_VOLUMES_ROOT=" + volumes.string(),
                 "KORVANE_NO_TELEMETRY=1",
             }) {
            home.set_env(assignment);
        }
    }

    void TearDown() override { stop(); }

    // Starts the daemon as `word`'s system on a fresh log and waits for its interface;
    // `extra_env` replaces the defaults of the same names for this run.
    void start(const std::string& word, const std::vector<std::string>& extra_env = {}) {
        stop();
        home.clear_log();
        std::vector<std::string> env = {"KORVANE_PLATFORM=" + word};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        home.start_agent({"--dry-run", "-v"}, env);
        ++starts;
        port = home.wait_for_ui();
        ASSERT_NE(port, 0) << log_text();
    }

    void stop() {
        if (!home.agent()) {
            return;
        }
        EXPECT_EQ(home.stop_agent(), 0) << log_text();
        // The access token reaches the sharing service and nothing else: never the log, even at -v.
        EXPECT_EQ(log_text().find(TOKEN), std::string::npos) << log_text();
    }

    std::string log_text() const { return home.log_text(); }

    RawResponse get(const std::string& target) { return test_support::http(port, "GET", target); }
    RawResponse post(const std::string& target, const std::string& body) {
        return test_support::http(port, "POST", target, {}, body);
    }
    static Json json(const RawResponse& response) { return Json::parse(response.body); }

    std::string version_target(const std::string& word) const {
        return std::string(VERSION_PATH) + "?platform=" + word + "&current=0.1.15";
    }

    // The stand-in calls logged after the first `skip` of them.
    Calls calls_after(std::size_t skip) const {
        Calls all = tools.calls();
        return Calls(all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())), all.end());
    }
};

// ---- start-on-play -------------------------------------------------------------------------

struct AutostartWord {
    const char* word;
    const char* mechanism;
};

void PrintTo(const AutostartWord& p, std::ostream* os) { *os << p.word; }

class AutostartE2E : public ServicesE2E, public ::testing::WithParamInterface<AutostartWord> {};

// The command line is not the packaged application: the switch is offered nowhere, whatever the
// system. Switching off still clears a login agent that a packaged install left behind on macOS.
TEST_P(AutostartE2E, CommandLineOffersNoAutostartAndSwitchingOffClearsAnOldTrigger) {
    const AutostartWord& p = GetParam();
    fs::create_directories(agents);
    fs::path plist = agents / "quenvale.watch.plist";
    test_support::write_text(plist, "<plist version=\"1.0\"><dict/></plist>\n");
    start(p.word);

    Json status = Json::parse(std::string(R"({"supported": false, "enabled": false, "platform": ")") + p.word +
                              R"(", "mechanism": ")" + p.mechanism + R"(", "watch_paths": []})");
    RawResponse got = get("/api/autostart");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, core::dump(status, core::JsonStyle::spaced));
    EXPECT_EQ(json(get("/api/state"))["autostart"], status);

    for (const char* on : {R"({"enabled": true})", R"({"enabled": 1})", R"({"enabled": "no"})", R"({"enabled": [0]})"}) {
        RawResponse refused = post("/api/autostart", on);
        EXPECT_EQ(refused.status, 400) << on;
        EXPECT_EQ(refused.body, R"({"ok": false, "error": "unsupported"})") << on;
    }
    EXPECT_TRUE(tools.calls_of("launchctl").empty());
    EXPECT_TRUE(fs::exists(plist));

    Json switched_off = Json{{"ok", true}};
    for (auto& [key, value] : status.items()) {
        switched_off[key] = value;
    }
    for (const char* off : {R"({"enabled": 0})", R"({"enabled": ""})", "{}", R"({"enabled": null})", R"({"enabled": false})"}) {
        RawResponse answer = post("/api/autostart", off);
        EXPECT_EQ(answer.status, 200) << off;
        EXPECT_EQ(answer.body, core::dump(switched_off, core::JsonStyle::spaced)) << off;
    }
    if (std::string(p.word) == "darwin") {
        // Unloaded once and removed by the first switch-off; the later ones find nothing to do.
        EXPECT_EQ(tools.calls_of("launchctl"), (Calls{{"unload", plist.string()}}));
        EXPECT_FALSE(fs::exists(plist));
    } else {
        EXPECT_TRUE(tools.calls_of("launchctl").empty());
        EXPECT_TRUE(fs::exists(plist));  // not this system's trigger
    }
    EXPECT_EQ(json(get("/api/autostart")), status);
}

INSTANTIATE_TEST_SUITE_P(Words, AutostartE2E,
                         ::testing::Values(AutostartWord{"darwin", "launchd-watchpaths"},
                                           AutostartWord{"win32", "registry-run"}, AutostartWord{"linux", "none"}),
                         [](const auto& info) { return std::string(info.param.word); });

// ---- update check ---------------------------------------------------------------------------

// One installation over five runs: a newer release is found and kept, a failing backend leaves it,
// the store package neither asks nor shows, and an up-to-date answer clears it.
TEST_F(ServicesE2E, UpdateCheckKeepsItsRecordAcrossRunsAndWords) {
    backend.route(version_target("darwin"),
                  Answer(200, R"({"latest": "0.2.0", "min_supported": "0.1.16", "mandatory": false,
                                  "url": "https://korvane.example/r/0.2.0", "download_url": "https://korvane.example/a.dmg",
                                  "notes": "Быстрее"})"));
    backend.route(version_target("win32"), Answer(503, R"({"error": "maintenance"})"));
    backend.route(version_target("linux"), Answer(200, "<html>maintenance</html>"));

    double before = std::floor(wall_now());
    start("darwin");
    // The daemon checks once at start; the answer shows in a later request.
    ASSERT_TRUE(eventually([&] { return !json(get("/api/version"))["update"].is_null(); })) << log_text();
    Json answer = json(get("/api/version"));
    Json record = answer["update"];
    ASSERT_TRUE(record["checked_at"].is_number_integer()) << answer;
    EXPECT_GE(record["checked_at"].get<double>(), before);
    EXPECT_LE(record["checked_at"].get<double>(), wall_now());
    EXPECT_EQ(core::dump(answer, core::JsonStyle::spaced),
              R"({"current": "0.1.15", "platform": "darwin", "update": {"current": "0.1.15", "latest": "0.2.0", )"
              R"("url": "https://korvane.example/r/0.2.0", "download_url": "https://korvane.example/a.dmg", )"
              R"("notes": "Быстрее", "mandatory": true, "checked_at": )" +
                  std::to_string(record["checked_at"].get<int64_t>()) + "}}");
    for (int i = 0; i < 3; ++i) {
        get("/api/version");  // within 600 s of the start-up check: nothing more is asked
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(backend.count(version_target("darwin")), 1u);
    for (const auto& request : backend.requests()) {
        if (request.target == version_target("darwin")) {
            EXPECT_EQ(request.header("Accept"), "application/json");
            EXPECT_EQ(request.header("User-Agent"), "korvane-agent/0.1.15");
            EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + TOKEN);
        }
    }
    EXPECT_EQ(get("/api/update/status").body, R"({"status": "idle"})");

    // Windows, and the backend fails: the banner stays; the install button falls back to the page.
    start("win32");
    ASSERT_TRUE(eventually([&] { return backend.count(version_target("win32")) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Json kept = json(get("/api/version"));
    EXPECT_EQ(kept["platform"], "win32");
    EXPECT_EQ(kept["update"], record);
    RawResponse fallback = post("/api/update/install", "");
    EXPECT_EQ(fallback.status, 200);
    EXPECT_EQ(fallback.body, R"({"status": "fallback", "url": "https://korvane.example/r/0.2.0"})");
    EXPECT_EQ(get("/api/update/status").body, R"({"status": "idle"})");

    // The Windows store package delivers its own updates: no request, no banner, no install.
    start("win32", {"KORVANE_MSIX=1"});
    EXPECT_EQ(json(get("/api/state"))["msix"], true);
    EXPECT_EQ(json(get("/api/version"))["update"], nullptr);
    RawResponse none = post("/api/update/install", "");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, R"({"error": "обновления нет"})");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(backend.count(version_target("win32")), 1u);

    // Linux, and the backend answers something that is not JSON: the banner stays, and the
    // install falls back to the page here too.
    start("linux");
    ASSERT_TRUE(eventually([&] { return backend.count(version_target("linux")) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(json(get("/api/version"))["update"], record);
    EXPECT_EQ(post("/api/update/install", "").body, R"({"status": "fallback", "url": "https://korvane.example/r/0.2.0"})");

    // macOS again, and the player has updated: the record goes, and with it the install.
    backend.route(version_target("darwin"), Answer(200, R"({"latest": "0.1.15", "url": "https://korvane.example/r"})"));
    start("darwin");
    ASSERT_TRUE(eventually([&] { return backend.count(version_target("darwin")) == 2; }));
    ASSERT_TRUE(eventually([&] { return json(get("/api/version"))["update"].is_null(); }));
    RawResponse gone = post("/api/update/install", "");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, R"({"error": "обновления нет"})");
    EXPECT_EQ(test_support::sql_column(db, "SELECT value FROM settings WHERE key = 'update_info'"),
              std::vector<std::string>{"null"});
    EXPECT_TRUE(tools.calls_of("hdiutil").empty());
}

// ---- assisted install on macOS ----------------------------------------------------------------

const char* const TEAM_OK = "echo 'Identifier=app.korvane.agent' >&2; echo 'TeamIdentifier=K8RV3QZ7LM' >&2";
const char* const GATEKEEPER_OK = "echo \"$5: accepted\" >&2; echo 'source=Notarized Developer ID' >&2";

// hdiutil that mounts the image at "/Volumes/<volume>" (and detaches quietly).
std::string hdiutil_mounting(const std::string& volume) {
    return "if [ \"$1\" = attach ]; then printf '/dev/disk4\\tGUID_partition_scheme\\t\\n"
           "/dev/disk4s1\\tApple_HFS\\t/Volumes/" + volume + "\\n'; fi";
}

class AssistedInstall : public ServicesE2E {
protected:
    fs::path dmg = tmp / "KorvaneAgent-update.dmg";

    void SetUp() override {
        ServicesE2E::SetUp();
        fs::create_directories(volumes / "Volumes/Korvane Agent/KorvaneAgent.app/Contents");
        fs::create_directories(volumes / "Volumes/Empty/Docs");
        backend.route(version_target("darwin"), Answer(200, R"({"latest": "0.2.0", "url": "https://korvane.example/r",
                                                              "download_url": ")" + backend.url("/u.dmg") + "\"}"));
        tools.define("hdiutil", hdiutil_mounting("Korvane Agent"));
        tools.define("spctl", GATEKEEPER_OK);
        tools.define("codesign", TEAM_OK);
        start("darwin");
        ASSERT_TRUE(eventually([&] { return !json(get("/api/version"))["update"].is_null(); })) << log_text();
    }

    // Asks for the install, expects a fresh start, and waits for the attempt to end.
    Json install() {
        RawResponse started = post("/api/update/install", "");
        EXPECT_EQ(started.status, 200);
        EXPECT_EQ(started.body, R"({"status": "downloading", "pct": 0})");
        Json state;
        EXPECT_TRUE(eventually([&] {
            state = json(get("/api/update/status"));
            return state["status"] == "mounted" || state["status"] == "error";
        })) << state;
        return state;
    }
};

TEST_F(AssistedInstall, HappyPathsOpenTheVerifiedVolumeAndTwoRequestsStartOneDownload) {
    std::string image = blob(3 * 65536 + 123);
    fs::path app = "/Volumes/Korvane Agent/KorvaneAgent.app";
    Calls opened_volume = {
        {"hdiutil", "attach", "-nobrowse", "-readonly", dmg.string()},
        {"spctl", "--assess", "--type", "execute", "-vv", app.string()},
        {"codesign", "-dv", "--verbose=2", app.string()},
        {"open", "/Volumes/Korvane Agent"},
    };

    // Without Content-Length the progress stays at 0 until the end; a second request meanwhile
    // answers the running state and starts nothing.
    backend.route("/u.dmg", Answer(200, image).in_chunks().stalled_after(65536));
    std::size_t before = tools.calls().size();
    EXPECT_EQ(post("/api/update/install", "").body, R"({"status": "downloading", "pct": 0})");
    ASSERT_TRUE(eventually([&] { return fs::exists(dmg) && fs::file_size(dmg) == 65536; }));
    EXPECT_EQ(get("/api/update/status").body, R"({"status": "downloading", "pct": 0})");
    RawResponse again = post("/api/update/install", "");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, R"({"status": "downloading", "pct": 0})");
    backend.release();
    Json state;
    ASSERT_TRUE(eventually([&] { return (state = json(get("/api/update/status")))["status"] == "mounted"; })) << state;
    EXPECT_EQ(core::dump(state, core::JsonStyle::spaced), R"({"status": "mounted", "mount": "/Volumes/Korvane Agent"})");
    EXPECT_EQ(backend.count("/u.dmg"), 1u);
    EXPECT_EQ(test_support::read_text(dmg), image);
    EXPECT_EQ(calls_after(before), opened_volume);
    for (const auto& request : backend.requests()) {
        if (request.target == "/u.dmg") {
            EXPECT_EQ(request.header("User-Agent"), "korvane-agent/0.1.15");
            EXPECT_FALSE(request.header("Authorization"));
        }
    }

    // With Content-Length, and again after "mounted": the image is fetched anew over the old one.
    std::string second = blob(70000);
    backend.route("/u.dmg", Answer(200, second));
    before = tools.calls().size();
    EXPECT_EQ(install()["status"], "mounted");
    EXPECT_EQ(backend.count("/u.dmg"), 2u);
    EXPECT_EQ(test_support::read_text(dmg), second);
    EXPECT_EQ(calls_after(before), opened_volume);
}

TEST_F(AssistedInstall, EveryFailureEndsInErrorNeverOpensAndDetachesWhatItMounted) {
    struct Case {
        const char* name;
        Answer image;
        std::string hdiutil;
        std::string spctl;
        std::string codesign;
        std::string error;
        const char* mounted;  // the volume to detach, or nullptr when nothing was mounted
    } cases[] = {
        {"download refused", Answer(404, "gone"), "", "", "", "HTTP Error 404", nullptr},
        {"image over 300 MiB", Answer(200), "", "", "",
         "файл обновления подозрительно большой", nullptr},
        {"attach fails", Answer(200, "dmg"), "echo ' hdiutil: attach failed - no mountable file systems ' >&2; exit 1",
         "", "", "hdiutil attach: hdiutil: attach failed - no mountable file systems", nullptr},
        {"no mount point", Answer(200, "dmg"), "echo '/dev/disk4\tGUID_partition_scheme'", "", "",
         "точка монтирования не найдена", nullptr},
        {"no application", Answer(200, "dmg"), hdiutil_mounting("Empty"), "", "", ".app внутри dmg не найден",
         "/Volumes/Empty"},
        {"gatekeeper rejects", Answer(200, "dmg"), "", "echo 'KorvaneAgent.app: rejected' >&2; exit 3", "",
         "Gatekeeper отклонил: KorvaneAgent.app: rejected", "/Volumes/Korvane Agent"},
        {"gatekeeper silent", Answer(200, "dmg"), "", "echo 'KorvaneAgent.app: unknown' >&2", "",
         "Gatekeeper отклонил: KorvaneAgent.app: unknown", "/Volumes/Korvane Agent"},
        {"another team", Answer(200, "dmg"), "", "", "echo 'TeamIdentifier=ZZ9PLURALZ' >&2",
         "подпись не нашей команды — установка отменена", "/Volumes/Korvane Agent"},
        {"our team as a prefix", Answer(200, "dmg"), "", "", "echo 'TeamIdentifier=K8RV3QZ7LMX' >&2",
         "подпись не нашей команды — установка отменена", "/Volumes/Korvane Agent"},
        {"codesign says nothing", Answer(200, "dmg"), "", "", "exit 1", "подпись не нашей команды — установка отменена",
         "/Volumes/Korvane Agent"},
    };
    backend.release();  // the oversized image flows (and is cut off) without waiting
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool oversized = std::string(c.name) == "image over 300 MiB";
        // Served with its length declared, so the limit is seen before the body comes.
        backend.route("/u.dmg", oversized ? Answer(200, std::string(314572801, 'x')).stalled_after(65536) : c.image);
        tools.define("hdiutil", c.hdiutil.empty() ? hdiutil_mounting("Korvane Agent") : c.hdiutil);
        tools.define("spctl", c.spctl.empty() ? GATEKEEPER_OK : c.spctl);
        tools.define("codesign", c.codesign.empty() ? TEAM_OK : c.codesign);
        std::size_t before = tools.calls().size();

        Json state = install();
        EXPECT_EQ(core::dump(state, core::JsonStyle::spaced),
                  core::dump(Json{{"status", "error"}, {"error", c.error}}, core::JsonStyle::spaced));
        Calls calls = calls_after(before);
        for (const auto& call : calls) {
            EXPECT_NE(call[0], "open") << "a failed image was opened";
        }
        Calls detaches;
        for (const auto& call : calls) {
            if (call[0] == "hdiutil" && call.size() > 1 && call[1] == "detach") {
                detaches.push_back(call);
            }
        }
        if (c.mounted) {
            // Detached once, as the attempt's last step.
            EXPECT_EQ(detaches, (Calls{{"hdiutil", "detach", c.mounted}}));
            EXPECT_EQ(calls.back(), (std::vector<std::string>{"hdiutil", "detach", c.mounted}));
        } else {
            EXPECT_TRUE(detaches.empty());
        }
        if (oversized) {
            backend.route("/u.dmg", Answer(404));  // lets the 300 MiB go
        }
        if (c.image.status != 200 || oversized) {
            EXPECT_TRUE(calls.empty());  // nothing downloaded, nothing mounted
        }
    }
    EXPECT_NE(log_text().find("ассистированное обновление не удалось: подпись не нашей команды"), std::string::npos);
}

// ---- backend pass-through and sharing -----------------------------------------------------------

TEST_F(ServicesE2E, PublicViewsPassThroughAndSharingCarriesTheTokenOnlyToTheBase) {
    BackendDouble elsewhere;  // another host: where a redirect of the share would lead
    backend.route("/api/wotb/leaderboard?period=week&server=NA",
                  Answer(200, R"({"rows": [1]})").with_header("Content-Type", "text/html"));
    backend.route("/api/wotb/users/search?nick=%D0%9A%D0%BE%D1%82+X&limit=5", Answer(400, R"({"error":"short nick"})"));
    backend.route("/api/wotb/battle/a%2Fb", Answer(404, ""));
    backend.route("/api/wotb/tanks/profitability?region=eu&tier=10", Answer(503, ""));
    backend.route("/api/share", Answer(201, R"({"id": "s1"})"));
    start("linux");

    struct Case {
        const char* local;
        int status;
        const char* body;
        const char* backend_target;  // nullptr: the backend is not asked
    } cases[] = {
        {"/api/leaderboard?period=week&foo=1&metric=&server=NA&server=EU", 200, R"({"rows": [1]})",
         "/api/wotb/leaderboard?period=week&server=NA"},
        {"/api/users-search?limit=5&nick=%D0%9A%D0%BE%D1%82%20X", 400, R"({"error":"short nick"})",
         "/api/wotb/users/search?nick=%D0%9A%D0%BE%D1%82+X&limit=5"},
        {"/api/match?id=a%2Fb", 404, R"({"error":"backend error"})", "/api/wotb/battle/a%2Fb"},
        {"/api/profitability?tier=10&region=eu", 503, R"({"error":"backend error"})",
         "/api/wotb/tanks/profitability?region=eu&tier=10"},
        {"/api/match", 400, R"({"error": "id required"})", nullptr},
    };
    for (const Case& c : cases) {
        RawResponse answer = get(c.local);
        EXPECT_EQ(answer.status, c.status) << c.local << "\n" << answer.raw;
        EXPECT_EQ(answer.body, c.body) << c.local;
        EXPECT_EQ(answer.header("content-type"), "application/json; charset=utf-8") << c.local;
        if (c.backend_target) {
            EXPECT_EQ(backend.count(c.backend_target), 1u) << c.local;
        }
    }
    EXPECT_EQ(backend.count("/api/wotb/battle/"), 0u);

    std::string picture = blob(3000);
    std::string title(250, 'T');
    RawResponse shared = post("/api/share-upload", Json{{"data", "data:image/png;base64," + core::base64_encode(picture)},
                                                        {"title", "Бой " + title},
                                                        {"subtitle", ""},
                                                        {"arena_unique_id", "1000000001"}}
                                                       .dump());
    EXPECT_EQ(shared.status, 200) << shared.raw;
    EXPECT_EQ(shared.body, R"({"id": "s1"})");

    // What reached the backend: the token on the share only, never on the public views.
    bool saw_share = false;
    for (const auto& request : backend.requests()) {
        if (request.target == "/api/share") {
            saw_share = true;
            EXPECT_EQ(request.method, "POST");
            EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + TOKEN);
            EXPECT_EQ(request.header("Content-Type"), "application/json");
            EXPECT_EQ(request.header("User-Agent"), "korvane-agent");
            std::string cut = "\\u0411\\u043e\\u0439 " + std::string(196, 'T');  // 200 characters
            EXPECT_EQ(request.body, R"({"kind":"battle","title":")" + cut +
                                        R"(","subtitle":null,"arena_unique_id":"1000000001","lang":"en","image_base64":"data:image/png;base64,)" +
                                        core::base64_encode(picture) + "\"}");
        } else if (request.target.rfind("/api/wotb/", 0) == 0 && request.target.rfind(VERSION_PATH, 0) != 0) {
            EXPECT_FALSE(request.header("Authorization")) << request.target;
            EXPECT_EQ(request.header("User-Agent"), "korvane-agent") << request.target;
        }
    }
    EXPECT_TRUE(saw_share);

    // A share that the base redirects to another host: the token stays behind.
    backend.route("/api/share", Answer(307).with_header("Location", elsewhere.url("/landing")));
    elsewhere.route("/landing", Answer(200, R"({"id": "s2"})"));
    RawResponse moved = post("/api/share-upload", Json{{"image_base64", core::base64_encode(picture)}}.dump());
    EXPECT_EQ(moved.body, R"({"id": "s2"})");
    ASSERT_EQ(elsewhere.count("/landing"), 1u);
    EXPECT_FALSE(elsewhere.requests().at(0).header("Authorization"));
    EXPECT_EQ(backend.count("/api/share"), 2u);

    // A base that nobody answers: 502 with a short detail, from the views and the share alike.
    test_support::RefusingPort nobody;
    start("linux", {"KORVANE_TANKOPEDIA_BASE=" + nobody.url("")});
    for (RawResponse answer : {get("/api/feed?ids=1"), post("/api/share-upload", Json{{"data", "AAAA"}}.dump())}) {
        EXPECT_EQ(answer.status, 502) << answer.raw;
        Json body = json(answer);
        EXPECT_EQ(body["error"], "backend unavailable");
        ASSERT_TRUE(body["detail"].is_string());
        std::string detail = body["detail"];
        EXPECT_FALSE(detail.empty());
        EXPECT_LE(code_points(detail), 200u);
    }
}

struct RevealWord {
    const char* word;
    const char* tool;
    bool shows_folder;         // the opener gets the folder, not the file
    const char* select_flag;   // the argument before the path, or nullptr
};

void PrintTo(const RevealWord& p, std::ostream* os) { *os << p.word; }

class SaveImageE2E : public ServicesE2E, public ::testing::WithParamInterface<RevealWord> {};

TEST_P(SaveImageE2E, SavesToTheDesktopWithACleanNameAndRevealsIt) {
    const RevealWord& p = GetParam();
    start(p.word);
    std::string picture = blob(5000);
    std::string data = "data:image/png;base64," + core::base64_encode(picture);

    struct Case {
        Json name;
        const char* saved;
    } cases[] = {
        {nullptr, "korvane.png"},  // no Desktop folder yet: the home folder
        {"../Shot.PNG", "..Shot.PNG"},
        {"Бой 1/2:3", "Бой123.png"},
        {"///", "korvane.png"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        if (i == 1) {
            fs::create_directories(home / "Desktop");
        }
        fs::path folder = i == 0 ? home.path() : home / "Desktop";
        fs::path target = folder / c.saved;
        Json body = {{"data", data}};
        if (!c.name.is_null()) {
            body["name"] = c.name;
        }
        RawResponse answer = post("/api/save-image", body.dump());
        EXPECT_EQ(answer.status, 200) << answer.raw;
        EXPECT_EQ(answer.body, core::dump(Json{{"ok", true}, {"path", target.string()}}, core::JsonStyle::spaced));
        ASSERT_TRUE(fs::exists(target)) << target;
        EXPECT_EQ(test_support::read_text(target), picture);
        fs::remove(target);

        std::vector<std::string> reveal;
        if (p.select_flag) {
            reveal.push_back(p.select_flag);
        }
        reveal.push_back(p.shows_folder ? folder.string() : target.string());
        EXPECT_TRUE(eventually([&] { return tools.calls_of(p.tool).size() == i + 1; }, 10s)) << p.tool;
        auto calls = tools.calls_of(p.tool);
        if (calls.size() == i + 1) {
            EXPECT_EQ(calls.back(), reveal);
        }
    }
    for (const char* other : {"open", "explorer", "xdg-open"}) {
        if (std::string(other) != p.tool) {
            EXPECT_TRUE(tools.calls_of(other).empty()) << other;
        }
    }

    RawResponse bad = post("/api/save-image", R"({"data": "Кот", "name": "x.png"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"error": "bad image data"})");
    RawResponse empty = post("/api/save-image", R"({"data": "data:image/png;base64,"})");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, R"({"error": "bad image size"})");
    EXPECT_FALSE(fs::exists(home / "Desktop/x.png"));
}

INSTANTIATE_TEST_SUITE_P(Words, SaveImageE2E,
                         ::testing::Values(RevealWord{"darwin", "open", false, "-R"},
                                           RevealWord{"win32", "explorer", false, "/select,"},
                                           RevealWord{"linux", "xdg-open", true, nullptr}),
                         [](const auto& info) { return std::string(info.param.word); });

// ---- session summary ------------------------------------------------------------------------

class SessionNotifyE2E : public ServicesE2E, public ::testing::WithParamInterface<const char*> {};

// Battles that ended minutes ago; no new battle for the (shortened) gap ends the session, and the
// summary goes to osascript on macOS and to the log elsewhere, once.
TEST_P(SessionNotifyE2E, AFinishedSessionIsSummarisedOnce) {
    std::string word = GetParam();
    test_support::forge({"game", "--out", (home / "game").string(), "--replays", "3", "--battle-time",
                         std::to_string(static_cast<int64_t>(wall_now()) - 600), "--battle-spacing", "1"});
    start(word, {"KORVANE_SESSION_GAP_S=1.5"});
    ASSERT_TRUE(eventually([&] { return json(get("/api/pulse"))["n"] == 3; })) << log_text();

    // The expected line, from the battles as the journal shows them.
    Json rows = json(get("/api/state"))["battles"];
    ASSERT_EQ(rows.size(), 3u);
    int wins = 0;
    double damage = 0;
    for (const Json& row : rows) {
        wins += row["result"] == "victory";
        damage += row["damage_dealt"].get<double>();
    }
    std::string line = "3 боя · винрейт " + std::to_string(std::lround(100.0 * wins / 3)) + "% · урон " +
                       grouped(std::lround(damage / 3));
    std::string script = "display notification \"" + line + "\" with title \"Сессия завершена\"";
    std::string logged = "уведомление (" + word + "): Сессия завершена — " + line;

    if (word == "darwin") {
        ASSERT_TRUE(eventually([&] { return !tools.calls_of("osascript").empty(); }, 30s)) << log_text();
    } else {
        ASSERT_TRUE(eventually([&] { return log_text().find(logged) != std::string::npos; }, 30s)) << log_text();
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // several idle passes later: still one
    if (word == "darwin") {
        EXPECT_EQ(tools.calls_of("osascript"), (Calls{{"-e", script}}));
        EXPECT_EQ(log_text().find("уведомление ("), std::string::npos);
    } else {
        EXPECT_TRUE(tools.calls_of("osascript").empty());
        std::string text = log_text();
        EXPECT_EQ(text.find(logged, text.find(logged) + 1), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Words, SessionNotifyE2E, ::testing::Values("darwin", "win32", "linux"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
