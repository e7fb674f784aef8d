// Start-on-play on every system: macOS with recording launchctl/pgrep stand-ins and the property
// list read back by Python's plistlib, Windows with an in-memory Run key and a tasklist stand-in,
// Linux unsupported; and the interface's autostart routes.

#include "korvane_agent/services/autostart.h"
#include "korvane_agent/services/version.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include "core/json.h"
#include "core/log.h"
#include "korvane_agent/services/agent/config.h"
#include "korvane_agent/services/paths.h"
#include "korvane_agent/state/store.h"
#include "korvane_agent/app/ui/routes.h"
#include "support/forge.h"
#include "support/stand_ins.h"

#include <algorithm>
#include <map>

namespace fs = std::filesystem;
namespace autostart = korvane_agent::autostart;
using core::Json;
using korvane_agent::agent::Config;
using test_support::EnvOverride;
using test_support::ToolStandIns;
using test_support::TempDir;

namespace {

using Calls = std::vector<std::vector<std::string>>;

// Prefix match via rfind at position 0: a captured line counts if it starts with wanted, so lines
// that go on past "Traceback: " with a trace still match.
bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
    for (const std::string& line : lines) {
        if (line.rfind(wanted, 0) == 0) {
            return true;
        }
    }
    return false;
}

// A player's machine: game folders, a login-agent folder, the packaged executable, and stand-ins
// for the programs autostart runs.
class Autostart : public ::testing::Test {
protected:
    TempDir home;
    ToolStandIns tools;
    core::FakeClock clock;
    // A discovery that never finds a folder, so only the folders in the Config count; this is why
    // an empty Config yields no_game_dirs.
    korvane_agent::paths::Discovery nothing_found{[] { return std::vector<fs::path>{}; }, clock};
    autostart::MemoryRunKey run_key;
    // The folder names carry &, < and >, so every plist built from them must escape XML specials
    // to read back intact.
    fs::path replays = home / "Game & <Co>/replays";
    fs::path results = home / "Game & <Co>/battle_results";
    std::vector<std::string> log_lines;

    void SetUp() override {
        for (const char* tool : {"launchctl", "pgrep", "tasklist"}) {
            tools.define(tool, "exit 0");
        }
        fs::create_directories(replays);
        fs::create_directories(results);
        core::log::capture(&log_lines);
    }
    // Stops log capture before log_lines is destroyed with the fixture.
    void TearDown() override { core::log::capture(nullptr); }

    Config config() const {
        Config c;
        c.replay_dirs = {replays.string()};
        c.results_dirs = {results.string()};
        return c;
    }

    // With packaged false, app_executable stays unset, which status and enable treat as a
    // command-line install. run_key and discovery point at fixture members, so the Environment
    // must not outlive the fixture.
    autostart::Environment env(const std::string& platform, bool packaged = true) {
        autostart::Environment e;
        e.platform = platform;
        if (packaged) {
            e.app_executable = home / "Tarvelle.app/Contents/MacOS/Tarvelle";
        }
        e.launch_agent_dir = home / "Library/LaunchAgents";
        e.self_executable = home / "korvane-agent";
        e.run_key = &run_key;
        e.discovery = &nothing_found;
        return e;
    }

    // Where enable is expected to write the job, inside launch_agent_dir as set by env.
    fs::path plist() const { return home / "Library/LaunchAgents/quenvale.watch.plist"; }

    // The property list as Python's plistlib reads it, as JSON.
    Json read_plist(const std::string& text) {
        // The text goes through a file because plistlib.load needs one. A non-zero status fails
        // the test with python3's stderr, and an empty output then fails to parse.
        fs::path file = home / "read.plist";
        test_support::write_text(file, text);
        auto result = test_support::run_shell(
            "/usr/bin/python3 -c 'import json, plistlib, sys; print(json.dumps(plistlib.load(open(sys.argv[1], \"rb\"))))' " +
            test_support::shell_quote(file.string()));
        EXPECT_EQ(result.status, 0) << result.err;
        return Json::parse(result.out);
    }
};

