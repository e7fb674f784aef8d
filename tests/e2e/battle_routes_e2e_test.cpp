// The battle routes over real HTTP: the daemon queues a game folder's battles and serves the
// journal, the insights, one battle and the replay list on loopback.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <regex>
#include <thread>

#include "core/json.h"
#include "korvane_agent/state/store.h"
#include "support/forge.h"
#include "support/process.h"

namespace fs = std::filesystem;
using core::Json;
using test_support::TempDir;

namespace {

class ServedBattles : public ::testing::Test {
protected:
    TempDir home;
    fs::path dava = home / ".local/share/Steam/steamapps/compatdata/444200/pfx/DAVAProject";
    fs::path db = home / "agent.db";
    fs::path config = home / "config.toml";
    fs::path log = home / "agent.log";
    std::unique_ptr<test_support::Process> daemon;
    int port = 0;

    void SetUp() override {
        test_support::forge({"game", "--out", dava.string(), "--replays", "3", "--results", "0"});
        // A port of its own per test process; the server tries the next nine when it is taken.
        int first = 30000 + static_cast<int>(::getpid() % 20000);
        test_support::write_text(config, "state_db = \"" + db.string() + "\"\npoll_interval_s = 0.2\n" +
                                             "open_browser = false\nui_port = " + std::to_string(first) + "\n");
        std::vector<std::string> env = {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                        "KORVANE_BACKEND_URL=http://127.0.0.1:9/x", "KORVANE_OPEN_COMMAND=true"};
        daemon = std::make_unique<test_support::Process>(
            std::vector<std::string>{KORVANE_AGENT_BINARY, "--config", config.string(), "--dry-run"}, env, log.string());
        // The port actually bound is in the log line "UI: http://127.0.0.1:PORT/".
        for (int i = 0; i < 600 && port == 0; ++i) {
            std::smatch m;
            std::string text = fs::exists(log) ? test_support::read_text(log) : "";
            if (std::regex_search(text, m, std::regex("UI: http://127\\.0\\.0\\.1:([0-9]+)/"))) {
                port = std::stoi(m[1]);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        ASSERT_NE(port, 0) << (fs::exists(log) ? test_support::read_text(log) : "no log");
        // Until the first pass has queued the three battles.
        for (int i = 0; i < 600; ++i) {
            auto pulse = get("/api/pulse");
            if (pulse.first == 200 && Json::parse(pulse.second)["n"] == 3) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        FAIL() << "the battles were not queued";
    }
    void TearDown() override {
        if (daemon) {
            daemon->signal(SIGTERM);
            daemon->wait();
        }
    }

    // Sends `target` exactly as written (no escaping by the client).
    std::pair<int, std::string> get(const std::string& target) {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(60, 0);
        auto res = client.Get(target);
        return res ? std::make_pair(res->status, res->body) : std::make_pair(-1, std::string());
    }
};

TEST_F(ServedBattles, JournalInsightsBattleAndReplaysOverHttp) {
    korvane_agent::state::Store store(db);
    auto battles = get("/api/battles");
    ASSERT_EQ(battles.first, 200);
    Json rows = Json::parse(battles.second)["battles"];
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows, store.recent(std::nullopt));

    auto insights = get("/api/insights");
    ASSERT_EQ(insights.first, 200);
    EXPECT_EQ(Json::parse(insights.second), store.insights());
    EXPECT_EQ(Json::parse(get("/api/insights?owner=1").second)["scanned"], 0);

    std::string id = rows[0]["arena_unique_id"].get<std::string>();
    auto battle = get("/api/battle?id=" + id);
    ASSERT_EQ(battle.first, 200);
    Json shown = Json::parse(battle.second)["battle"];
    EXPECT_EQ(shown["arena_unique_id"], id);
    EXPECT_EQ(shown["replay_available"], true);
    EXPECT_NE(shown["replay_file"].get<std::string>().find(id), std::string::npos);

    auto replays = get("/api/replays");
    ASSERT_EQ(replays.first, 200);
    EXPECT_EQ(Json::parse(replays.second)["replays"].size(), 3u);

    // Ids that try to leave the store's keys or the replay folders.
    for (const char* bad : {"/api/battle?id=..%2F..%2Fagent.db", "/api/battle?id=%2Fetc%2Fpasswd",
                            "/api/battle?id=1%00..%2F", "/api/battle?id=..%5C..%5Cx", "/api/battle?id=%2e%2e",
                            "/api/play?id=..%2F..%2Fagent.db", "/api/track?id=%2e%2e%2f%2e%2e"}) {
        int status = get(bad).first;
        EXPECT_TRUE(status == 404 || status == 400) << bad << ": " << status;
    }
}

}  // namespace
