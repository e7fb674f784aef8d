// The 2D replay page from the outside: `korvane-agent --replay-page REPLAY [--output PATH]` and
// the daemon's "/api/replay-view" over loopback, on the simulator's battles.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/json.h"
#include "support/agent_home.h"
#include "support/forge.h"

namespace fs = std::filesystem;
using core::Json;
using test_support::fixtures;

namespace {

// The opening tag of the JSON element the page carries its replay data in; data_of searches for
// it, and the served-page test uses the same element.
const std::string DATA_OPEN = "<script type=\"application/json\" id=\"replay-data\">";
// The suffix the program adds after the replay's file name when telemetry cannot be parsed; the
// command prints it on stderr and the daemon puts it in its 500 body.
const std::string NO_TELEMETRY = ": телеметрия не разобралась (другой формат клиента?)";

// Takes the text between DATA_OPEN and the next "</script>" after it and parses it as JSON;
// without the element it records a non-fatal failure and returns null, so the caller's checks fail
// instead of crashing.
Json data_of(const std::string& html) {
    size_t start = html.find(DATA_OPEN);
    if (start == std::string::npos) {
        ADD_FAILURE() << "no data element";
        return nullptr;
    }
    start += DATA_OPEN.size();
    return Json::parse(html.substr(start, html.find("</script>", start) - start));
}

// Creates the missing folders and overwrites an existing file, so a case can reuse the same target
// name; returns `to` so a call can name the copied replay at once.
fs::path copy_fixture(const std::string& fixture, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(fixtures() / fixture, to, fs::copy_options::overwrite_existing);
    return to;
}

// Each test gets its own home, with a fresh tank reference cache and a reference service that
// refuses connections.
class ReplayPageCommand : public ::testing::Test {
protected:
    test_support::AgentHome home;