// Example of the expected WatchPaths. The replay list replays, gone, odd, replays becomes replays,
// odd: gone is missing and the second replays is a repeat. The results list adds results, and odd
// is dropped as a repeat across both lists. The result is replays, odd, results, with replay
// folders first.
TEST_F(Autostart, PropertyListReadsBackWithSortedKeysAndEscapedPaths) {
    fs::path odd_folder = home / "a\"b'c & <d> é";
    fs::create_directories(odd_folder);
    Config c = config();
    // A missing folder and repeats are left out; the first occurrence keeps its place.
    c.replay_dirs = {replays.string(), (home / "gone").string(), odd_folder.string(), replays.string()};
    c.results_dirs = {results.string(), odd_folder.string()};
    std::string exe = "/Applications/Tarvelle & Co <beta>.app/Contents/MacOS/Tarvelle";
    std::string text = autostart::build_plist(c, env("darwin"), fs::path(exe));

    Json expected = {
        {"KeepAlive", false},
        {"Label", "quenvale.watch"},
        {"LimitLoadToSessionType", "Aqua"},
        {"ProcessType", "Background"},
        {"ProgramArguments", {exe, "--background"}},
        {"RunAtLoad", false},
        {"WatchPaths", {replays.string(), odd_folder.string(), results.string()}},
    };
    EXPECT_EQ(read_plist(text), expected);
    // Keys appear in alphabetical order in the file itself.
    std::vector<std::string> keys;
    // Walks each "<key>" tag and takes the text between its five characters and the next "</key>".
    for (size_t at = text.find("<key>"); at != std::string::npos; at = text.find("<key>", at + 1)) {
        keys.push_back(text.substr(at + 5, text.find("</key>", at) - at - 5));
    }
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(keys, sorted);
    // Seven keys, the same count as the expected object, so the file holds no extra key.
    EXPECT_EQ(keys.size(), 7u);
    // Without an explicit executable: the packaged one.
    EXPECT_EQ(read_plist(autostart::build_plist(c, env("darwin")))["ProgramArguments"][0],
              (home / "Tarvelle.app/Contents/MacOS/Tarvelle").string());
    // A control character has no XML form: refused rather than written as a broken file.
    EXPECT_THROW(autostart::build_plist(c, env("darwin"), fs::path("/bad\x01name")), std::invalid_argument);
}

// In these cases mechanism follows the platform alone, while supported needs darwin or win32 plus
// a packaged, non-Store install. watch_paths is listed only when supported.
TEST_F(Autostart, StatusBySystemAndInstallation) {
    struct Case {
        const char* name;
        std::string platform;
        bool packaged;
        bool msix;
        bool supported;
        const char* mechanism;
    };
    const Case cases[] = {
        {"macOS packaged", "darwin", true, false, true, "launchd-watchpaths"},
        {"macOS command line", "darwin", false, false, false, "launchd-watchpaths"},
        {"Windows packaged", "win32", true, false, true, "registry-run"},
        {"Windows Store", "win32", true, true, false, "registry-run"},
        {"Windows command line", "win32", false, false, false, "registry-run"},
        {"Linux packaged", "linux", true, false, false, "none"},
    };
    for (const Case& c : cases) {
        autostart::Environment e = env(c.platform, c.packaged);
        e.msix = c.msix;
        Json status = autostart::status(config(), e);
        Json paths = c.supported ? Json{replays.string(), results.string()} : Json::array();
        Json expected = {{"supported", c.supported}, {"enabled", false}, {"platform", c.platform},
                         {"mechanism", c.mechanism}, {"watch_paths", paths}};
        // Compared as dumped text, so key order in the status object is checked too.
        EXPECT_EQ(core::dump(status, core::JsonStyle::spaced), core::dump(expected, core::JsonStyle::spaced)) << c.name;
    }
}

