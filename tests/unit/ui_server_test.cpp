// The interface server's frame: its path, query and refusal rules, resource lookup and replay
// recency, and an in-process server over loopback for what needs a custom route.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/log.h"
#include "korvane_agent/state/store.h"
#include "korvane_agent/app/ui/replay_files.h"
#include "korvane_agent/app/ui/server.h"
#include "korvane_agent/app/ui/status.h"
#include "korvane_agent/services/version.h"
#include "support/eventually.h"
#include "support/forge.h"
#include "support/raw_http.h"

namespace fs = std::filesystem;
namespace ui = korvane_agent::ui;
using core::Json;
using test_support::TempDir;

namespace {

TEST(UiFrame, RoutePathCutsQueryOnlyForGetAndTrailingSlashesForBoth) {
    struct Case {
        const char* method;
        const char* target;
        const char* path;
    } cases[] = {
        {"GET", "/api/state", "/api/state"},
        {"GET", "/api/state/", "/api/state"},
        {"GET", "/api/state?x=1", "/api/state"},
        {"GET", "/api/state//?x=1/", "/api/state"},
        {"GET", "/", "/"},
        {"GET", "//", "/"},
        {"GET", "/?lang=en", "/"},
        {"GET", "/index.html", "/index.html"},
        {"GET", "/api/%73tate", "/api/%73tate"},  // escapes stay as sent
        {"POST", "/api/config/", "/api/config"},
        {"POST", "/api/config?x=1", "/api/config?x=1"},
        {"POST", "/", "/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ui::route_path(c.method, c.target), c.path) << c.method << " " << c.target;
    }
}

TEST(UiFrame, QueryPairsAreFormDecodedAndEmptyValuesAbsent) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(ui::query_pairs("/api/x"), Pairs{});
    EXPECT_EQ(ui::query_pairs("/api/x?a=1&b=two+words&c=%D0%BA%D0%B0%D1%80%D1%82%D0%B0"),
              (Pairs{{"a", "1"}, {"b", "two words"}, {"c", "карта"}}));
    EXPECT_EQ(ui::query_pairs("/api/x?id=&id=7&flag&&x=%2B%25"), (Pairs{{"id", "7"}, {"x", "+%"}}));
    EXPECT_EQ(ui::query_pairs("/api/x?bad=%ff%zz"), (Pairs{{"bad", "\xEF\xBF\xBD%zz"}}));

    ui::Request request;
    request.query_pairs = ui::query_pairs("/api/battle?id=&id=42&id=43");
    EXPECT_EQ(request.query("id"), "42");
    EXPECT_EQ(request.query_or("lang", "ru"), "ru");
}

TEST(UiFrame, RefusesForeignHostsAndForeignPagesButNotNavigation) {
    const int port = 8421;
    struct Case {
        const char* method;
        const char* path;
        std::optional<std::string> host, origin, site;
        bool refused;
    } cases[] = {
        {"GET", "/api/state", "127.0.0.1:8421", {}, {}, false},
        {"GET", "/api/state", "LOCALHOST:8421", {}, {}, false},
        {"GET", "/api/state", "[::1]:8421", {}, {}, false},
        {"GET", "/api/state", "127.0.0.1:08421", {}, {}, false},
        {"GET", "/api/state", std::nullopt, {}, {}, true},
        {"GET", "/api/state", "", {}, {}, true},
        {"GET", "/api/state", "evil.com:8421", {}, {}, true},
        {"GET", "/", "evil.com:8421", {}, {}, true},  // a rebound name never gets the page either
        {"GET", "/api/state", "127.0.0.1:8420", {}, {}, true},
        {"GET", "/api/state", "127.0.0.1", {}, {}, true},
        {"GET", "/api/state", "127.0.0.1:8421.evil.com", {}, {}, true},
        {"GET", "/api/state", "localhost.:8421", {}, {}, true},
        {"GET", "/api/state", "[::1]", {}, {}, true},
        {"GET", "/api/state", "127.0.0.1:8421", "http://127.0.0.1:8421", {}, false},
        {"POST", "/api/finish", "127.0.0.1:8421", "http://Localhost:8421", "same-origin", false},
        {"POST", "/api/finish", "127.0.0.1:8421", "http://evil.com", {}, true},
        {"POST", "/api/finish", "127.0.0.1:8421", "null", {}, true},
        {"POST", "/api/finish", "127.0.0.1:8421", "http://127.0.0.1:8420", {}, true},
        {"POST", "/api/finish", "127.0.0.1:8421", "https://127.0.0.1:8421", {}, true},
        {"GET", "/api/pulse", "127.0.0.1:8421", {}, "cross-site", true},
        {"GET", "/api/pulse", "127.0.0.1:8421", {}, "Same-Site", true},
        {"GET", "/api/pulse", "127.0.0.1:8421", {}, "none", false},
        {"GET", "/", "127.0.0.1:8421", "http://evil.com", "cross-site", false},  // a link to the page
        {"POST", "/", "127.0.0.1:8421", {}, "cross-site", true},
    };
    for (const Case& c : cases) {
        auto refusal = ui::request_refusal(c.method, c.path, {c.host, c.origin, c.site}, port);
        EXPECT_EQ(refusal.has_value(), c.refused) << c.method << " " << c.path << " host=" << c.host.value_or("-")
                                                  << " origin=" << c.origin.value_or("-")
                                                  << " site=" << c.site.value_or("-");
    }
}

TEST(UiFrame, MsixByEnvironmentOrWindowsAppsSegment) {
    using korvane_agent::running_in_msix;
    const std::optional<std::string> none;
    EXPECT_TRUE(running_in_msix(std::string("1"), none, none, "/usr/bin/korvane-agent"));
    EXPECT_TRUE(running_in_msix(none, std::string("Korvane_1.0"), none, "/usr/bin/korvane-agent"));
    EXPECT_TRUE(running_in_msix(none, none, std::string("x"), "/usr/bin/korvane-agent"));
    EXPECT_FALSE(running_in_msix(std::string(""), none, std::string(""), "/usr/bin/korvane-agent"));
    EXPECT_TRUE(running_in_msix(none, none, none, "C:\\Program Files\\WindowsApps\\Korvane_1.0_x64\\app\\k.exe"));
    EXPECT_TRUE(running_in_msix(none, none, none, "C:/Program Files/windowsapps/Korvane/k.exe"));
    EXPECT_FALSE(running_in_msix(none, none, none, "C:\\Program Files\\MyWindowsApps\\Korvane\\k.exe"));
    EXPECT_FALSE(running_in_msix(none, none, none, "C:\\WindowsAppsX\\Korvane\\k.exe"));
}

TEST(UiFrame, PageIsLookedUpBesideTheProgramThenInTheBundle) {
    TempDir dir;
    fs::path module = dir / "app/korvane_agent";
    fs::path bundle = dir / "Resources";
    fs::create_directories(module);
    fs::create_directories(bundle / "korvane_agent");
    EXPECT_EQ(ui::_find_webui(module, std::nullopt), module / "webui.html");
    EXPECT_EQ(ui::_find_webui(module, bundle), module / "webui.html");  // nothing anywhere: the module path
    test_support::write_text(bundle / "webui.html", "root");
    EXPECT_EQ(ui::_find_webui(module, bundle), bundle / "webui.html");
    test_support::write_text(bundle / "korvane_agent/webui.html", "packaged");
    EXPECT_EQ(ui::_find_webui(module, bundle), bundle / "korvane_agent/webui.html");
    test_support::write_text(module / "webui.html", "beside");
    EXPECT_EQ(ui::_find_webui(module, bundle), module / "webui.html");
    // The running program's folders sit in its package folder beside the executable.
    EXPECT_EQ(ui::_rank_icons_dir(), ui::module_dir() / "rank_icons");
    EXPECT_EQ(ui::module_dir().filename(), "korvane_agent");
}

// ---- replay recency ----

class ReplayFolder : public ::testing::Test {
protected:
    TempDir dir;
    fs::path replays = dir / "replays";

