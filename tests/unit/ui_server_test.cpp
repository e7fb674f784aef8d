// The interface server's frame: its path, query and refusal rules, resource lookup and replay
// recency, and an in-process server over loopback for what needs a custom route.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/log.h"
#include "korvane_agent/app/ui/replay_files.h"
#include "korvane_agent/app/ui/server.h"
#include "korvane_agent/app/ui/settings_overlay.h"
#include "korvane_agent/app/ui/status.h"
#include "korvane_agent/formats/replay_parser.h"
#include "korvane_agent/services/version.h"
#include "korvane_agent/state/store.h"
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
        std::optional<std::string> marker = std::nullopt;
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
        // The routes that start programs want the page's marker even when nothing else is wrong.
        {"GET", "/api/play", "127.0.0.1:8421", {}, {}, true},
        {"GET", "/api/open", "127.0.0.1:8421", {}, "none", true},
        {"GET", "/api/open", "127.0.0.1:8421", "http://127.0.0.1:8421", "same-origin", true},
        {"GET", "/api/play", "127.0.0.1:8421", {}, {}, true, "0"},
        {"GET", "/api/play", "127.0.0.1:8421", {}, {}, true, ""},
        {"GET", "/api/play", "127.0.0.1:8421", {}, {}, false, "1"},
        {"GET", "/api/open", "127.0.0.1:8421", "http://127.0.0.1:8421", "same-origin", false, "1"},
        {"GET", "/api/open", "127.0.0.1:8421", "http://evil.com", {}, true, "1"},
        {"GET", "/api/battle", "127.0.0.1:8421", {}, {}, false},
    };
    for (const Case& c : cases) {
        auto refusal = ui::request_refusal(c.method, c.path, {c.host, c.origin, c.site, c.marker}, port);
        EXPECT_EQ(refusal.has_value(), c.refused)
            << c.method << " " << c.path << " host=" << c.host.value_or("-") << " origin=" << c.origin.value_or("-")
            << " site=" << c.site.value_or("-") << " marker=" << c.marker.value_or("-");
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

    std::unique_ptr<ui::Server> start(ui::RouteTable table, const std::function<void(ui::Context&)>& adjust = {}) {
        ui::Context context{cfg, store, core::Host::with("linux")};
        context.on_change = [this] { ++changes; };
        if (adjust) {
            adjust(context);
        }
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

std::size_t threads_of_this_process() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// A burst of connections all made before the server takes any: the listening socket holds every
// one of them (a backlog of five would drop the rest), and each gets its answer.
TEST_F(InProcessServer, ABurstOfConnectionsIsHeldAndEveryOneAnswered) {
    const std::size_t burst = 200;
    ui::RouteTable table;
    ui::add_status_routes(table);
    auto server = start(std::move(table));
    auto queue = test_support::listen_queue(server->port());
    ASSERT_TRUE(queue.has_value());
    EXPECT_GE(queue->backlog, burst);

    std::vector<std::unique_ptr<test_support::RawConnection>> connections;
    for (std::size_t i = 0; i < burst; ++i) {
        connections.push_back(std::make_unique<test_support::RawConnection>(server->port()));
        ASSERT_TRUE(connections.back()->ok()) << i;
    }
    const std::string pulse = test_support::request_text(server->port(), "GET", "/api/pulse");
    for (auto& connection : connections) {
        ASSERT_TRUE(connection->send(pulse));
    }
    std::size_t answered = 0;
    for (auto& connection : connections) {
        auto answer = connection->receive();
        EXPECT_EQ(answer.status, 200) << answer.raw;
        answered += answer.status == 200;
    }
    EXPECT_EQ(answered, burst);
}

// Connections that send nothing take no request thread: two hundred of them, all taken by the
// server, leave the thread count where it was, and a real request is still answered.
TEST_F(InProcessServer, SilentConnectionsHoldNoThreadAndDoNotStopRealRequests) {
    ui::RouteTable table;
    ui::add_status_routes(table);
    auto server = start(std::move(table));
    ASSERT_EQ(test_support::http(server->port(), "GET", "/api/pulse").status, 200);
    const std::size_t before = threads_of_this_process();

    std::vector<std::unique_ptr<test_support::RawConnection>> silent;
    for (int i = 0; i < 200; ++i) {
        silent.push_back(std::make_unique<test_support::RawConnection>(server->port()));
        ASSERT_TRUE(silent.back()->ok()) << i;
    }
    // Every one of them has left the kernel's queue: the server holds them all.
    ASSERT_TRUE(test_support::eventually([&] {
        auto queue = test_support::listen_queue(server->port());
        return queue && queue->waiting == 0;
    }));
    auto answer = test_support::http(server->port(), "GET", "/api/pulse");
    EXPECT_EQ(answer.status, 200) << answer.raw;
    // At most the one thread the real request may have started.
    EXPECT_LE(threads_of_this_process(), before + 1);
}

// Requests that wait hold their threads, yet the number of threads stays bounded: with far more
// waiting requests than threads, the threads alive stay at the bound and every request is
// answered once the waits end.
TEST_F(InProcessServer, WaitingRequestsBeyondTheThreadBoundAreQueuedNotGivenThreads) {
    const int requests = 2 * ui::MAX_REQUEST_THREADS;
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::atomic<int> waiting{0};
    ui::RouteTable table;
    table.get["/api/block"] = [&](const ui::Request&, ui::Context&) {
        ++waiting;
        open.wait();
        return ui::Response::json(200, Json{{"blocked", false}});
    };
    auto server = start(std::move(table));
    const std::size_t before = threads_of_this_process();
    std::vector<std::unique_ptr<test_support::RawConnection>> blocked;
    const std::string block = test_support::request_text(server->port(), "GET", "/api/block");
    for (int i = 0; i < requests; ++i) {
        blocked.push_back(std::make_unique<test_support::RawConnection>(server->port()));
        ASSERT_TRUE(blocked.back()->ok() && blocked.back()->send(block)) << i;
    }
    // As many requests as there are threads wait in their route, the others for a thread.
    ASSERT_TRUE(test_support::eventually([&] { return waiting.load() >= ui::MAX_REQUEST_THREADS; }));
    ASSERT_TRUE(test_support::eventually([&] {
        auto queue = test_support::listen_queue(server->port());
        return queue && queue->waiting == 0;
    }));
    EXPECT_EQ(waiting.load(), ui::MAX_REQUEST_THREADS);
    EXPECT_LE(threads_of_this_process(), before + static_cast<std::size_t>(ui::MAX_REQUEST_THREADS));
    gate.set_value();
    for (auto& connection : blocked) {
        EXPECT_EQ(connection->receive().status, 200);
    }
    EXPECT_EQ(waiting.load(), requests);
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

// A browser asks for compressed answers; the server sends every one as it is, whatever its type
// and however it is sent (the page, a text answer, a streamed one, an answer to a POST).
TEST_F(InProcessServer, AnswersGoOutUncompressedWhateverTheBrowserAccepts) {
    const std::string page = "<!doctype html><title>Журнал</title>" + std::string(64 * 1024, 'x');
    test_support::write_text(dir / "webui.html", page);
    const std::string text = std::string(64 * 1024, 'y');
    ui::RouteTable table;
    table.get["/api/text"] = [&](const ui::Request&, ui::Context&) {
        return ui::Response::text(200, text, "text/html; charset=utf-8");
    };
    table.get["/api/streamed"] = [&](const ui::Request&, ui::Context&) {
        ui::Response response = ui::Response::text(200, "", "text/csv; charset=utf-8");
        response.stream = [&](const ui::BodySink& sink) { sink(text); };
        return response;
    };
    table.post["/api/text"] = table.get["/api/text"];
    auto server = start(std::move(table));
    struct Case {
        const char* method;
        const char* target;
        const std::string& body;
    } cases[] = {{"GET", "/", page}, {"GET", "/api/text", text}, {"GET", "/api/streamed", text}, {"POST", "/api/text", text}};
    for (const Case& c : cases) {
        for (const char* accepted : {"gzip, deflate, br", "br", "gzip"}) {
            SCOPED_TRACE(std::string(c.method) + " " + c.target + " accepting " + accepted);
            auto answer = test_support::http(server->port(), c.method, c.target, {{"Accept-Encoding", accepted}},
                                             std::string(c.method) == "POST" ? std::optional<std::string>("{}")
                                                                             : std::nullopt);
            EXPECT_EQ(answer.status, 200);
            EXPECT_FALSE(answer.header("content-encoding")) << *answer.header("content-encoding");
            if (answer.header("transfer-encoding") == std::optional<std::string>("chunked")) {
                EXPECT_NE(answer.body.find(text), std::string::npos);
            } else {
                EXPECT_TRUE(answer.body == c.body) << answer.body.size() << " bytes";
            }
        }
    }
    server->shutdown();
}

TEST_F(InProcessServer, ConfigSaveSetsTheRecordStoresSettingsAndRunsOnChangeOnce) {
    ui::RouteTable table;
    ui::add_status_routes(table);
    auto server = start(std::move(table));
    fs::path folder = dir / "game/replays";
    Json body{{"send_raw", false},
              {"ui_lang", "en"},
              {"replay_dirs", Json::array({folder.string()})},
              {"api_token", "stolen"}};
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

// A value of the wrong type is refused with the key named, and nothing of that body is stored or
// set, not even its good keys: after a restart a folder list stored as text would be dropped.
TEST_F(InProcessServer, ConfigSaveRefusesWrongTypesAndStoresNothingOfThatBody) {
    ui::RouteTable table;
    ui::add_status_routes(table);
    auto server = start(std::move(table));
    const std::string good_folder = (dir / "results").string();
    struct Case {
        const char* body;
        const char* key;
    } cases[] = {
        {R"({"results_dirs": "/"})", "results_dirs"},
        {R"({"replay_dirs": {"a": "/x"}})", "replay_dirs"},
        {R"({"replay_dirs": ["/x", 5]})", "replay_dirs"},
        {R"({"results_dirs": [""]})", "results_dirs"},
        {R"({"results_dirs": null})", "results_dirs"},
        {R"({"autostart": true, "telemetry": "yes"})", "telemetry"},
        {R"({"send_raw": 0})", "send_raw"},
        {R"({"notify_session": null})", "notify_session"},
        {R"({"ui_lang": "xx"})", "ui_lang"},
        {R"({"ui_lang": ["en"]})", "ui_lang"},
        {R"({"send_raw": false, "ui_lang": "de", "results_dirs": "/"})", "results_dirs"},
        {R"({"archive_replays": "on"})", "archive_replays"},
        {R"({"archive_replays": 1})", "archive_replays"},
        {R"({"archive_max_mb": -1})", "archive_max_mb"},
        {R"({"archive_max_mb": 2.5})", "archive_max_mb"},
        {R"({"archive_max_mb": "2048"})", "archive_max_mb"},
        {R"({"archive_max_mb": true})", "archive_max_mb"},
        {R"({"archive_max_mb": 1048577})", "archive_max_mb"},
        {R"({"archive_max_mb": 18446744073709551615})", "archive_max_mb"},
        {R"({"send_raw": false, "archive_max_mb": null})", "archive_max_mb"},
    };
    for (const Case& c : cases) {
        auto answer = test_support::http(server->port(), "POST", "/api/config", {}, std::string(c.body));
        EXPECT_EQ(answer.status, 400) << c.body;
        Json error = Json::parse(answer.body).value("error", Json());
        ASSERT_TRUE(error.is_string()) << answer.raw;
        EXPECT_EQ(error.get<std::string>().rfind(std::string(c.key) + ":", 0), 0u) << error;
        for (const char* key : ui::UI_SETTINGS) {
            EXPECT_EQ(store.get_setting(key), nullptr) << c.body << " stored " << key;
        }
        auto config = cfg.get();
        EXPECT_TRUE(config.send_raw) << c.body;
        EXPECT_TRUE(config.results_dirs.empty()) << c.body;
        EXPECT_EQ(config.ui_lang, "") << c.body;
        EXPECT_TRUE(config.archive_replays) << c.body;
        EXPECT_EQ(config.archive_max_mb, 2048) << c.body;
    }
    EXPECT_EQ(changes.load(), 0);

    // Every right type still saves, empty lists and empty text included.
    Json good{{"results_dirs", Json::array({good_folder})},
              {"replay_dirs", Json::array()},
              {"send_raw", false},
              {"notify_session", true},
              {"telemetry", false},
              {"ui_lang", ""}};
    for (const char* code : ui::UI_LANGUAGES) {
        good["ui_lang"] = code;
        auto answer =
            test_support::http(server->port(), "POST", "/api/config", {}, core::dump(good, core::JsonStyle::spaced));
        ASSERT_EQ(answer.status, 200) << answer.raw;
        EXPECT_EQ(cfg.get().ui_lang, code);
    }
    EXPECT_EQ(store.get_setting("results_dirs"), Json::array({good_folder}));
    EXPECT_EQ(store.get_setting("telemetry"), false);
    EXPECT_EQ(cfg.get().results_dirs, std::vector<std::string>{good_folder});

    // The archive's switch and cap, at the ends of the range too; the state shows what was saved.
    for (int64_t mebibytes : {int64_t{0}, int64_t{1}, int64_t{512}, ui::ARCHIVE_MAX_MB_LIMIT}) {
        Json archive{{"archive_replays", mebibytes == 512}, {"archive_max_mb", mebibytes}};
        auto answer =
            test_support::http(server->port(), "POST", "/api/config", {}, core::dump(archive, core::JsonStyle::spaced));
        ASSERT_EQ(answer.status, 200) << answer.raw;
        EXPECT_EQ(store.get_setting("archive_max_mb"), mebibytes);
        EXPECT_EQ(store.get_setting("archive_replays"), mebibytes == 512);
        EXPECT_EQ(cfg.get().archive_max_mb, mebibytes);
        EXPECT_EQ(cfg.get().archive_replays, mebibytes == 512);
        Json shown = Json::parse(answer.body)["state"]["config"];
        EXPECT_EQ(shown["archive_max_mb"], mebibytes);
        EXPECT_EQ(shown["archive_replays"], mebibytes == 512);
    }
}

// The verification reads the newest battle-results file. A FIFO or a link to a device under that
// name is never opened for reading (alone it leaves nothing to verify; beside a real file the real
// one is verified), and a huge file is refused with the reason instead of being read whole. A
// request that blocked would fail the wait below, not hang the run.
TEST_F(InProcessServer, VerifyReadsOnlyRegularFilesAndRefusesHugeOnes) {
    ui::RouteTable table;
    ui::add_status_routes(table);
    auto server = start(std::move(table));
    fs::path results = dir / "battle_results" / "1001_europe";
    fs::create_directories(results);
    fs::create_directories(dir / "replays");
    cfg.update([&](korvane_agent::agent::Config& config) {
        config.replay_dirs = {(dir / "replays").string()};
        config.results_dirs = {(dir / "battle_results").string()};
    });
    test_support::write_text(dir / "battle.json", R"({"arena_id": 701, "map_id": 5, "room": 1, "winner": 1,
        "author": {"account_id": 1001, "team": 1, "damage_dealt": 1234},
        "players": [{"account_id": 1001, "nickname": "me", "team": 1}]})");
    const fs::path real = results / "701_full.dat";
    auto fifo = [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool with_real_file;
        bool ok;
        const char* said;  // the start of the verified file's name, or of the error
    } cases[] = {
        {"702_full.dat", fifo, false, false, "В папке нет ни одного боя"},
        {"703_full.dat", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, false, false,
         "В папке нет ни одного боя"},
        {"704_full.dat",
         [](const fs::path& p) {
             test_support::write_text(p, "x");
             fs::resize_file(p, 700ull << 20);
         },
         false, false, "704_full.dat: 704_full.dat: файл 734003200 байт, больше допустимых"},
        {"705_full.dat", fifo, true, true, "701_full.dat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.with_real_file) {
            test_support::forge({"results", "--battle", (dir / "battle.json").string(), "--out", real.string()});
            fs::last_write_time(real, fs::file_time_type::clock::now() - std::chrono::hours(1));
        }
        fs::path odd = results / c.name;
        c.make(odd);
        auto request = std::async(std::launch::async,
                                  [&] { return test_support::http(server->port(), "POST", "/api/verify", {}, "{}"); });
        bool answered = request.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        if (fs::is_fifo(odd)) {
            // Lets a reader that blocked on the FIFO end, whether or not the client gave up.
            int writer = open(odd.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) {
                close(writer);
            }
        }
        EXPECT_TRUE(answered) << "the verification waited on the file";
        test_support::RawResponse answer = request.get();
        ASSERT_EQ(answer.status, 200) << answer.raw;
        Json verified = Json::parse(answer.body);
        EXPECT_EQ(verified["ok"], c.ok) << answer.body;
        std::string said = c.ok ? verified["battle"]["file"].get<std::string>() : verified["error"].get<std::string>();
        EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
        fs::remove(odd);
        fs::remove(real);
    }
}

// Ten calls of the state at once build it once; a call made after a write of the store does not
// take that answer but waits its turn and shows the write. The state asks for the autostart status
// while it is built, which is where the first computation is held until every call has arrived.
TEST_F(InProcessServer, StateCallsAtOnceShareOneComputationThatNoLaterWriteJoins) {
    const int calls = 10;
    store.enqueue("1", Json{{"agent", Json::object()}, {"parsed", {{"arena_unique_id", "1"}}}}, std::nullopt);
    // The calls are declared before the gate: should an assertion end the test early, the gate
    // goes first (its broken promise releases the held computation) and the calls can end.
    std::vector<std::future<test_support::RawResponse>> early;
    std::future<test_support::RawResponse> late;
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::atomic<int> built{0};
    std::shared_ptr<ui::HeavyViews> views;
    ui::RouteTable table;
    ui::add_status_routes(table);
    auto server = start(std::move(table), [&](ui::Context& context) {
        views = context.views;
        context.autostart_status = [&](const korvane_agent::agent::Config&) {
            if (++built == 1) {
                open.wait();
            }
            return Json{{"supported", false}};
        };
    });
    const auto& flight = views->of("/api/state");
    auto state_call = [&] { return test_support::http(server->port(), "GET", "/api/state"); };
    for (int i = 0; i < calls; ++i) {
        early.push_back(std::async(std::launch::async, state_call));
    }
    ASSERT_TRUE(test_support::eventually([&] { return built.load() == 1 && flight.callers() == calls; }));
    store.enqueue("2", Json{{"agent", Json::object()}, {"parsed", {{"arena_unique_id", "2"}}}}, std::nullopt);
    late = std::async(std::launch::async, state_call);
    ASSERT_TRUE(test_support::eventually([&] { return flight.callers() == calls + 1; }));
    gate.set_value();

    for (auto& call : early) {
        auto answer = call.get();
        ASSERT_EQ(answer.status, 200) << answer.raw;
        EXPECT_EQ(Json::parse(answer.body)["battles"].size(), 1u);
    }
    auto after_write = late.get();
    ASSERT_EQ(after_write.status, 200) << after_write.raw;
    EXPECT_EQ(Json::parse(after_write.body)["battles"].size(), 2u);
    EXPECT_EQ(built.load(), 2);
    EXPECT_EQ(flight.computed(), 2u);
    EXPECT_EQ(flight.joined(), static_cast<std::size_t>(calls - 1));
}

// The routes that start programs act only for the page's own script: a GET without its marker
// header is refused before the route runs, so nothing is started.
TEST_F(InProcessServer, DesktopRoutesActOnlyWithThePageMarker) {
    const std::string arena = "12345678901234567";  // the fixture battle's arena id
    fs::path replays = dir / "replays";
    fs::create_directories(replays);
    fs::copy_file(test_support::fixtures() / "battle.wotbreplay", replays / "mine.wotbreplay");
    Json record = korvane_agent::replay_parser::parse_replay(replays / "mine.wotbreplay");
    record["source"]["file"] = "mine.wotbreplay";
    store.enqueue(arena, Json{{"agent", Json::object()}, {"server", "EN"}, {"parsed", record}}, "mine.wotbreplay");
    cfg.update([&replays](korvane_agent::agent::Config& config) { config.replay_dirs = {replays.string()}; });

    std::vector<std::vector<std::string>> launched;  // programs run or started, in order
    ui::RouteTable table;
    ui::add_battle_routes(table);
    ui::add_asset_routes(table);
    auto server = start(std::move(table), [&launched](ui::Context& context) {
        context.host.run = [&launched](const std::vector<std::string>& argv, std::chrono::milliseconds) {
            launched.push_back(argv);
            return core::ProgramResult{0, "", ""};
        };
        context.host.start = [&launched](const std::vector<std::string>& argv) { launched.push_back(argv); };
    });
    const std::string play = "/api/play?id=" + arena;
    const std::string open = "/api/open?url=https%3A%2F%2Fgithub.com%2Fkorvane";
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string target;
        Headers headers;
        int status;
    } refused[] = {
        {play, {}, 403},
        {open, {}, 403},
        {play, {{"X-Korvane-Page", "0"}}, 403},
        {open, {{"Sec-Fetch-Site", "none"}}, 403},
        {open, {{"Origin", "http://127.0.0.1:" + std::to_string(server->port())}}, 403},
    };
    for (const Case& c : refused) {
        auto answer = test_support::http(server->port(), "GET", c.target, c.headers);
        EXPECT_EQ(answer.status, c.status) << c.target << answer.raw;
        EXPECT_EQ(Json::parse(answer.body), (Json{{"error", "missing page marker"}})) << c.target;
    }
    EXPECT_TRUE(launched.empty());

    auto played = test_support::http(server->port(), "GET", play, {{"X-Korvane-Page", "1"}});
    EXPECT_EQ(played.status, 200) << played.raw;
    auto opened = test_support::http(server->port(), "GET", open, {{"x-korvane-page", "1"}});
    EXPECT_EQ(opened.status, 200) << opened.raw;
    ASSERT_EQ(launched.size(), 2u);
    EXPECT_EQ(launched[0], (std::vector<std::string>{"xdg-open", (replays / "mine.wotbreplay").string()}));
    EXPECT_EQ(launched[1].back(), "https://github.com/korvane");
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