TEST_F(Autostart, MacEnableWritesLoadsAndRefreshes) {
    Json first = autostart::enable(config(), env("darwin"));
    EXPECT_EQ(core::dump(first, core::JsonStyle::spaced),
              core::dump(Json{{"ok", true}, {"supported", true}, {"enabled", true}, {"platform", "darwin"},
                              {"mechanism", "launchd-watchpaths"},
                              {"watch_paths", {replays.string(), results.string()}}},
                         core::JsonStyle::spaced));
    EXPECT_EQ(test_support::read_text(plist()), autostart::build_plist(config(), env("darwin")));
    EXPECT_EQ(tools.calls_of("launchctl"), (Calls{{"load", "-w", plist().string()}}));
    // The INFO line names the first watched folder, here the replay folder.
    EXPECT_TRUE(has_line(log_lines, "INFO start-on-play включён (launchd), следим за '" + replays.string() + "'"));

    // Again after the game moved: the old job is unloaded before the new file is written and loaded.
    fs::path moved = home / "moved/replays";
    fs::create_directories(moved);
    Config c = config();
    c.replay_dirs = {moved.string()};
    Json second = autostart::enable(c, env("darwin"));
    EXPECT_EQ(second["ok"], true);
    // launchctl calls accumulate over the test: the first load, then this enable's unload and
    // load.
    EXPECT_EQ(tools.calls_of("launchctl"),
              (Calls{{"load", "-w", plist().string()}, {"unload", plist().string()}, {"load", "-w", plist().string()}}));
    EXPECT_EQ(read_plist(test_support::read_text(plist()))["WatchPaths"], (Json{moved.string(), results.string()}));
}

TEST_F(Autostart, MacLaunchctlFailuresDoNotFailEnabling) {
    // A failing launchctl does not make enable fail; the plist is still written.
    tools.define("launchctl", "exit 5");
    EXPECT_EQ(autostart::enable(config(), env("darwin"))["ok"], true);
    EXPECT_TRUE(fs::exists(plist()));

    // Missing: the search path holds only the stand-ins, and launchctl is gone from them.
    EnvOverride only("PATH", tools.dir().string());
    fs::remove(tools.dir() / "launchctl");
    Json again = autostart::enable(config(), env("darwin"));
    EXPECT_EQ(again["ok"], true);
    EXPECT_EQ(again["enabled"], true);
    // unload is tried because the plist from the first enable exists. Both failures are logged at
    // DEBUG with a traceback.
    EXPECT_TRUE(has_line(log_lines, "DEBUG launchctl unload " + plist().string() + " не удался\nTraceback: "));
    EXPECT_TRUE(has_line(log_lines, "DEBUG launchctl load -w " + plist().string() + " не удался\nTraceback: "));
}

TEST_F(Autostart, MacWithoutGameFoldersWritesNothing) {
    // An empty Config gets no_game_dirs, and so does a configured folder that does not exist;
    // neither writes a file or calls launchctl.
    Config c;  // nothing configured, and discovery finds nothing
    Json result = autostart::enable(c, env("darwin"));
    EXPECT_EQ(core::dump(result, core::JsonStyle::spaced), R"({"ok": false, "error": "no_game_dirs"})");
    Config gone;
    gone.replay_dirs = {(home / "nowhere").string()};
    EXPECT_EQ(autostart::enable(gone, env("darwin"))["error"], "no_game_dirs");
    EXPECT_FALSE(fs::exists(plist()));
    EXPECT_TRUE(tools.calls_of("launchctl").empty());
}