    void SetUp() override { fs::create_directories(replays); }

    fs::path file(const std::string& name, int age_s, const std::string& content = "not a zip") {
        fs::path path = replays / name;
        test_support::write_text(path, content);
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
        return path;
    }
    fs::path replay(const std::string& name, int age_s, bool finished) {
        fs::path path = replays / name;
        std::vector<std::string> args = {"replay", "--out", path.string()};
        if (!finished) args.push_back("--omit-results");
        test_support::forge(args);
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
        return path;
    }
};

TEST_F(ReplayFolder, SortKeyIsTheNameStampThenTheModificationTime) {
    fs::path stamped = file("20240131_2359_x.wotbreplay", 1000);
    EXPECT_EQ(ui::_replay_sort_key(stamped).first, 202401312359);
    EXPECT_GT(ui::_replay_sort_key(stamped).second, 1e9);
    EXPECT_EQ(ui::_replay_sort_key(replays / "ab12345678_1234.wotbreplay").first, 123456781234);  // first run
    EXPECT_EQ(ui::_replay_sort_key(replays / "2024013_2359.wotbreplay").first, 0);
    EXPECT_EQ(ui::_replay_sort_key(replays / "missing_20240101_0000.tbreplay"), (ui::ReplaySortKey{202401010000, 0.0}));
}

TEST_F(ReplayFolder, NewestReplayPrefersTheNameStampOverTime) {
    EXPECT_EQ(ui::_newest_replay({replays, dir / "absent"}, "linux"), std::nullopt);
    file("no_stamp_fresh.wotbreplay", 0);
    file("20240101_1000_old.wotbreplay", 5000);
    fs::path newer = file("20240101_1000_new.tbreplay", 100);  // same stamp, later time
    file("20240101_1000_notes.txt", 0);
    EXPECT_EQ(ui::_newest_replay({replays}, "linux"), newer);
    // A folder named like a replay (the game's recording folder) is an entry as well.
    fs::create_directories(replays / "20250101_0000_recording.wotbreplay");
    EXPECT_EQ(ui::_newest_replay({replays}, "linux"), replays / "20250101_0000_recording.wotbreplay");
    // Equal keys: the first in collection order (folders in order, names sorted).
    fs::path other = dir / "other";
    fs::create_directories(other);
    fs::copy_file(newer, other / "20250101_0000_a.wotbreplay");
    auto when = fs::last_write_time(replays / "20250101_0000_recording.wotbreplay");
    fs::last_write_time(other / "20250101_0000_a.wotbreplay", when);
    EXPECT_EQ(ui::_newest_replay({replays, other}, "linux"), replays / "20250101_0000_recording.wotbreplay");
    EXPECT_EQ(ui::_newest_replay({other, replays}, "linux"), other / "20250101_0000_a.wotbreplay");
}

TEST_F(ReplayFolder, NewestCompleteReplaySkipsBattlesInProgressAndBrokenFiles) {
    fs::path finished_old = replay("20240101_0900_a.wotbreplay", 50, true);
    fs::path finished = replay("20240101_1000_b.wotbreplay", 50, true);
    EXPECT_EQ(ui::_newest_complete_replay({replays}, "linux"), finished);
    replay("20240101_1100_c.wotbreplay", 10, false);  // still being played
    file("20240101_1200_d.wotbreplay", 5);            // not an archive
    fs::create_directories(replays / "20240101_1300_e.wotbreplay");
    EXPECT_EQ(ui::_newest_complete_replay({replays}, "linux"), finished);
    EXPECT_EQ(ui::_newest_replay({replays}, "linux"), replays / "20240101_1300_e.wotbreplay");
    fs::remove(finished);
    EXPECT_EQ(ui::_newest_complete_replay({replays}, "linux"), finished_old);
    fs::remove(finished_old);
    EXPECT_EQ(ui::_newest_complete_replay({replays}, "linux"), std::nullopt);
}

// ---- an in-process server ----

class InProcessServer : public ::testing::Test {
protected:
    TempDir dir;
    korvane_agent::state::Store store{dir / "agent.db"};
    korvane_agent::agent::SharedConfig cfg{korvane_agent::agent::Config{}};
    std::atomic<int> changes{0};
    core::Workers workers;  // the server's threads; stopped and joined first when the test ends

