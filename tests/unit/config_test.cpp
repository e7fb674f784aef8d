/*
 * Checks how Config::load and default_state_dir behave. An absent file or a nullopt path gives the
 * defaults. Only known top-level keys are read, and unknown keys and tables are skipped. A file
 * with bad syntax or a wrongly typed value is refused with a ConfigError whose message names the
 * file position or the key. The data folder is chosen from the platform word, the home folder and
 * two optional folder values.
 */
#include <gtest/gtest.h>

#include "korvane_agent/services/agent/config.h"
#include "support/forge.h"

namespace ag = korvane_agent::agent;
using test_support::TempDir;

namespace {

TEST(Config, DefaultsWithoutAFile) {
    TempDir dir;
    // A missing file is not an error: every field keeps its default.
    ag::Config config = ag::Config::load(dir / "missing.toml");
    EXPECT_EQ(config.poll_interval_s, 10.0);
    EXPECT_EQ(config.settle_s, 3.0);
    EXPECT_TRUE(config.send_raw && config.notify_session && config.telemetry && config.open_browser);
    EXPECT_EQ(config.ui_lang, "");
    EXPECT_EQ(config.ui_port, 8420);
    EXPECT_TRUE(config.replay_dirs.empty() && config.results_dirs.empty());
    EXPECT_TRUE(config.archive_replays);
    EXPECT_EQ(config.archive_max_mb, 2048);
    EXPECT_EQ(config.state_db, (ag::default_state_dir() / "agent.db").string());
    // A nullopt path also gives the defaults, including the same state_db.
    EXPECT_EQ(ag::Config::load(std::nullopt).state_db, config.state_db);
}

TEST(Config, KnownKeysTakenOthersIgnored) {
    TempDir dir;
    // colour is unknown and skipped; ui_port inside [section] does not override the top-level
    // 9000.
    test_support::write_text(dir / "c.toml", R"(
backend_url = "https://example.test/api/wotb/battles"
poll_interval_s = 2
send_raw = false
ui_port = 9000
replay_dirs = ["/a", "/b"]
state_db = "/tmp/x.db"
archive_replays = false
archive_max_mb = 300
colour = "blue"
[section]
ui_port = 1
)");
    ag::Config config = ag::Config::load(dir / "c.toml");
    EXPECT_EQ(config.backend_url, "https://example.test/api/wotb/battles");
    // The integer 2 is accepted for a float field and read as 2.0.
    EXPECT_EQ(config.poll_interval_s, 2.0);
    EXPECT_FALSE(config.send_raw);
    EXPECT_EQ(config.ui_port, 9000);
    EXPECT_EQ(config.replay_dirs, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(config.state_db, "/tmp/x.db");
    EXPECT_FALSE(config.archive_replays);
    EXPECT_EQ(config.archive_max_mb, 300);
}

TEST(Config, BadFilesAreRefusedWithTheirReason) {
    TempDir dir;
    struct Case {
        const char* text;
        const char* reason;
    } cases[] = {
        {"ui_port = [", "c.toml:1:"},
        {"ui_port = \"8420\"", "ui_port"},
        {"replay_dirs = [1, 2]", "replay_dirs"},
        {"archive_max_mb = 2.5", "archive_max_mb"},
        {"archive_replays = \"yes\"", "archive_replays"},
    };
    for (const Case& c : cases) {
        test_support::write_text(dir / "c.toml", c.text);
        try {
            ag::Config::load(dir / "c.toml");
            // Reached only if load did not throw.
            ADD_FAILURE() << c.text;
        } catch (const ag::ConfigError& failure) {
            EXPECT_NE(std::string(failure.what()).find(c.reason), std::string::npos) << failure.what();
        }
    }
}

TEST(Config, DataFolderPerPlatform) {
    std::filesystem::path home = "/home/p";
    // On win32 the third argument is used when present, else home/AppData/Roaming. darwin ignores
    // the fourth argument. linux uses the fourth argument, else home/.local/share, and an unknown
    // platform such as freebsd takes the linux rule.
    EXPECT_EQ(ag::default_state_dir("win32", home, "C:/Users/p/AppData/Roaming", {}),
              std::filesystem::path("C:/Users/p/AppData/Roaming/KorvaneAgent"));
    EXPECT_EQ(ag::default_state_dir("win32", home, std::nullopt, {}), home / "AppData/Roaming/KorvaneAgent");
    EXPECT_EQ(ag::default_state_dir("darwin", home, {}, "/x"), home / "Library/Application Support/KorvaneAgent");
    EXPECT_EQ(ag::default_state_dir("linux", home, {}, "/xdg"), std::filesystem::path("/xdg/KorvaneAgent"));
    EXPECT_EQ(ag::default_state_dir("linux", home, {}, std::nullopt), home / ".local/share/KorvaneAgent");
    EXPECT_EQ(ag::default_state_dir("freebsd", home, {}, std::nullopt), home / ".local/share/KorvaneAgent");
}

}  // namespace
