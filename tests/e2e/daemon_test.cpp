// The collection pipeline run as the real program against a game folder on a fake home folder.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <thread>

#include "core/json.h"
#include "core/path_text.h"
#include "core/text.h"
#include "support/agent_home.h"
#include "support/backend_double.h"
#include "support/eventually.h"
#include "support/forge.h"
#include "support/process.h"

namespace fs = std::filesystem;
using test_support::eventually;
using test_support::sql_column;

namespace {

// A player's machine: a home folder with the game's DAVAProject where Steam's compatibility
// layer puts it, and the agent's configuration file.
class Installation : public ::testing::Test {
protected:
    test_support::AgentHome home;
    fs::path dava = home.dava();
    fs::path db = home.db();
    fs::path log = home.log();

    void game(int replays, int results, long first_arena = 1000000001) {
        home.game(replays, results, {"--first-arena", std::to_string(first_arena)});
    }

    test_support::RunResult run(const std::vector<std::string>& args) { return home.run(args); }
    int battles() { return home.battles(); }
};

TEST_F(Installation, OnceDryRunQueuesAndSendsNothing) {
    game(3, 3);
    auto first = run({"--once", "--dry-run"});
    ASSERT_EQ(first.status, 0) << first.err;
    std::string replays = (dava / "replays").string(), results = (dava / "battle_results").string();
    EXPECT_NE(first.err.find("agent 0.1.15 | реплеи: ['" + replays + "'] | battle_results: ['" + results + "']"),
              std::string::npos) << first.err;
    EXPECT_NE(first.err.find("готово: новых боёв 3, очередь {'pending': 3}"), std::string::npos) << first.err;
    EXPECT_EQ(sql_column(db, "SELECT DISTINCT attempts FROM battles"), std::vector<std::string>{"0"});
    // The folders found were pinned as settings.
    EXPECT_EQ(sql_column(db, "SELECT value FROM settings WHERE key = 'replay_dirs'"),
              std::vector<std::string>{"[\"" + replays + "\"]"});
    auto second = run({"--once", "--dry-run"});
    EXPECT_NE(second.err.find("готово: новых боёв 0, очередь {'pending': 3}"), std::string::npos) << second.err;
}

TEST_F(Installation, OncePassRecordsUploadFailures) {
    game(2, 0);
    auto result = run({"--once"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(sql_column(db, "SELECT DISTINCT attempts FROM battles"), std::vector<std::string>{"1"});
    auto errors = sql_column(db, "SELECT last_error FROM battles");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("сеть недоступна: ", 0), 0u) << errors[0];
}

TEST_F(Installation, ScanPrintsTheFoldersFound) {
    fs::create_directories(dava / "replays");
    auto result = test_support::run_agent({"--scan"}, home.env());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "{\n  \"replays\": [\n    \"" + (dava / "replays").string() +
                              "\"\n  ],\n  \"battle_results\": []\n}\n");
    EXPECT_EQ(result.err,
              "\npapka battle_results не найдена — работаем по реплеям (помни про лимит ~100 файлов).\n");
}

TEST_F(Installation, DaemonStopsCleanlyOnSignals) {
    game(4, 0);
    int round = 0;
    for (int number : {SIGTERM, SIGINT}) {
        home.start_agent({"--no-ui", "--dry-run"});
        ++round;
        ASSERT_TRUE(eventually(
            [&] { return home.log_count("agent 0.1.15 |") == static_cast<size_t>(round) && battles() == 4; }));
        EXPECT_EQ(home.stop_agent(number), 0);
    }
    std::string text = test_support::read_text(log);
    EXPECT_NE(text.find("останавливаюсь…"), std::string::npos) << text;
    EXPECT_EQ(sql_column(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// The battle a game file holds, by its name: "<date>_<n>_<map>_ARENA.wotbreplay" or
// "ARENA_full.dat".
std::string arena_of(const std::string& name) {
    constexpr std::string_view replay = ".wotbreplay";
    if (name.size() > replay.size() && name.compare(name.size() - replay.size(), replay.size(), replay) == 0) {
        std::string stem = name.substr(0, name.size() - replay.size());
        return stem.substr(stem.rfind('_') + 1);
    }
    return name.substr(0, name.find('_'));
}

// What a kill may leave in the store: each file read whole or not at all. Every queued battle has
// the file it was queued from marked "ok", and every file marked "ok" holds a queued battle (the
// results file of a battle queued from its replay included).
void expect_files_and_battles_agree(const test_support::AgentHome& home, int round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::set<std::string> queued, queued_from;
    for (const std::string& row : home.sql("SELECT arena_unique_id || '|' || source_file FROM battles")) {
        std::string arena = row.substr(0, row.find('|'));
        std::string file = row.substr(row.find('|') + 1);
        EXPECT_EQ(arena_of(file), arena) << row;
        queued.insert(arena);
        queued_from.insert(file);
    }
    std::set<std::string> marked;
    for (const std::string& path : home.sql("SELECT path FROM seen_files WHERE result = 'ok'")) {
        std::string name = fs::path(path).filename().string();
        marked.insert(name);
        EXPECT_EQ(queued.count(arena_of(name)), 1u) << "marked without its battle: " << name;
    }
    for (const std::string& file : queued_from) {
        EXPECT_EQ(marked.count(file), 1u) << "queued without its mark: " << file;
    }
    EXPECT_EQ(home.sql("SELECT count(*) FROM seen_files WHERE result <> 'ok'"), std::vector<std::string>{"0"});
}

// Killed at random moments in the middle of passes and started again, the daemon loses no battle
// it stored and queues none twice, and a kill never parts a battle from its file's mark: a file
// marked without its battle would never be read again, and a battle queued without its mark would
// be read again (harmless, but a sign that the two were not written together).
TEST_F(Installation, KilledDaemonLosesNothing) {
    constexpr int REPLAYS = 120, RESULTS = 130;
    game(REPLAYS, RESULTS);
    std::mt19937 random(12345);
    int stored = 0;
    for (int round = 0; round < 14; ++round) {
        home.start_agent({"--no-ui", "--dry-run"});
        if (round % 4 == 0) {
            // Anywhere from start-up on.
            std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 400));
        } else {
            // In the thick of a pass: once it has queued a few more battles, a moment later.
            const int target = std::min(stored + 1 + static_cast<int>(random() % 12), RESULTS);
            auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (battles() < target && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        }
        home.stop_agent(SIGKILL);
        int now = battles();
        EXPECT_GE(now, stored) << "round " << round;
        stored = now;
        // A kill before the store was first created leaves nothing to check.
        if (fs::exists(db)) {
            EXPECT_EQ(sql_column(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
            expect_files_and_battles_agree(home, round);
        }
    }
    auto finish = run({"--once", "--dry-run"});
    ASSERT_EQ(finish.status, 0) << finish.err;
    EXPECT_EQ(battles(), RESULTS);
    EXPECT_EQ(sql_column(db, "SELECT count(DISTINCT arena_unique_id) FROM battles"),
              std::vector<std::string>{std::to_string(RESULTS)});
    // Every battle that had a replay was queued from it.
    EXPECT_EQ(sql_column(db, "SELECT count(*) FROM battles WHERE source_file LIKE '%.wotbreplay'"),
              std::vector<std::string>{std::to_string(REPLAYS)});
    expect_files_and_battles_agree(home, -1);
    EXPECT_EQ(sql_column(db, "SELECT count(*) FROM seen_files"),
              std::vector<std::string>{std::to_string(REPLAYS + RESULTS)});
    // Over every run, killed or not, each battle was announced as new at most once: no pass
    // stored a battle that an earlier one had stored already.
    std::string text = home.log_text() + finish.err;
    std::map<std::string, int> announced;
    for (size_t at = text.find("новый бой "); at != std::string::npos; at = text.find("новый бой ", at + 1)) {
        size_t start = at + std::string("новый бой ").size();
        ++announced[text.substr(start, text.find(' ', start) - start)];
    }
    const std::vector<std::string> ids = sql_column(db, "SELECT arena_unique_id FROM battles");
    const std::set<std::string> all(ids.begin(), ids.end());
    for (const auto& [arena, times] : announced) {
        EXPECT_EQ(times, 1) << arena;
        EXPECT_EQ(all.count(arena), 1u) << arena;
    }
}

// Another process holding the database's write lock for 2 s delays a pass but does not fail it.
TEST_F(Installation, LockedDatabaseDoesNotFailAPass) {
    ASSERT_EQ(run({"--once", "--dry-run"}).status, 0);  // creates the database
    game(3, 0);
    fs::path locked = home / "locked";
    test_support::Process holder({"/usr/bin/python3", "-c",
                                  "import sqlite3,sys,time; c=sqlite3.connect(sys.argv[1], isolation_level=None); "
                                  "c.execute('BEGIN IMMEDIATE'); open(sys.argv[2],'w').close(); time.sleep(2); "
                                  "c.execute('COMMIT')",
                                  db.string(), locked.string()},
                                 {}, log.string());
    ASSERT_TRUE(eventually([&] { return fs::exists(locked); }));
    auto result = run({"--once", "--dry-run"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(battles(), 3);
}

TEST_F(Installation, CorruptFilesNeverStopAPass) {
    game(3, 0);
    test_support::write_text(dava / "replays" / "20240501_9_5_77.wotbreplay", "PK\x03\x04 truncated");
    std::string half = test_support::read_text(dava / "replays" / "20240501_000001_5_1000000002.wotbreplay");
    test_support::write_text(dava / "replays" / "20240501_9_5_78.wotbreplay", half.substr(0, half.size() / 2));
    for (const char* name : {"20240501_9_5_77.wotbreplay", "20240501_9_5_78.wotbreplay"}) {
        fs::last_write_time(dava / "replays" / name, fs::file_time_type::clock::now() - std::chrono::minutes(10));
    }
    auto result = run({"--once", "--dry-run"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(battles(), 3);
    EXPECT_EQ(sql_column(db, "SELECT count(*) FROM seen_files WHERE result = 'error'"), std::vector<std::string>{"2"});
}

// A replay whose battle is a 1-vs-N clutch is queued with the count from its packet stream; one
// that is not carries no count.
TEST_F(Installation, QueuedClutchCarriesItsCount) {
    game(1, 0);
    for (const char* name : {"sim_clutch", "sim_plain"}) {
        fs::path copy = dava / "replays" / (std::string("20240501_9_5_") + name + ".wotbreplay");
        fs::copy_file(test_support::fixtures() / (std::string(name) + ".wotbreplay"), copy);
        fs::last_write_time(copy, fs::file_time_type::clock::now() - std::chrono::minutes(10));
    }
    auto result = run({"--once", "--dry-run"});
    ASSERT_EQ(result.status, 0) << result.err;
    auto arena = [](const char* name) {
        auto truth = core::Json::parse(test_support::read_text(test_support::fixtures() / (std::string(name) + ".truth.json")));
        return std::to_string(truth["battle"]["arena_id"].get<int64_t>());
    };
    auto parsed = [&](const std::string& id) {
        auto rows = sql_column(db, "SELECT payload FROM battles WHERE arena_unique_id = '" + id + "'");
        return rows.size() == 1 ? core::Json::parse(rows[0])["parsed"] : core::Json();
    };
    core::Json clutch = parsed(arena("sim_clutch"));
    ASSERT_TRUE(clutch.is_object()) << result.err;
    EXPECT_EQ(clutch["clutch_1vn"], 3);
    core::Json plain = parsed(arena("sim_plain"));
    ASSERT_TRUE(plain.is_object()) << result.err;
    EXPECT_FALSE(plain.contains("clutch_1vn"));
    EXPECT_EQ(battles(), 3);
}

// While the backend is down every battle stays pending with its back-off; when it comes back
// (over real TLS, trusting a test authority) each battle arrives exactly once, with the token.
TEST_F(Installation, BattlesWaitForTheBackendAndArriveOnce) {
    game(3, 3);
    test_support::RefusingPort down;
    home.set_env("KORVANE_BACKEND_URL=" + down.url("/api/wotb/battles"));
    home.set_env("KORVANE_BACKEND_TOKEN=s3cret-token");
    home.set_env("KORVANE_CA_BUNDLE=" + test_support::trusted_authority().cert().string());
    for (int pass = 0; pass < 3; ++pass) {
        ASSERT_EQ(run({"--once"}).status, 0);
    }
    // One attempt: the later passes came before the 2-second back-off was over.
    EXPECT_EQ(sql_column(db, "SELECT DISTINCT status || ' ' || attempts FROM battles"),
              std::vector<std::string>{"pending 1"});

    test_support::BackendDouble up(test_support::trusted_authority());
    home.set_env("KORVANE_BACKEND_URL=" + up.url("/api/wotb/battles"));
    ASSERT_TRUE(eventually([&] {
        run({"--once"});
        return sql_column(db, "SELECT count(*) FROM battles WHERE status = 'sent'")[0] == "3";
    }));
    auto again = run({"--once"});
    EXPECT_EQ(again.err.find("s3cret-token"), std::string::npos);
    auto requests = up.requests();
    ASSERT_EQ(requests.size(), 3u);
    std::set<std::string> arenas;
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/api/wotb/battles");
        EXPECT_EQ(request.header("Authorization"), "Bearer s3cret-token");
        arenas.insert(core::Json::parse(request.body)["parsed"]["arena_unique_id"].get<std::string>());
    }
    EXPECT_EQ(arenas.size(), 3u);
}

// A player whose home folder has a Latin-1 name (byte 0xE9, not UTF-8) and whose game wrote file
// names with such bytes. Every battle arrives with a payload that reads, the pinned folders are
// stored so that they find the same folder again, every later start works, and every answer of
// the interface is valid UTF-8, also after a verification of such a replay.
TEST_F(Installation, NamesThatAreNotUtf8ArriveAndTheAgentStartsAgain) {
    home.write_config({{"open_browser", false}});
    game(1, 2);
    fs::path latin_home = home / "hom\xE9";
    fs::create_directories(latin_home);
    fs::rename(home / ".local", latin_home / ".local");
    home.set_env("HOME=" + latin_home.string());
    fs::path latin_dava = latin_home / fs::relative(dava, home.path());
    fs::path replays = latin_dava / "replays";
    fs::rename(replays / "20240501_000000_5_1000000001.wotbreplay",
               replays / "20240501_000000_5_caf\xE9_1000000001.wotbreplay");
    fs::path results = latin_dava / "battle_results" / "50000008_europe";
    fs::rename(results / "1000000002_full.dat", results / "1000000002_r\xE9sultat_full.dat");
    const std::string replay_name = "20240501_000000_5_caf\xEF\xBF\xBD_1000000001.wotbreplay";

    test_support::BackendDouble up;
    home.set_env("KORVANE_BACKEND_URL=" + up.url("/api/wotb/battles"));
    auto first = run({"--once"});
    ASSERT_EQ(first.status, 0) << first.err;
    std::set<std::string> files;
    for (const auto& request : up.requests()) {
        ASSERT_TRUE(core::is_valid_utf8(request.body));
        files.insert(core::Json::parse(request.body)["parsed"]["source"]["file"].get<std::string>());
    }
    EXPECT_EQ(files, (std::set<std::string>{replay_name, "1000000002_r\xEF\xBF\xBDsultat_full.dat"}));
    EXPECT_EQ(sql_column(db, "SELECT DISTINCT status FROM battles"), std::vector<std::string>{"sent"});
    std::vector<std::string> pinned = sql_column(db, "SELECT value FROM settings WHERE key = 'replay_dirs'");
    ASSERT_EQ(pinned.size(), 1u);
    ASSERT_TRUE(core::is_valid_utf8(pinned[0])) << pinned[0];
    std::optional<fs::path> folder = core::path_of_stored_text(core::Json::parse(pinned[0])[0].get<std::string>());
    ASSERT_TRUE(folder.has_value()) << pinned[0];
    EXPECT_EQ(folder->native(), replays.native());

    // The next start reads its settings back and finds nothing new.
    auto second = run({"--once"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.err.find("готово: новых боёв 0, очередь {'sent': 2}"), std::string::npos) << second.err;
    EXPECT_EQ(up.requests().size(), 2u);

    home.start_agent({"--dry-run"});
    int port = home.wait_for_ui();
    ASSERT_NE(port, 0) << home.log_text();
    auto answer = [&](const test_support::RawResponse& response, const std::string& what) {
        EXPECT_EQ(response.status, 200) << what << " " << response.raw;
        EXPECT_TRUE(core::is_valid_utf8(response.body)) << what;
        return core::Json::parse(response.body);
    };
    core::Json journal = answer(home.get("/api/battles"), "battles");
    EXPECT_EQ(journal["battles"].size(), 2u) << journal;
    core::Json listed = answer(home.get("/api/replays"), "replays");
    ASSERT_EQ(listed["replays"].size(), 1u) << listed;
    EXPECT_EQ(listed["replays"][0]["file"], replay_name);
    EXPECT_EQ(answer(home.post("/api/verify"), "verify")["battle"]["file"], replay_name);
    core::Json state = answer(home.get("/api/state"), "state");
    EXPECT_EQ(state["verified"]["file"], replay_name);
    answer(home.post("/api/finish"), "finish");
    // The folder as the interface shows it, sent back, still names the same folder.
    core::Json shown = state["config"]["replay_dirs"];
    answer(home.post("/api/config", core::dump(core::Json{{"replay_dirs", shown}}, core::JsonStyle::spaced)), "config");
    EXPECT_EQ(answer(home.get("/api/replays"), "replays again")["replays"].size(), 1u);
    EXPECT_EQ(answer(home.post("/api/rescan"), "rescan")["replays"], shown);
    EXPECT_EQ(home.stop_agent(), 0);
}

TEST_F(Installation, UnusableStoreEndsWithStatusOne) {
    fs::create_directories(db);  // a folder where the database file should be
    auto result = run({"--once"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(db.string()), std::string::npos) << result.err;
}

// A store that fails midway (here the disk is full for the program: its files cannot grow) ends a
// single pass with the store's message and status 1, not with an abort.
TEST_F(Installation, AStoreThatCannotBeWrittenEndsASinglePassWithItsMessage) {
    fs::create_directories(dava / "replays");
    ASSERT_EQ(run({"--once", "--dry-run"}).status, 0);  // the database exists, up to date, folders pinned
    game(3, 0);
    std::vector<std::string> args = {"/usr/bin/python3", "-c",
                                     "import os, resource, signal, sys; signal.signal(signal.SIGXFSZ, signal.SIG_IGN); "
                                     "resource.setrlimit(resource.RLIMIT_FSIZE, (40000, 40000)); "
                                     "os.execv(sys.argv[1], sys.argv[1:])",
                                     KORVANE_AGENT_BINARY, "--config", home.config().string(), "--once", "--dry-run"};
    std::string command = "env";
    for (const std::string& assignment : home.env()) {
        command += " " + test_support::shell_quote(assignment);
    }
    for (const std::string& arg : args) {
        command += " " + test_support::shell_quote(arg);
    }
    auto result = test_support::run_shell(command);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.err.find("terminate"), std::string::npos) << result.err;
    // The store's own words end the output.
    EXPECT_NE(result.err.find("state store"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("готово:"), std::string::npos) << result.err;
    EXPECT_EQ(sql_column(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// A stop while a battle is being sent to a backend that takes the request and never answers ends
// the daemon at once; the battle stays queued, with no attempt counted.
TEST_F(Installation, StopDuringAnUploadThatNeverEndsExitsPromptlyAndKeepsTheBattle) {
    game(1, 0);
    test_support::BackendDouble silent;
    silent.route("/api/wotb/battles", test_support::Answer(201).held());
    home.set_env("KORVANE_BACKEND_URL=" + silent.url("/api/wotb/battles"));
    home.start_agent({"--no-ui"});
    ASSERT_TRUE(eventually([&] { return silent.count("/api/wotb/battles") == 1; }));
    home.agent()->signal(SIGTERM);
    // The upload's own time-out is 30 s: an exit within 10 s means it was cancelled.
    std::optional<int> status = home.agent()->wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(sql_column(db, "SELECT status || ' ' || attempts || ' ' || quote(last_error) || ' ' || next_attempt_at "
                             "FROM battles"),
              std::vector<std::string>{"pending 0 NULL 0.0"});
    EXPECT_EQ(silent.count("/api/wotb/battles"), 1u);
}

// One agent per store: a second daemon, or a single pass, started while a daemon works on the same
// database says so and leaves at once with status 0, touching nothing.
TEST_F(Installation, ASecondAgentOnTheSameStoreSaysSoAndLeaves) {
    game(2, 0);
    home.start_agent({"--no-ui", "--dry-run"});
    // The start line comes once the store is open with its tables.
    ASSERT_TRUE(eventually([&] { return home.log_count("agent 0.1.15 |") == 1 && battles() == 2; }));
    const std::string message = "другой агент уже работает с этой базой";

    auto once = run({"--once", "--dry-run"});
    EXPECT_EQ(once.status, 0) << once.err;
    EXPECT_NE(once.err.find(message), std::string::npos) << once.err;
    EXPECT_EQ(once.err.find("готово:"), std::string::npos) << once.err;

    fs::path second_log = home / "second.log";
    test_support::Process second({KORVANE_AGENT_BINARY, "--config", home.config().string(), "--no-ui", "--dry-run"},
                                 home.env(), second_log.string());
    std::optional<int> status = second.wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "the second daemon runs beside the first";
    EXPECT_EQ(*status, 0);
    EXPECT_NE(test_support::read_text(second_log).find(message), std::string::npos);

    EXPECT_EQ(home.stop_agent(), 0);
    auto after = run({"--once", "--dry-run"});  // the lock went with the daemon
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_NE(after.err.find("готово: новых боёв 0, очередь {'pending': 2}"), std::string::npos) << after.err;
}

}  // namespace
