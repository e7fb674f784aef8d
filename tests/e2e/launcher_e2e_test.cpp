// The packaged application as the system starts it at login: korvane-agent-desktop --background,
// run for real in a temporary home, with a stand-in `pgrep` saying whether the game runs.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "korvane_agent/services/version.h"
#include "support/agent_home.h"
#include "support/eventually.h"
#include "support/forge.h"
#include "support/process.h"
#include "support/stand_ins.h"

namespace fs = std::filesystem;
using test_support::eventually;

namespace {

// The data folder of the home's environment (XDG_DATA_HOME), where the application keeps its
// configuration, log and store.
fs::path data_dir(const test_support::AgentHome& home) { return home / "data" / "KorvaneAgent"; }

std::string app_log(const test_support::AgentHome& home) {
    std::error_code ec;
    return fs::exists(data_dir(home) / "agent.log", ec) ? test_support::read_text(data_dir(home) / "agent.log")
                                                        : std::string();
}

TEST(LauncherBackground, ScansTheGameGreetsThePlayerAndEndsOnTerminate) {
    struct Case {
        const char* name;
        const char* pgrep;  // the stand-in's body
        bool greets;
    };
    const std::vector<Case> cases = {
        {"game_running", "exit 0", true},
        {"game_closed", "exit 1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::AgentHome home;
        test_support::ToolStandIns tools;
        tools.define("pgrep", c.pgrep);
        home.game(2, 0);
        // The application reads its configuration from its data folder, never from elsewhere.
        fs::create_directories(data_dir(home));
        fs::copy_file(home.config(), data_dir(home) / "config.toml");
        home.set_env("KORVANE_TANKOPEDIA_BASE=" + home.refused_backend_url());

        home.start_agent({"--background"}, {}, fs::path(KORVANE_DESKTOP_BINARY));
        ASSERT_TRUE(eventually([&] { return home.battles() == 2; })) << app_log(home);
        ASSERT_TRUE(eventually([&] { return app_log(home).find("фоновый режим: без окна") != std::string::npos; }));
        // The game check runs before the loop's first pass, so by now the greeting is there or never.
        EXPECT_EQ(app_log(home).find("уведомление (linux): Tarvelle — ") != std::string::npos, c.greets)
            << app_log(home);
        EXPECT_GE(tools.calls_of("pgrep").size(), 1u);

        EXPECT_EQ(home.stop_agent(SIGTERM), 0);
        const std::string text = app_log(home);
        EXPECT_NE(text.find("INFO    korvane-agent старт, версия "), std::string::npos) << text;
        EXPECT_NE(text.find("INFO    korvane-agent остановка (фон)"), std::string::npos) << text;
        EXPECT_EQ(text.find("сбой итерации"), std::string::npos) << text;
        // Nothing went to the terminal: the application logs to its file only.
        EXPECT_EQ(home.log_text(), "");
    }
}

TEST(LauncherBackground, BothProgramsTellTheirVersion) {
    test_support::AgentHome home;
    for (const char* binary : {KORVANE_AGENT_BINARY, KORVANE_DESKTOP_BINARY}) {
        SCOPED_TRACE(binary);
        test_support::TempDir out;
        test_support::Process run({binary, "--version"}, home.env(), (out / "out.txt").string());
        EXPECT_EQ(run.wait(), 0);
        const std::string name = fs::path(binary).filename().string();
        EXPECT_EQ(test_support::read_text(out / "out.txt"),
                  name + " " + std::string(korvane_agent::AGENT_VERSION) + "\n");
        // The version touches no data folder.
        EXPECT_FALSE(fs::exists(data_dir(home)));
    }
}

}  // namespace
