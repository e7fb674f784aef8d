// The battle routes over real HTTP: the daemon queues a game folder's battles and serves the
// journal, the insights, one battle and the replay list on loopback.

#include <gtest/gtest.h>

#include "core/json.h"
#include "korvane_agent/app/ui/server.h"
#include "korvane_agent/state/store.h"
#include "support/agent_home.h"
#include "support/eventually.h"

namespace fs = std::filesystem;
using core::Json;

namespace {

class ServedBattles : public ::testing::Test {
protected:
    test_support::AgentHome home;

    void SetUp() override {
        home.game(3, 0);
        home.write_config({{"open_browser", false}});
        home.start_agent({"--dry-run"}, {"KORVANE_OPEN_COMMAND=true"});
        ASSERT_NE(home.wait_for_ui(), 0) << home.log_text();
        // Until the first pass has queued the three battles.
        ASSERT_TRUE(test_support::eventually([&] {
            auto pulse = home.get("/api/pulse");
            return pulse.status == 200 && Json::parse(pulse.body)["n"] == 3;
        })) << "the battles were not queued";
    }
    void TearDown() override { home.stop_agent(); }

    // Sends `target` exactly as written (no escaping on the way), with the marker header the
    // interface page adds to its calls, so that the routes that start programs are reached too.
    std::pair<int, std::string> get(const std::string& target) {
        auto answer = home.get(target, {{korvane_agent::ui::PAGE_MARKER_HEADER, korvane_agent::ui::PAGE_MARKER_VALUE}});
        return {answer.status, answer.body};
    }
};

TEST_F(ServedBattles, JournalInsightsBattleAndReplaysOverHttp) {
    auto store_owner = home.store();
    korvane_agent::state::Store& store = *store_owner;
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