TEST_F(Autostart, MacDisableUnloadsAndDeletes) {
    // Nothing installed: nothing to unload, and still a success.
    Json idle = autostart::disable(config(), env("darwin"));
    EXPECT_EQ(idle["ok"], true);
    EXPECT_EQ(idle["enabled"], false);
    EXPECT_TRUE(tools.calls_of("launchctl").empty());

    autostart::enable(config(), env("darwin"));
    Json result = autostart::disable(config(), env("darwin"));
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["enabled"], false);
    EXPECT_FALSE(fs::exists(plist()));
    // disable unloads the job before the file is deleted.
    EXPECT_EQ(tools.calls_of("launchctl").back(), (std::vector<std::string>{"unload", plist().string()}));
    EXPECT_TRUE(has_line(log_lines, "INFO start-on-play выключен"));
}

TEST_F(Autostart, WindowsRunValueRoundTrip) {
    autostart::Environment e = env("win32");
    // A path with spaces, to check that the Run value quotes it.
    e.app_executable = fs::path("C:\\Program Files\\Tarvelle\\Tarvelle.exe");
    Json on = autostart::enable(config(), e);
    EXPECT_EQ(on["ok"], true);
    EXPECT_EQ(on["enabled"], true);
    EXPECT_EQ(on["mechanism"], "registry-run");
    // Value name is the app name; the data is the quoted executable followed by --background.
    EXPECT_EQ(run_key.values, (std::map<std::string, std::string>{
                                  {"Tarvelle", "\"C:\\Program Files\\Tarvelle\\Tarvelle.exe\" --background"}}));
    EXPECT_TRUE(has_line(log_lines,
                         "INFO start-on-play включён (реестр Run): \"C:\\Program Files\\Tarvelle\\Tarvelle.exe\" --background"));
    EXPECT_EQ(autostart::disable(config(), e)["enabled"], false);
    EXPECT_TRUE(run_key.values.empty());
    EXPECT_EQ(autostart::disable(config(), e)["ok"], true);  // nothing left to delete
}

TEST_F(Autostart, WindowsRegistryFailures) {
    // fail_writes makes enable report registry_write_failed and log at ERROR.
    run_key.fail_writes = true;
    EXPECT_EQ(core::dump(autostart::enable(config(), env("win32")), core::JsonStyle::spaced),
              R"({"ok": false, "error": "registry_write_failed"})");
    EXPECT_TRUE(has_line(log_lines, "ERROR не удалось записать автозапуск в реестр\nTraceback: "));
    // Disabling never fails; the problem is a debug line.
    run_key.values["Tarvelle"] = "x";
    EXPECT_EQ(autostart::disable(config(), env("win32"))["ok"], true);
    EXPECT_TRUE(has_line(log_lines, "DEBUG не удалось удалить значение автозапуска из реестра\nTraceback: "));
}

TEST_F(Autostart, OtherSystemsAreUnsupported) {
    EXPECT_EQ(core::dump(autostart::enable(config(), env("linux")), core::JsonStyle::spaced),
              R"({"ok": false, "error": "unsupported"})");
    // A packaged install is needed on macOS too, and a Store package on Windows is refused,
    // leaving the Run key untouched.
    EXPECT_EQ(autostart::enable(config(), env("darwin", false))["error"], "unsupported");
    autostart::Environment store_package = env("win32");
    store_package.msix = true;
    EXPECT_EQ(autostart::enable(config(), store_package)["error"], "unsupported");
    EXPECT_TRUE(run_key.values.empty());
    // disable on an unsupported system still answers ok, with mechanism none.
    Json off = autostart::disable(config(), env("linux"));
    EXPECT_EQ(off["ok"], true);
    EXPECT_EQ(off["mechanism"], "none");
}

