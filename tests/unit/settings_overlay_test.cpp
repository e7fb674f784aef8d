#include <gtest/gtest.h>

#include "korvane_agent/app/daemon.h"
#include "korvane_agent/state/store.h"
#include "korvane_agent/app/ui/settings_overlay.h"
#include "support/forge.h"

namespace ag = korvane_agent::agent;
using core::Json;

namespace {

TEST(SettingsOverlay, StoredValuesOverrideOnlyWhenTheyHoldSomething) {
    test_support::TempDir dir;
    korvane_agent::state::Store store(dir / "agent.db");
    ag::Config file;
    file.replay_dirs = {"/from/file"};
    file.results_dirs = {"/results/from/file"};
    file.send_raw = true;
    file.ui_lang = "de";
    ag::SharedConfig shared(file);

    store.set_setting("send_raw", false);          // a stored false applies
    store.set_setting("replay_dirs", Json::array());  // an empty list leaves the file's list
    store.set_setting("ui_lang", "");              // so does empty text
    store.set_setting("telemetry", "yes");         // the wrong type is ignored
    store.set_setting("results_dirs", Json::array({"/stored"}));
    korvane_agent::ui::effective_config(shared, store);

    ag::Config now = shared.get();
    EXPECT_FALSE(now.send_raw);
    EXPECT_EQ(now.replay_dirs, std::vector<std::string>{"/from/file"});
    EXPECT_EQ(now.results_dirs, std::vector<std::string>{"/stored"});
    EXPECT_EQ(now.ui_lang, "de");
    EXPECT_TRUE(now.telemetry);
}

TEST(Daemon, PauseStepsOfATenthOfASecond) {
    EXPECT_EQ(ag::pause_steps(10.0), 100);
    EXPECT_EQ(ag::pause_steps(0.05), 0);
    EXPECT_EQ(ag::pause_steps(0.29), 2);
    EXPECT_EQ(ag::pause_steps(-1.0), 0);
}

}  // namespace
