// The home the end-to-end tests share writes a configuration the program reads as it was meant,
// even for paths that a TOML line put together by hand would break on.

#include <gtest/gtest.h>

#include "support/agent_home.h"
#include "support/forge.h"

namespace fs = std::filesystem;

namespace {

TEST(AgentHome, ConfiguredPathsReachTheProgramAsWritten) {
    for (const char* name : {"quote \" and back\\slash \\u0041", "tab\tand Ёжик", "# = ' [ ] , \"\"\" end"}) {
        SCOPED_TRACE(name);
        test_support::AgentHome home;
        fs::path folder = home / name;
        test_support::forge({"game", "--out", folder.string(), "--replays", "2", "--results", "0"});
        fs::path db = folder / "agent.db";
        home.write_config({{"state_db", db.string()},
                           {"replay_dirs", std::vector<std::string>{(folder / "replays").string()}},
                           {"results_dirs", std::vector<std::string>{}}});
        auto result = home.run({"--once", "--dry-run"});
        ASSERT_EQ(result.status, 0) << result.err << "\n" << test_support::read_text(home.config());
        ASSERT_TRUE(fs::exists(db)) << result.err;
        EXPECT_EQ(test_support::sql_column(db, "SELECT count(*) FROM battles"), std::vector<std::string>{"2"});
    }
}

}  // namespace
