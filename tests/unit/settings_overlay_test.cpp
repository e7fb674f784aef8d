#include <gtest/gtest.h>

#include <sqlite3.h>

#include "korvane_agent/app/collection.h"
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

// The archive's settings come from the store like the others; a stored value of the wrong type
// (a cap as text, a negative cap, a switch as a number) leaves the configuration's own.
TEST(SettingsOverlay, ArchiveSettingsApplyOnlyWithTheirTypes) {
    struct Case {
        Json archive_replays;
        Json archive_max_mb;
        bool expected_on;
        int64_t expected_mb;
    } cases[] = {
        {false, 100, false, 100},
        {true, 0, true, 0},
        {nullptr, nullptr, true, 2048},
        {"no", "100", true, 2048},
        {0, -5, true, 2048},
        {false, 3.5, false, 2048},
    };
    for (const Case& c : cases) {
        test_support::TempDir dir;
        korvane_agent::state::Store store(dir / "agent.db");
        ag::Config file;
        file.replay_dirs = {"/from/file"};
        ag::SharedConfig shared(file);
        store.set_setting("archive_replays", c.archive_replays);
        store.set_setting("archive_max_mb", c.archive_max_mb);
        korvane_agent::ui::effective_config(shared, store);
        EXPECT_EQ(shared.get().archive_replays, c.expected_on) << c.archive_replays;
        EXPECT_EQ(shared.get().archive_max_mb, c.expected_mb) << c.archive_max_mb;
    }
}

// A stored setting that does not read back as JSON (written by hand, or raw bytes of a name an
// older build stored) never stops the overlay: the key is skipped and the rest still applies.
TEST(SettingsOverlay, SettingsThatDoNotReadBackAreSkipped) {
    for (std::string text : {std::string("{oops"), std::string("[\"/home/hom\xE9/replays\"]")}) {
        test_support::TempDir dir;
        {
            korvane_agent::state::Store store(dir / "agent.db");
            store.set_setting("send_raw", false);
        }
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "agent.db").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* insert = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO settings (key, value) VALUES ('replay_dirs', ?)", -1,
                                     &insert, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(insert, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_finalize(insert);
        sqlite3_close(db);

        korvane_agent::state::Store store(dir / "agent.db");
        ag::Config file;
        file.replay_dirs = {"/from/file"};
        ag::SharedConfig shared(file);
        EXPECT_NO_THROW(korvane_agent::ui::effective_config(shared, store)) << text;
        EXPECT_EQ(shared.get().replay_dirs, std::vector<std::string>{"/from/file"});
        EXPECT_FALSE(shared.get().send_raw);
    }
}

TEST(Daemon, PauseStepsOfATenthOfASecond) {
    EXPECT_EQ(ag::pause_steps(10.0), 100);
    EXPECT_EQ(ag::pause_steps(0.05), 0);
    EXPECT_EQ(ag::pause_steps(0.29), 2);
    EXPECT_EQ(ag::pause_steps(-1.0), 0);
}

}  // namespace
