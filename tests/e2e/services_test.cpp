// The daemon's usage pings, run as the real program against the backend double.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "core/json.h"
#include "korvane_agent/state/store.h"
#include "support/backend_double.h"
#include "support/forge.h"
#include "support/process.h"

namespace fs = std::filesystem;
using test_support::sql_column;
using test_support::TempDir;

namespace {

class DaemonPings : public ::testing::Test {
protected:
    TempDir home;
    fs::path db = home / "agent.db";
    fs::path config = home / "config.toml";
    fs::path log = home / "agent.log";
    test_support::BackendDouble backend;

    void SetUp() override {
        fs::create_directories(home / "game/replays");
        test_support::write_text(config, "state_db = \"" + db.string() + "\"\npoll_interval_s = 0.2\nreplay_dirs = [\"" +
                                             (home / "game/replays").string() + "\"]\n");
    }

    std::unique_ptr<test_support::Process> start(std::vector<std::string> extra_env = {}) {
        std::vector<std::string> env = {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                        "KORVANE_BACKEND_URL=http://127.0.0.1:9/api/wotb/battles",
                                        "KORVANE_TELEMETRY_URL=" + backend.url("/api/wotb/telemetry")};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        return std::make_unique<test_support::Process>(
            std::vector<std::string>{KORVANE_AGENT_BINARY, "--config", config.string(), "--no-ui", "--dry-run"}, env,
            log.string());
    }

    template <typename Ready>
    bool eventually(Ready&& ready) {
        for (int i = 0; i < 600; ++i) {
            if (ready()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // How many times the daemon has logged its start line.
    size_t starts() {
        std::string text = fs::exists(log) ? test_support::read_text(log) : "";
        size_t count = 0;
        for (size_t at = text.find("agent 0.1.15 |"); at != std::string::npos; at = text.find("agent 0.1.15 |", at + 1)) {
            ++count;
        }
        return count;
    }

    std::vector<std::string> setting(const char* key) {
        return sql_column(db, std::string("SELECT value FROM settings WHERE key = '") + key + "'");
    }
};

TEST_F(DaemonPings, FirstRunPingsOnceAndRemembersIt) {
    auto daemon = start();
    ASSERT_TRUE(eventually([&] { return !backend.requests().empty() && fs::exists(db) && !setting("telemetry_last_ping").empty(); }));
    // Several passes later there is still one ping: the throttle and the 20 hours hold.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    core::Json body = core::Json::parse(requests[0].body);
    EXPECT_EQ(setting("install_id"), std::vector<std::string>{"\"" + body["install_id"].get<std::string>() + "\""});
    EXPECT_EQ(body["version"], "0.1.15");

    // A restart within 20 hours sends nothing.
    auto again = start();
    ASSERT_TRUE(eventually([&] { return starts() == 2; }));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    again->signal(SIGTERM);
    EXPECT_EQ(again->wait(), 0);
    EXPECT_EQ(backend.requests().size(), 1u);
}

TEST_F(DaemonPings, SwitchedOffByEnvironmentOrSetting) {
    auto daemon = start({"KORVANE_NO_TELEMETRY=1"});
    ASSERT_TRUE(eventually([&] { return starts() == 1; }));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_TRUE(setting("install_id").empty());

    // The interface's setting, stored as JSON false.
    {
        korvane_agent::state::Store store(db);
        store.set_setting("telemetry", false);
    }
    auto off = start();
    ASSERT_TRUE(eventually([&] { return starts() == 2; }));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    off->signal(SIGTERM);
    EXPECT_EQ(off->wait(), 0);
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_TRUE(setting("install_id").empty());
}

// A ping the backend never answers does not hold the daemon's shutdown for its 15 s time-out.
TEST_F(DaemonPings, ShutdownDoesNotWaitForAHangingPing) {
    backend.script({test_support::Answer(200).held()});
    auto daemon = start();
    ASSERT_TRUE(eventually([&] { return !backend.requests().empty(); }));
    auto stopping = std::chrono::steady_clock::now();
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10));
    EXPECT_TRUE(setting("telemetry_last_ping").empty());
    backend.release();
}

}  // namespace