    void SetUp() override {
        // The tank reference the last run of the agent left in its data folder, fresh enough that
        // nothing is fetched; the reference service itself refuses every connection.
        home.set_env("KORVANE_TANKOPEDIA_BASE=" + home.refused_backend_url());
        // Seconds since the epoch as a double, written as the cache's "at" so the cache counts as
        // just fetched.
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        Json cache = {{"at", now},
                      {"tanks",
                       {{"3649",
                         {{"name", "T-54"},
                          {"type", "mediumTank"},
                          {"tier", 9},
                          {"nation", "ussr"},
                          {"isPremium", false},
                          {"isCollectible", false}}}}}};
        // The cache names only tank 3649, so exactly one player of the page can get a name.
        test_support::write_text(home / "data/KorvaneAgent/tankopedia.json", cache.dump());
    }
};

TEST_F(ReplayPageCommand, WritesThePageBesideTheReplay) {
    // Without --output the page goes beside the replay, named from its stem:
    // 20240501_1200_5_7.wotbreplay gives 20240501_1200_5_7.2d.html.
    const fs::path replay = copy_fixture("sim_clutch.wotbreplay", home / "replays/20240501_1200_5_7.wotbreplay");
    const fs::path page = home / "replays/20240501_1200_5_7.2d.html";
    auto result = home.run({"--replay-page", replay.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    // Stdout is exact: the page path, two spaces, then the tank count and the duration with one
    // decimal.
    EXPECT_EQ(result.out, "OK: " + page.string() + "  (14 танков, 180.0s)\n");
    ASSERT_TRUE(fs::is_regular_file(page));
    const std::string html = test_support::read_text(page);
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(html.find("<title>2D-реплей — Korvane_Ace — victory</title>"), std::string::npos);
    const Json data = data_of(html);
    EXPECT_EQ(data["dur"], 180.0);
    EXPECT_EQ(data["data"]["players"].size(), 14u);
    // The tank reference of the data folder and the shipped class icons are in the page.
    int named = 0;
    // Tanks missing from the cache get a null name, since nothing can be fetched to fill them.
    for (const Json& player : data["data"]["players"]) {
        if (player["tank_id"] == 3649) {
            EXPECT_EQ(player["tank_name"], "T-54");
            ++named;
        } else {
            EXPECT_EQ(player["tank_name"], nullptr);
        }
    }
    EXPECT_EQ(named, 1);
    EXPECT_EQ(data["classicons"].size(), 4u);
}

TEST_F(ReplayPageCommand, OutputGoesWhereItIsTold) {
    // A different extension and folder show that --output, not the replay's location, decides
    // where the page goes.
    const fs::path replay = copy_fixture("sim_plain.wotbreplay", home / "in/battle.tbreplay");
    const fs::path page = home / "out/page.html";
    fs::create_directories(page.parent_path());
    auto result = home.run({"--replay-page", replay.string(), "--output", page.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.rfind("OK: " + page.string() + "  (14 танков, ", 0), 0u) << result.out;
    EXPECT_TRUE(fs::is_regular_file(page));
    // The default page beside the replay must not appear as well.
    EXPECT_FALSE(fs::exists(home / "in/battle.2d.html"));
    EXPECT_EQ(data_of(test_support::read_text(page))["title"], "Korvane_Ace — defeat");
}

TEST_F(ReplayPageCommand, FailuresPrintTheMessageAndLeaveNoFile) {
    // An empty message means any non-empty stderr is accepted.
    struct Case {
        const char* fixture;
        std::string message;  // empty: any message
    } cases[] = {
        {"sim_no_member.wotbreplay", "r.wotbreplay" + NO_TELEMETRY},
        {"sim_bad_magic.wotbreplay", "r.wotbreplay" + NO_TELEMETRY},
        {"not_a_zip.wotbreplay", ""},
        {"unfinished.wotbreplay", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const fs::path dir = home / "fail";
        // Emptied before each case so the final count sees only this case's files.
        fs::remove_all(dir);
        // Every case uses the name r.wotbreplay, which is why the expected messages start with it.
        const fs::path replay = copy_fixture(c.fixture, dir / "r.wotbreplay");
        auto result = home.run({"--replay-page", replay.string()});
        // Failure is status 1 with nothing on stdout.
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        if (c.message.empty()) {
            EXPECT_FALSE(result.err.empty());
        } else {
            EXPECT_EQ(result.err, c.message + "\n");
        }
        // Only the replay: no page, no temporary file.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    }
    // A replay that does not exist fails the same way and leaves no page behind.
    auto missing = home.run({"--replay-page", (home / "nowhere.wotbreplay").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_FALSE(missing.err.empty());
    EXPECT_FALSE(fs::exists(home / "nowhere.2d.html"));
}

TEST(ReplayPageHelp, NamesTheOptions) {
    auto help = test_support::run_agent({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--replay-page REPLAY"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--output PATH"), std::string::npos) << help.out;
}

// A daemon with three replays in its replays folder: one that parses, one without telemetry and
// one that is not a zip.
class ServedReplayView : public ::testing::Test {
protected:
    test_support::AgentHome home;

    void SetUp() override {
        home.set_env("KORVANE_TANKOPEDIA_BASE=" + home.refused_backend_url());
        home.game(1, 0);
        const fs::path replays = home.dava() / "replays";
        // The name ends in the arena id after its last underscore, as the game names its replays.
        copy_fixture("sim_clutch.wotbreplay", replays / "20240501_1200_5_7000000000000001.wotbreplay");
        copy_fixture("sim_no_member.wotbreplay", replays / "nostream.wotbreplay");
        copy_fixture("not_a_zip.wotbreplay", replays / "broken.tbreplay");
        home.write_config({{"open_browser", false}});
        home.start_agent({"--dry-run"});
        // wait_for_ui returns the interface port, or 0 when the interface never came up.
        ASSERT_NE(home.wait_for_ui(), 0) << home.log_text();
    }
    // Stops the daemon even when a test ends early on a failed assertion.
    void TearDown() override { home.stop_agent(); }
};

TEST_F(ServedReplayView, AnswersThePageOrWhyNot) {
    auto ok = home.get("/api/replay-view?file=20240501_1200_5_7000000000000001.wotbreplay");
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(ok.body.find("<title>2D-реплей — Korvane_Ace — victory</title>"), std::string::npos);
    const Json data = data_of(ok.body);
    EXPECT_EQ(data["data"]["players"].size(), 14u);
    EXPECT_EQ(data["author"], "Korvane_Ace");

    // Names that are not a plain replay name, or name no file: 404 with the same text.
    for (const char* bad : {"", "nothere.wotbreplay", "..%2Freplays%2F20240501_1200_5_7000000000000001.wotbreplay",
                            "replays%5C20240501_1200_5_7000000000000001.wotbreplay", "..%2F..%2Fconfig.toml",
                            "20240501_1200_5_7000000000000001.wotbreplay.txt", "20240501_1200_5_7000000000000001"}) {
        // Encoded path separators, a wrong extension and a missing extension all get the same
        // answer as a missing file, so the answer never tells which it was.
        auto answer = home.get(std::string("/api/replay-view?file=") + bad);
        EXPECT_EQ(answer.status, 404) << bad;
        EXPECT_EQ(answer.body, "реплей не найден") << bad;
        EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8") << bad;
    }

    // A replay that does not parse is a 500 whose body repeats the command's message after a
    // prefix, and the failure is logged exactly once.
    auto no_stream = home.get("/api/replay-view?file=nostream.wotbreplay");
    EXPECT_EQ(no_stream.status, 500);
    EXPECT_EQ(no_stream.body, "не удалось разобрать реплей: nostream.wotbreplay" + NO_TELEMETRY);
    EXPECT_EQ(no_stream.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(home.log_count("2D-реплей nostream.wotbreplay: nostream.wotbreplay" + NO_TELEMETRY), 1u)
        << home.log_text();

    // For a file that is not a zip only the prefix and a non-empty detail are checked, since the
    // detail text is not fixed.
    auto broken = home.get("/api/replay-view?file=broken.tbreplay");
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.body.rfind("не удалось разобрать реплей: ", 0), 0u) << broken.body;
    EXPECT_GT(broken.body.size(), std::string("не удалось разобрать реплей: ").size());
    EXPECT_EQ(home.log_count("2D-реплей broken.tbreplay: "), 1u) << home.log_text();
}

}  // namespace
