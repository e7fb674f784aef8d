// The daemon's usage pings, run as the real program against the backend double.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/json.h"
#include "korvane_agent/state/store.h"
#include "support/agent_home.h"
#include "support/backend_double.h"
#include "support/eventually.h"

namespace fs = std::filesystem;
using test_support::eventually;

namespace {

class DaemonPings : public ::testing::Test {
protected:
    test_support::BackendDouble backend;
    test_support::AgentHome home;  // made after the backend, so the daemon ends before it

    void SetUp() override {
        fs::create_directories(home / "game/replays");
        home.write_config({{"replay_dirs", std::vector<std::string>{(home / "game/replays").string()}}});
        home.set_env("KORVANE_TELEMETRY_URL=" + backend.url("/api/wotb/telemetry"));
    }

    test_support::Process& start(const std::vector<std::string>& extra_env = {}) {
        return home.start_agent({"--no-ui", "--dry-run"}, extra_env);
    }

    // How many times the daemon has logged its start line.
    size_t starts() { return home.log_count("agent 0.1.15 |"); }

    std::vector<std::string> setting(const char* key) {
        return home.sql(std::string("SELECT value FROM settings WHERE key = '") + key + "'");
    }
};

TEST_F(DaemonPings, FirstRunPingsOnceAndRemembersIt) {
    start();
    ASSERT_TRUE(eventually([&] {
        return !backend.requests().empty() && fs::exists(home.db()) && !setting("telemetry_last_ping").empty();
    }));
    // Several passes later there is still one ping: the throttle and the 20 hours hold.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(home.stop_agent(), 0);
    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    core::Json body = core::Json::parse(requests[0].body);
    EXPECT_EQ(setting("install_id"), std::vector<std::string>{"\"" + body["install_id"].get<std::string>() + "\""});
    EXPECT_EQ(body["version"], "0.1.15");

    // A restart within 20 hours sends nothing.
    start();
    ASSERT_TRUE(eventually([&] { return starts() == 2; }));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(home.stop_agent(), 0);
    EXPECT_EQ(backend.requests().size(), 1u);
}

TEST_F(DaemonPings, SwitchedOffByEnvironmentOrSetting) {
    start({"KORVANE_NO_TELEMETRY=1"});
    ASSERT_TRUE(eventually([&] { return starts() == 1; }));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(home.stop_agent(), 0);
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_TRUE(setting("install_id").empty());

    // The interface's setting, stored as JSON false.
    home.store()->set_setting("telemetry", false);
    start();
    ASSERT_TRUE(eventually([&] { return starts() == 2; }));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(home.stop_agent(), 0);
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_TRUE(setting("install_id").empty());
}

// A ping the backend never answers does not hold the daemon's shutdown for its 15 s time-out.
TEST_F(DaemonPings, ShutdownDoesNotWaitForAHangingPing) {
    backend.script({test_support::Answer(200).held()});
    start();
    ASSERT_TRUE(eventually([&] { return !backend.requests().empty(); }));
    auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(home.stop_agent(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10));
    EXPECT_TRUE(setting("telemetry_last_ping").empty());
    backend.release();
}

}  // namespace