TEST(RunningInMsix, EnvironmentAndInstallFolder) {
    struct Case {
        std::map<std::string, std::string> env;
        const char* exe;
        bool msix;
    };
    // Any of the three environment values makes it true unless it is empty. Otherwise the
    // executable path is checked: a WindowsApps folder counts in any case and with either slash,
    // but WindowsAppsX does not, nor does WindowsApps as the last path part.
    const Case cases[] = {
        {{}, "C:\\Program Files\\Tarvelle\\Tarvelle.exe", false},
        {{{"KORVANE_MSIX", "1"}}, "/usr/bin/korvane-agent", true},
        {{{"KORVANE_MSIX", ""}}, "/usr/bin/korvane-agent", false},
        {{{"APPX_PACKAGE_FULL_NAME", "Tarvelle_1.0_x64"}}, "x", true},
        {{{"PACKAGE_FULL_NAME", "Tarvelle_1.0_x64"}}, "x", true},
        {{}, "C:\\Program Files\\WindowsApps\\Tarvelle_1.0\\Tarvelle.exe", true},
        {{}, "c:/program files/WINDOWSAPPS/t/Tarvelle.exe", true},
        {{}, "C:\\Program Files\\WindowsAppsX\\Tarvelle.exe", false},
        {{}, "C:\\WindowsApps", false},
    };
    for (const Case& c : cases) {
        // An absent name gives nullopt, which is kept apart from a present empty value like the
        // KORVANE_MSIX "" case.
        auto lookup = [&](const char* name) -> std::optional<std::string> {
            auto found = c.env.find(name);
            return found == c.env.end() ? std::nullopt : std::optional<std::string>(found->second);
        };
        EXPECT_EQ(korvane_agent::running_in_msix(lookup("KORVANE_MSIX"), lookup("APPX_PACKAGE_FULL_NAME"),
                                                 lookup("PACKAGE_FULL_NAME"), c.exe),
                  c.msix)
            << c.exe;
    }
}

TEST(GameRunning, PgrepAndTasklist) {
    ToolStandIns tools;
    tools.define("pgrep", "exit 0");
    // pgrep runs case-insensitive against the full command line with one alternation pattern; exit
    // 0 means running.
    EXPECT_TRUE(autostart::is_game_running(core::Host::with("darwin")));
    EXPECT_EQ(tools.calls_of("pgrep"),
              (Calls{{"-i", "-f", "World of Tanks Blitz|net.wargaming.wotblitz|Tanks Blitz.app"}}));
    tools.define("pgrep", "exit 1");
    // linux also goes through pgrep, and exit 1 means not running.
    EXPECT_FALSE(autostart::is_game_running(core::Host::with("linux")));

    struct Case {
        const char* listing;
        bool running;
    };
    // tasklist CSV rows lead with the quoted image name. Case 3 differs from case 1 only in letter
    // case, so name matching ignores case.
    const Case cases[] = {
        {"\"explorer.exe\",\"1\",\"Console\",\"1\",\"10 K\"\r\n\"wotblitz.exe\",\"2\",\"Console\",\"1\",\"900 K\"\r\n", true},
        {"\"Tanks Blitz.exe\",\"2\",\"Console\",\"1\",\"900 K\"\r\n", true},
        {"\"WoTBlitz.exe\",\"2\",\"Console\",\"1\",\"900 K\"\r\n", true},
        {"\"explorer.exe\",\"1\",\"Console\",\"1\",\"10 K\"\r\n", false},
    };
    for (const Case& c : cases) {
        // shell_quote keeps the quotes and \r\n of the listing intact through printf.
        tools.define("tasklist", "printf '%s' " + test_support::shell_quote(c.listing));
        EXPECT_EQ(autostart::is_game_running(core::Host::with("win32")), c.running) << c.listing;
    }
    // tasklist is asked for CSV rows without a header.
    EXPECT_EQ(tools.calls_of("tasklist").front(), (std::vector<std::string>{"/NH", "/FO", "CSV"}));
    // A check that cannot be made answers false.
    EnvOverride only("PATH", tools.dir().string());
    fs::remove(tools.dir() / "pgrep");
    fs::remove(tools.dir() / "tasklist");
    EXPECT_FALSE(autostart::is_game_running(core::Host::with("darwin")));
    EXPECT_FALSE(autostart::is_game_running(core::Host::with("win32")));
}

