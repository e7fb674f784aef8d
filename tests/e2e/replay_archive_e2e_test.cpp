// The replay archive from the outside: a game whose ring of ten replays is overwritten by thirty
// simulated battles while the daemon runs; every battle keeps its track, its 2D page and its place
// in the replay list, read over loopback from the daemon's interface.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/agent_home.h"
#include "support/eventually.h"
#include "support/forge.h"

namespace fs = std::filesystem;
using core::Json;
using test_support::eventually;

namespace {

constexpr int BATTLES = 30;
constexpr std::size_t RING = 10;

// The files of `folder`, none when it does not exist yet.
std::vector<fs::path> sorted_files(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The arena id the game put at the end of a replay's name.
std::string arena_of(const fs::path& replay) {
    std::string stem = replay.stem().string();
    return stem.substr(stem.rfind('_') + 1);
}

}  // namespace

TEST(ReplayArchiveRing, EveryBattleKeepsItsReplayAfterTheGameOverwritesIt) {
    test_support::AgentHome home;
    // The tank reference is asked of a service that refuses: nothing leaves the machine.
    home.set_env("KORVANE_TANKOPEDIA_BASE=" + home.refused_backend_url());
    const fs::path sims = home / "sims";
    test_support::forge({"battle-sim", "--out", sims.string(), "--count", std::to_string(BATTLES), "--duration", "90"});
    const std::vector<fs::path> battles = sorted_files(sims);
    ASSERT_EQ(battles.size(), static_cast<std::size_t>(BATTLES));

    const fs::path ring = home / "game" / "replays";
    fs::create_directories(ring);
    fs::create_directories(home / "game" / "results");
    home.write_config({{"replay_dirs", std::vector<std::string>{ring.string()}},
                       {"results_dirs", std::vector<std::string>{(home / "game" / "results").string()}},
                       {"settle_s", 0.0},
                       {"open_browser", false}});
    home.start_agent({"--dry-run"});
    ASSERT_GT(home.wait_for_ui(), 0) << home.log_text();

    // The game writes each battle's replay, overwriting the oldest once it holds ten.
    std::deque<fs::path> written;
    for (int i = 0; i < BATTLES; ++i) {
        if (written.size() == RING) {
            fs::remove(written.front());
            written.pop_front();
        }
        const fs::path staged = home / "game" / battles[i].filename();
        fs::copy_file(battles[i], staged);
        fs::rename(staged, ring / battles[i].filename());
        written.push_back(ring / battles[i].filename());
        ASSERT_TRUE(eventually([&] { return home.battles() == i + 1; })) << i << "\n" << home.log_text();
    }
    ASSERT_EQ(sorted_files(ring).size(), RING);
    // The copies appear with the battle's queueing; the last one may still be on its way.
    ASSERT_TRUE(eventually([&] { return sorted_files(home / "replays").size() == static_cast<std::size_t>(BATTLES); }));

    for (const fs::path& replay : battles) {
        const std::string id = arena_of(replay);
        const std::string name = replay.filename().string();
        SCOPED_TRACE(name);
        auto battle = home.get("/api/battle?id=" + id);
        ASSERT_EQ(battle.status, 200) << battle.body;
        Json shown = Json::parse(battle.body)["battle"];
        EXPECT_EQ(shown["replay_available"], true);
        EXPECT_EQ(shown["replay_file"], name);

        auto track = home.get("/api/track?id=" + id);
        ASSERT_EQ(track.status, 200) << track.body;
        EXPECT_FALSE(Json::parse(track.body)["points"].empty());

        auto page = home.get("/api/replay-view?file=" + name);
        EXPECT_EQ(page.status, 200) << page.body.substr(0, 300);
        EXPECT_NE(page.body.find("id=\"replay-data\""), std::string::npos);
        EXPECT_EQ(test_support::read_text(home / "replays" / name), test_support::read_text(replay));
    }

    // Each replay is listed once, the ten in the ring from the game's folder.
    auto listed = home.get("/api/replays");
    ASSERT_EQ(listed.status, 200);
    std::set<std::string> names;
    const Json list = Json::parse(listed.body);
    for (const Json& item : list["replays"]) {
        EXPECT_TRUE(names.insert(item["file"].get<std::string>()).second) << item;
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(BATTLES));

    // The archive was never scanned: each battle came once, from the game's folder.
    EXPECT_EQ(home.battles(), BATTLES);
    for (const std::string& path : home.sql("SELECT path FROM seen_files")) {
        EXPECT_EQ(path.rfind(ring.string(), 0), 0u) << path;
    }
    EXPECT_EQ(home.stop_agent(), 0);
}