    std::unique_ptr<ui::Server> start(ui::RouteTable table) {
        ui::Context context{cfg, store, core::Host::with("linux")};
        context.on_change = [this] { ++changes; };
        return ui::serve_table(std::move(table), context, dir / "webui.html", workers, "127.0.0.1",
                               test_support::free_port_run(10), false);
    }
};

// Requests that wait do not hold up the page's polling: twenty of them wait on a gate that opens
// only after /api/pulse has answered, so a fixed pool of workers would never answer the pulse.
TEST_F(InProcessServer, WaitingRequestsNeverStarvePulse) {
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::atomic<int> waiting{0};
    ui::RouteTable table;
    ui::add_status_routes(table);
    table.get["/api/block"] = [&](const ui::Request&, ui::Context&) {
        ++waiting;
        open.wait();
        return ui::Response::json(200, Json{{"blocked", false}});
    };
    auto server = start(std::move(table));
    std::vector<std::future<test_support::RawResponse>> blocked;
    for (int i = 0; i < 20; ++i) {
        blocked.push_back(std::async(std::launch::async, [&] { return test_support::http(server->port(), "GET", "/api/block"); }));
    }
    ASSERT_TRUE(test_support::eventually([&] { return waiting.load() >= 20; }));
    ASSERT_EQ(waiting.load(), 20);
    auto pulse = test_support::http(server->port(), "GET", "/api/pulse");
    gate.set_value();
    EXPECT_EQ(pulse.status, 200) << pulse.raw;
    EXPECT_EQ(Json::parse(pulse.body)["n"], 0);
    for (auto& request : blocked) {
        EXPECT_EQ(request.get().status, 200);
    }
}

TEST_F(InProcessServer, FailingRoutesAnswerTheirFailureForBothMethods) {
    std::vector<std::string> lines;
    core::log::capture(&lines);
    ui::RouteTable table;
    table.get["/api/boom"] = [](const ui::Request&, ui::Context&) -> ui::Response {
        throw std::runtime_error("диск пропал");
    };
    table.post["/api/boom"] = table.get["/api/boom"];
    auto server = start(std::move(table));
    for (const char* method : {"GET", "POST"}) {
        auto answer = test_support::http(server->port(), method, "/api/boom", {},
                                         std::string(method) == "POST" ? std::optional<std::string>("{}") : std::nullopt);
        EXPECT_EQ(answer.status, 500) << method;
        EXPECT_EQ(Json::parse(answer.body), (Json{{"error", "диск пропал"}})) << method;
    }
    server->shutdown();
    core::log::capture(nullptr);
    int logged = 0;
    for (const std::string& line : lines) {
        logged += line.find("ошибка в /api/boom") != std::string::npos;
    }
    EXPECT_EQ(logged, 2);
}

TEST_F(InProcessServer, ConfigSaveSetsTheRecordStoresSettingsAndRunsOnChangeOnce) {
    ui::RouteTable table;
    ui::add_status_routes(table);
    auto server = start(std::move(table));
    fs::path folder = dir / "game/replays";
    Json body{{"send_raw", false}, {"ui_lang", "en"}, {"replay_dirs", Json::array({folder.string()})},
              {"api_token", "stolen"}, {"telemetry", "yes"}};
    auto answer = test_support::http(server->port(), "POST", "/api/config", {}, core::dump(body, core::JsonStyle::spaced));
    ASSERT_EQ(answer.status, 200) << answer.raw;
    Json saved = Json::parse(answer.body);
    EXPECT_EQ(saved["status"], "saved");
    EXPECT_EQ(saved["state"]["config"]["send_raw"], false);
    EXPECT_EQ(saved["state"]["config"]["replay_dirs"], Json::array({folder.string()}));
    EXPECT_EQ(changes.load(), 1);
    auto config = cfg.get();
    EXPECT_FALSE(config.send_raw);
    EXPECT_EQ(config.ui_lang, "en");
    EXPECT_EQ(config.replay_dirs, std::vector<std::string>{folder.string()});
    EXPECT_TRUE(config.api_token.empty());
    EXPECT_TRUE(config.telemetry);  // a value of the wrong type stays out of the record...
    EXPECT_EQ(store.get_setting("telemetry"), "yes");  // ...and is stored as sent
    EXPECT_EQ(store.get_setting("api_token"), nullptr);

    // Only keys outside the settings: nothing stored, still saved, on_change runs again.
    answer = test_support::http(server->port(), "POST", "/api/config", {}, R"({"backend_url": "http://evil"})");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(Json::parse(answer.body)["status"], "saved");
    EXPECT_EQ(cfg.get().backend_url, "");
    EXPECT_EQ(changes.load(), 2);
    // JSON that is not an object is refused without running on_change.
    answer = test_support::http(server->port(), "POST", "/api/config", {}, "[1, 2]");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(changes.load(), 2);
}

TEST_F(InProcessServer, ShutdownStopsAnsweringAndFreesThePort) {
    auto server = start(ui::default_routes());
    int port = server->port();
    EXPECT_EQ(test_support::http(port, "GET", "/api/pulse").status, 200);
    server->shutdown();
    server->shutdown();
    EXPECT_EQ(test_support::http(port, "GET", "/api/pulse").status, 0);
    test_support::PortHolder again(port);
    EXPECT_TRUE(again.ok());
}

}  // namespace