// The routes over this process's environment: KORVANE_LAUNCHAGENT_DIR and the packaged executable.
class AutostartRoutes : public Autostart {
protected:
    TempDir data;
    korvane_agent::state::Store store{data / "agent.db"};
    korvane_agent::agent::SharedConfig shared{config()};
    korvane_agent::ui::RouteTable table;
    // The machine the routes see: the platform word given, the login agents in the test's home.
    core::Host host_on(const std::string& platform) {
        return core::Host::with(platform, core::Environment({{"KORVANE_LAUNCHAGENT_DIR", (home / "Library/LaunchAgents").string()}}));
    }

    void SetUp() override {
        Autostart::SetUp();
        // Makes this process look packaged; TearDown sets it back to nullopt so later tests see no
        // app executable.
        autostart::set_app_executable(home / "Tarvelle.app/Contents/MacOS/Tarvelle");
        korvane_agent::ui::add_service_routes(table);
    }
    void TearDown() override {
        autostart::set_app_executable(std::nullopt);
        Autostart::TearDown();
    }

    // Builds a request for /api/autostart and dispatches through the GET or POST table; at throws
    // if the route was never added.
    korvane_agent::ui::Response call(const std::string& method, const std::string& platform,
                                     const std::string& body = "") {
        korvane_agent::ui::Context context{shared, store, host_on(platform)};
        korvane_agent::ui::Request request;
        request.method = method;
        request.path = "/api/autostart";
        request.target = "/api/autostart";
        request.body = body;
        auto& routes = method == "GET" ? table.get : table.post;
        return routes.at("/api/autostart")(request, context);
    }
};

TEST_F(AutostartRoutes, SwitchOnAndOff) {
    auto before = call("GET", "darwin");
    EXPECT_EQ(before.status, 200);
    EXPECT_EQ(Json::parse(before.body)["enabled"], false);

    // The POST body's enabled flag chooses enable.
    auto on = call("POST", "darwin", R"({"enabled": true})");
    EXPECT_EQ(on.status, 200);
    EXPECT_EQ(Json::parse(on.body)["ok"], true);
    EXPECT_TRUE(fs::exists(plist()));
    EXPECT_EQ(Json::parse(call("GET", "darwin").body)["enabled"], true);

    // Missing or false-like "enabled" means off.
    for (const char* body : {"{}", R"({"enabled": 0})", R"({"enabled": ""})", R"({"enabled": null})"}) {
        autostart::enable(config(), autostart::Environment::current(host_on("darwin")));
        auto off = call("POST", "darwin", body);
        EXPECT_EQ(off.status, 200) << body;
        EXPECT_FALSE(fs::exists(plist())) << body;
    }
    // A refusal is a 400 with the result.
    auto refused = call("POST", "linux", R"({"enabled": true})");
    // A refusal answers 400 with the enable result as the body.
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"ok": false, "error": "unsupported"})");
}

// The state object's member: this process's status, and a failure reaches the caller (the state
// builder answers its fallback then).
TEST_F(AutostartRoutes, StateMemberIsTheProcessStatus) {
    // The member is the same object status returns, built from the host's environment.
    Json mac = korvane_agent::ui::autostart_state(config(), host_on("darwin"));
    EXPECT_EQ(mac["supported"], true);
    EXPECT_EQ(mac["watch_paths"], (Json{replays.string(), results.string()}));
    // The process-wide run key is a MemoryRunKey in tests; dynamic_cast throws bad_cast otherwise.
    auto& key = dynamic_cast<autostart::MemoryRunKey&>(autostart::system_run_key());
    // With reads failing, the win32 status throws RegistryError out to the caller. fail_reads is
    // reset because the key is shared with later tests.
    key.fail_reads = true;
    EXPECT_THROW(korvane_agent::ui::autostart_state(config(), host_on("win32")), autostart::RegistryError);
    key.fail_reads = false;
}

}  // namespace
