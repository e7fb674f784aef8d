// The version, update status and install routes, called from the route table in-process.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/clock.h"
#include "core/host.h"
#include "core/json.h"
#include "core/workers.h"
#include "korvane_agent/state/store.h"
#include "korvane_agent/app/ui/routes.h"
#include "korvane_agent/services/updater.h"
#include "support/backend_double.h"
#include "support/forge.h"
#include "support/stand_ins.h"

namespace agent = korvane_agent::agent;
namespace state = korvane_agent::state;
namespace ui = korvane_agent::ui;
namespace updater = korvane_agent::updater;
using namespace std::chrono_literals;
using core::Json;
using test_support::Answer;
using test_support::BackendDouble;
using test_support::EnvOverride;
using test_support::TempDir;
using test_support::ToolStandIns;

namespace {

class UpdateRoutes : public testing::Test {
protected:
    // Registers the update routes once per test, before any test reaches them through call().
    UpdateRoutes() { ui::add_update_routes(table); }

    // Each call rebuilds the host for the given platform and replaces the updater, so a test can
    // switch platform or msix mid-test. Assigning own destroys the previous updater, which is why
    // ctx.updater is repointed straight after.
    updater::Updater& use(const std::string& platform, bool msix = false) {
        updater::Options options;
        options.msix = msix;
        options.temp_dir = dir.path();
        // The host's environment holds only the version URL, aimed at the backend double. It
        // shares the fixture's fake clock, so set_monotonic in a test decides when a new check is
        // due.
        ctx.host = core::Host::with(platform, core::Environment({{"KORVANE_VERSION_URL", backend.url("/version")}}), clock);
        own = std::make_unique<updater::Updater>(workers, ctx.host, options);
        ctx.updater = own.get();
        return *own;
    }

    // Builds a request with target equal to path, since no query strings are used, and runs the
    // registered handler in-process with the shared context.
    ui::Response call(const std::string& method, const std::string& path) {
        ui::Request request;
        request.method = method;
        request.path = path;
        request.target = path;
        // Any method other than "GET" is looked up among the POST routes.
        auto& routes = method == "GET" ? table.get : table.post;
        return routes.at(path)(request, ctx);
    }

    TempDir dir;
    // Members initialise in declaration order, so dir exists before the store opens its file in
    // it, and cfg and store exist before ctx refers to them.
    state::Store store{dir / "agent.db"};
    agent::SharedConfig cfg{agent::Config{}};
    ui::Context ctx{cfg, store, core::Host::with("linux")};
    ui::RouteTable table;
    BackendDouble backend;
    core::FakeClock clock{1.7e9, 100.0};
    core::Workers workers;
    // Declared last, so the updater is destroyed before the workers, backend and clock it was
    // built with.
    std::unique_ptr<updater::Updater> own;
};

}  // namespace

TEST_F(UpdateRoutes, VersionAnswersAtOnceAndTheCheckShowsOnALaterRequest) {
    updater::Updater& u = use("darwin");
    // The first check is held until the first answer is out: the route must not wait for it.
    backend.script({Answer(200, R"({"latest": "0.1.15"})").held(), Answer(200, R"({"latest": "0.3.0", "url": "https://r"})")});
    store.set_setting("update_info", Json{{"latest", "0.2.0"}});  // from an earlier run

    ui::Response first = call("GET", "/api/version");
    EXPECT_EQ(first.status, 200);
    // Still shows the 0.2.0 record from the store, because the held check has not answered yet.
    EXPECT_EQ(first.body, R"({"current": "0.1.15", "platform": "darwin", "update": {"latest": "0.2.0"}})");
    backend.release();
    // Releasing the held answer lets the background check finish; wait_idle blocks until the
    // updater's work is done.
    ASSERT_TRUE(u.wait_idle(10s));
    // Up to date now: the banner goes; within 600 s nothing is asked again.
    clock.set_monotonic(650.0);
    EXPECT_EQ(Json::parse(call("GET", "/api/version").body)["update"], nullptr);
    ASSERT_TRUE(u.wait_idle(10s));
    // At monotonic 650 no second request has been made, while at 700 one has, and it brings in the
    // 0.3.0 answer.
    EXPECT_EQ(backend.requests().size(), 1u);

    clock.set_monotonic(700.0);
    call("GET", "/api/version");
    ASSERT_TRUE(u.wait_idle(10s));
    EXPECT_EQ(backend.requests().size(), 2u);
    EXPECT_EQ(Json::parse(call("GET", "/api/version").body)["update"]["latest"], "0.3.0");
}

TEST_F(UpdateRoutes, InstallFallsBackOffMacOsAndWithoutAnImageAndRefusesWithoutAnUpdate) {
    use("linux");
    EXPECT_EQ(call("GET", "/api/update/status").body, R"({"status": "idle"})");
    ui::Response none = call("POST", "/api/update/install");
    // Without any update_info record, install answers 404 with an error body.
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, R"({"error": "обновления нет"})");

    store.set_setting("update_info", Json{{"latest", "0.2"}, {"url", "https://r/page"}, {"download_url", "https://r/a.dmg"}});
    for (const char* platform : {"linux", "win32"}) {
        use(platform);
        // Off macOS, install never downloads even when download_url is present; it returns the
        // record's page url.
        EXPECT_EQ(call("POST", "/api/update/install").body, R"({"status": "fallback", "url": "https://r/page"})");
    }
    use("darwin");
    store.set_setting("update_info", Json{{"latest", "0.2"}, {"download_url", ""}});
    // On darwin, an empty download_url also falls back. The url is "" because this record has no
    // url member.
    EXPECT_EQ(call("POST", "/api/update/install").body, R"({"status": "fallback", "url": ""})");

    // The store package: no update even with a record from an earlier installation.
    use("win32", true);
    store.set_setting("update_info", Json{{"latest", "0.2"}, {"url", "https://r/page"}});
    // With msix set, the stored record is ignored by both install and version. No check is sent
    // either, since the backend saw no requests.
    EXPECT_EQ(call("POST", "/api/update/install").status, 404);
    EXPECT_EQ(Json::parse(call("GET", "/api/version").body)["update"], nullptr);
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(UpdateRoutes, InstallOnMacOsStartsTheDownloadAndStatusFollowsIt) {
    ToolStandIns tools;
    // Makes the hdiutil command exit 1 with a message on stderr, so the install fails after the
    // download completes.
    tools.define("hdiutil", "echo 'hdiutil: attach failed' >&2; exit 1");
    updater::Updater& u = use("darwin");
    store.set_setting("update_info", Json{{"latest", "0.2"}, {"url", "https://r/page"}, {"download_url", backend.url("/a.dmg")}});
    backend.script({Answer(200, std::string(5000, 'd'))});
    // The POST answers at once with pct 0; the download and attach run on the workers.
    EXPECT_EQ(call("POST", "/api/update/install").body, R"({"status": "downloading", "pct": 0})");
    ASSERT_TRUE(u.wait_idle(20s));
    // The error status carries the hdiutil stderr text after an "hdiutil attach: " prefix.
    EXPECT_EQ(call("GET", "/api/update/status").body, R"({"status": "error", "error": "hdiutil attach: hdiutil: attach failed"})");
    EXPECT_EQ(backend.requests().at(0).target, "/a.dmg");
}
