// Scan passes over a game folder on disk, with file ages set through the clock seam.

#include "korvane_agent/services/agent/scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>

#include <set>

#include "core/fs.h"
#include "core/log.h"
#include "core/path_text.h"
#include "core/text.h"
#include "korvane_agent/formats/replay_parser.h"
#include "korvane_agent/services/version.h"
#include "korvane_agent/state/store.h"
#include "support/forge.h"

namespace ag = korvane_agent::agent;
namespace fs = std::filesystem;
using core::Json;
using test_support::TempDir;

namespace {

constexpr double T0 = 1.8e9;  // the clock's start; file ages are measured from it

class GameFolder : public ::testing::Test {
protected:
    TempDir dir;
    core::FakeClock clock{T0};
    ag::ScanHooks hooks;
    ag::Config config;
    std::unique_ptr<korvane_agent::state::Store> store;
    std::vector<std::string> logged;

    void SetUp() override {
        hooks.clock = &clock;
        hooks.platform = "linux";
        config.replay_dirs = {(dir / "replays").string()};
        config.results_dirs = {(dir / "battle_results").string()};
        config.server = "EN";
        fs::create_directories(dir / "replays");
        fs::create_directories(dir / "battle_results" / "1001_europe");
        store = std::make_unique<korvane_agent::state::Store>(dir / "agent.db");
        core::log::capture(&logged);
    }

    void TearDown() override { core::log::capture(nullptr); }

    // Sets a file's modification time `age` seconds before T0.
    void age(const fs::path& file, double seconds) {
        auto when = std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::duration<double>>(
            std::chrono::duration<double>(T0 - seconds)));
        fs::last_write_time(file, std::chrono::time_point_cast<fs::file_time_type::duration>(when));
    }

    fs::path battle_spec(const std::string& arena) {
        fs::path spec = dir / ("battle" + arena + ".json");
        test_support::write_text(spec, R"({"arena_id": )" + arena + R"(, "map_id": 5, "room": 1, "winner": 1,
            "author": {"account_id": 1001, "team": 1, "damage_dealt": 1234},
            "players": [{"account_id": 1001, "nickname": "me", "team": 1}]})");
        return spec;
    }

    fs::path replay(const std::string& arena, double seconds_old, std::vector<std::string> extra = {}) {
        return replay_in(dir / "replays", arena, seconds_old, std::move(extra));
    }

    fs::path replay_in(const fs::path& folder, const std::string& arena, double seconds_old,
                       std::vector<std::string> extra = {}) {
        fs::path file = folder / ("20240501_1251_5_" + arena + ".wotbreplay");
        std::vector<std::string> args = {"replay", "--battle", battle_spec(arena).string(), "--out", file.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        test_support::forge(args);
        age(file, seconds_old);
        return file;
    }

    fs::path results(const std::string& name, const std::string& arena, double seconds_old) {
        return results_in(dir / "battle_results" / "1001_europe", name, arena, seconds_old);
    }

    fs::path results_in(const fs::path& folder, const std::string& name, const std::string& arena, double seconds_old) {
        fs::path file = folder / name;
        test_support::forge({"results", "--battle", battle_spec(arena).string(), "--out", file.string()});
        age(file, seconds_old);
        return file;
    }

    int pass() { return ag::scan_once(config, *store, nullptr, hooks); }

    std::vector<std::string> column(const std::string& sql) { return test_support::sql_column(dir / "agent.db", sql); }

    Json payload_of(const std::string& arena) {
        auto rows = column("SELECT payload FROM battles WHERE arena_unique_id = '" + arena + "'");
        return rows.empty() ? Json() : Json::parse(rows[0]);
    }
};

TEST_F(GameFolder, ReplayIsQueuedOnceSettled) {
    fs::path file = replay("111", 2);
    EXPECT_EQ(pass(), 0);  // 2 s old with settle_s 3: still being written
    clock.advance(1);
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(pass(), 0);  // seen: same modification time and size
    EXPECT_EQ(column("SELECT source_file FROM battles"), std::vector<std::string>{file.filename().string()});
    EXPECT_EQ(column("SELECT result FROM seen_files"), std::vector<std::string>{"ok"});

    Json payload = payload_of("111");
    std::vector<std::string> keys;
    for (const auto& [k, v] : payload.items()) {
        keys.push_back(k);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"agent", "server", "parsed", "raw"}));
    EXPECT_EQ(payload["agent"], Json::parse(R"({"version": "0.1.15", "platform": "linux"})"));
    EXPECT_EQ(payload["server"], "EN");
    EXPECT_EQ(payload["parsed"]["arena_unique_id"], "111");
    auto parts = korvane_agent::replay_parser::read_replay_parts(file);
    EXPECT_FALSE(parts.meta.empty());
    EXPECT_EQ(payload["raw"]["meta_json"], parts.meta);
    EXPECT_EQ(payload["raw"]["battle_results_b64"], core::base64_encode(parts.results_dat));
    EXPECT_NE(std::find(logged.begin(), logged.end(), "INFO новый бой 111 | Alpenstadt | regular | victory | урон 1234"),
              logged.end());
}

TEST_F(GameFolder, BattleResultsWaitForTheirReplay) {
    replay("123", 0);
    results("123_x_full.dat", "123", 100);
    EXPECT_EQ(pass(), 0);  // the replay is not settled, so the results file waits for it
    clock.advance(5);
    EXPECT_EQ(pass(), 1);  // the replay is queued first; the results file finds its arena taken
    EXPECT_EQ(column("SELECT source_file FROM battles"), std::vector<std::string>{"20240501_1251_5_123.wotbreplay"});
    EXPECT_EQ(column("SELECT result FROM seen_files ORDER BY path"), (std::vector<std::string>{"ok", "ok"}));
}

TEST_F(GameFolder, BattleResultsWithoutReplayWaitNinetySeconds) {
    replay("1", 60);  // recording is on
    results("777_full.dat", "777", 10);
    results("abc_full.dat", "778", 10);  // no arena id in the name: decoded at once
    EXPECT_EQ(pass(), 2);
    clock.advance(79);
    EXPECT_EQ(pass(), 0);
    clock.advance(2);  // 91 s old
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(payload_of("777")["parsed"]["source"]["kind"], "battle_results");
    EXPECT_EQ(payload_of("777")["raw"], Json({{"battle_results_b64", core::base64_encode(core::read_file(
                                                  dir / "battle_results" / "1001_europe" / "777_full.dat"))}}));
}

TEST_F(GameFolder, WithRecordingOffResultsAreReadAtOnce) {
    results("555_full.dat", "555", 4);
    EXPECT_EQ(pass(), 1);
}

TEST_F(GameFolder, BrokenFilesAreMarkedAndNeverReadAgain) {
    fs::path broken = dir / "replays" / "x_999.wotbreplay";
    test_support::write_text(broken, "not a zip");
    age(broken, 60);
    fs::path unfinished = replay("998", 60, {"--omit-results"});
    replay("997", 60);
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(column("SELECT result FROM seen_files ORDER BY path"), (std::vector<std::string>{"ok", "error", "error"}));
    size_t warnings = std::count_if(logged.begin(), logged.end(), [](const std::string& line) {
        return line.rfind("WARNING пропускаю ", 0) == 0;
    });
    EXPECT_EQ(warnings, 2u);
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        "WARNING пропускаю '20240501_1251_5_998.wotbreplay': 20240501_1251_5_998.wotbreplay: нет "
                        "battle_results.dat (бой не завершён или файл битый)"),
              logged.end());
    logged.clear();
    EXPECT_EQ(pass(), 0);
    EXPECT_TRUE(logged.empty());
    // A file that changes is looked at again.
    test_support::write_text(broken, "still not a zip, but longer");
    age(broken, 60);
    pass();
    EXPECT_EQ(logged.size(), 1u);
}

// A game folder and files whose names are not UTF-8 (Latin-1 "é"): each battle is queued with a
// payload that reads back, its file name shown with U+FFFD, and the files are recognised as seen.
TEST_F(GameFolder, NamesThatAreNotUtf8AreQueuedAndSeen) {
    fs::path replay_file = replay("601", 60);
    fs::path results_file = results("602_x_full.dat", "602", 100);  // past the wait for its replay
    fs::path latin = dir / "r\xE9plays";
    fs::rename(dir / "replays", latin);
    fs::path renamed_replay = latin / "20240501_1251_5_caf\xE9_601.wotbreplay";
    fs::rename(latin / replay_file.filename(), renamed_replay);
    fs::path renamed_results = results_file.parent_path() / "602_r\xE9sultat_full.dat";
    fs::rename(results_file, renamed_results);
    config.replay_dirs = {core::stored_path_text(latin)};

    EXPECT_EQ(pass(), 2);
    EXPECT_EQ(payload_of("601")["parsed"]["source"]["file"], "20240501_1251_5_caf\xEF\xBF\xBD_601.wotbreplay");
    EXPECT_EQ(payload_of("602")["parsed"]["source"]["file"], "602_r\xEF\xBF\xBDsultat_full.dat");
    EXPECT_EQ(column("SELECT source_file FROM battles ORDER BY arena_unique_id"),
              (std::vector<std::string>{"20240501_1251_5_caf\xEF\xBF\xBD_601.wotbreplay", "602_r\xEF\xBF\xBDsultat_full.dat"}));
    std::vector<std::string> seen = column("SELECT path FROM seen_files ORDER BY path");
    ASSERT_EQ(seen.size(), 2u);
    std::set<std::string> files;
    for (const std::string& key : seen) {
        EXPECT_TRUE(core::is_valid_utf8(key)) << key;
        files.insert(core::path_text(core::path_of_stored_text(key).value()));
    }
    EXPECT_EQ(files, (std::set<std::string>{core::path_text(renamed_replay), core::path_text(renamed_results)}));
    logged.clear();
    EXPECT_EQ(pass(), 0);  // both recorded under keys that find them again
    EXPECT_TRUE(logged.empty());
}

// A name cannot split or forge a log line: the warning about a file that does not decode quotes
// its name with the control characters escaped, whatever the name holds.
TEST_F(GameFolder, NamesInLogLinesAreQuotedAndEscaped) {
    struct Case {
        std::string name, shown;
    } cases[] = {
        {"x\nINFO forged_901.wotbreplay", "'x\\nINFO forged_901.wotbreplay'"},
        {"x\r\x1b[2J_902.wotbreplay", "'x\\r\\x1b[2J_902.wotbreplay'"},
        {"it's_903.wotbreplay", "'it\\'s_903.wotbreplay'"},
        {"caf\xE9_904.wotbreplay", "'caf\xEF\xBF\xBD_904.wotbreplay'"},
    };
    for (const Case& c : cases) {
        fs::path file = dir / "replays" / c.name;
        test_support::write_text(file, "not a zip");
        age(file, 60);
    }
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(logged.size(), std::size(cases));
    for (const std::string& line : logged) {
        EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
        EXPECT_TRUE(core::is_valid_utf8(line)) << line;
    }
    for (const Case& c : cases) {
        std::string start = "WARNING пропускаю " + c.shown + ": ";
        EXPECT_NE(std::find_if(logged.begin(), logged.end(), [&](const std::string& line) { return line.rfind(start, 0) == 0; }),
                  logged.end())
            << start;
    }
}

TEST_F(GameFolder, RawPartsFollowTheSetting) {
    replay("301", 60, {"--no-meta"});
    config.send_raw = true;
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(payload_of("301")["raw"]["meta_json"], Json::object());
    config.send_raw = false;
    replay("302", 60);
    EXPECT_EQ(pass(), 1);
    EXPECT_FALSE(payload_of("302").contains("raw"));
}

// A file is marked with the stamp it had when the pass read it: one that changes while it is being
// read (here between decoding and queuing) is read again by the next pass, which finds its battle
// queued and marks it as it is now.
TEST_F(GameFolder, AFileChangedWhileReadIsReadAgain) {
    fs::path file = replay("501", 60);
    const auto read_as = korvane_agent::state::file_stamp(file);
    ASSERT_TRUE(read_as);
    hooks.clutch = [&](const fs::path&, const Json&) {
        age(file, 30);
        return std::optional<int64_t>();
    };
    EXPECT_EQ(pass(), 1);
    const std::string key = korvane_agent::state::Store::path_key(file);
    EXPECT_EQ(store->seen_stamps().at(key), *read_as);
    const auto now = korvane_agent::state::file_stamp(file);
    ASSERT_TRUE(now);
    ASSERT_NE(*now, *read_as);
    std::string payload = column("SELECT payload FROM battles")[0];
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(store->seen_stamps().at(key), *now);
    EXPECT_EQ(column("SELECT payload FROM battles"), std::vector<std::string>{payload});
}

// The second file of a battle already queued (a replay and its results file) is still decoded, so
// a broken one is marked "error"; a good one is marked "ok" and leaves the stored battle exactly as
// it was.
TEST_F(GameFolder, TheOtherFileOfAQueuedBattleIsMarkedAndChangesNothing) {
    struct Case {
        const char* name;
        bool broken;
        const char* result;
    } cases[] = {{"good", false, "ok"}, {"broken", true, "error"}};
    int arena = 810;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::to_string(++arena);
        replay(id, 60);
        EXPECT_EQ(pass(), 1);
        const std::vector<std::string> stored = column("SELECT * FROM battles WHERE arena_unique_id = '" + id + "'");
        fs::path other;
        if (c.broken) {
            other = dir / "battle_results" / "1001_europe" / (id + "_full.dat");
            test_support::write_text(other, "not a pickle");
            age(other, 60);
        } else {
            other = results(id + "_full.dat", id, 60);
        }
        EXPECT_EQ(pass(), 0);
        EXPECT_EQ(column("SELECT * FROM battles WHERE arena_unique_id = '" + id + "'"), stored);
        EXPECT_EQ(
            column("SELECT result FROM seen_files WHERE path = '" + korvane_agent::state::Store::path_key(other) + "'"),
            std::vector<std::string>{c.result});
    }
}

// A store failure while a battle is queued leaves neither the battle nor its file's mark: the pass
// fails, and the next one reads the file and queues it.
TEST_F(GameFolder, AStoreFailureLeavesNeitherTheBattleNorTheMark) {
    fs::path file = replay("521", 60);
    test_support::sql_exec(dir / "agent.db",
                           "CREATE TRIGGER refuse BEFORE INSERT ON seen_files BEGIN SELECT RAISE(ABORT, 'full'); END");
    EXPECT_THROW(pass(), korvane_agent::state::StoreError);
    EXPECT_EQ(column("SELECT count(*) FROM battles"), std::vector<std::string>{"0"});
    EXPECT_EQ(column("SELECT count(*) FROM seen_files"), std::vector<std::string>{"0"});
    test_support::sql_exec(dir / "agent.db", "DROP TRIGGER refuse");
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(column("SELECT source_file FROM battles"), std::vector<std::string>{file.filename().string()});
    EXPECT_EQ(column("SELECT result FROM seen_files"), std::vector<std::string>{"ok"});
}

TEST_F(GameFolder, ClutchCountJoinsTheReplayRecord) {
    hooks.clutch = [](const fs::path&, const Json&) { return std::optional<int64_t>(3); };
    replay("401", 60);
    results("402_full.dat", "402", 200);
    pass();
    EXPECT_EQ(payload_of("401")["parsed"]["clutch_1vn"], 3);
    EXPECT_FALSE(payload_of("402")["parsed"].contains("clutch_1vn"));  // only replays carry it
    hooks.clutch = [](const fs::path&, const Json&) -> std::optional<int64_t> { throw std::runtime_error("x"); };
    replay("403", 60);
    EXPECT_EQ(pass(), 1);
    EXPECT_FALSE(payload_of("403")["parsed"].contains("clutch_1vn"));
}

// A first run that found battle results but no replays (recording off) stored an empty replay
// list. That list is not a pin: once recording is switched on and the game makes its replays
// folder, the next discovery finds it and the pass reads it.
TEST_F(GameFolder, AnEmptyReplayListIsFilledByDiscoveryOnceTheFolderAppears) {
    fs::path home = dir / "home";
    fs::path dava = home / ".steam/steam/steamapps/compatdata/1/DAVAProject";
    fs::create_directories(dava / "battle_results");
    int searches = 0;
    korvane_agent::paths::Discovery discovery(
        [&] {
            ++searches;
            return korvane_agent::paths::find_dava_dirs({"linux", home, std::nullopt});
        },
        clock);
    hooks.discovery = &discovery;
    config.replay_dirs = {};

    EXPECT_EQ(pass(), 0);
    fs::create_directories(dava / "replays");
    fs::path file = replay_in(dava / "replays", "611", 60);
    EXPECT_EQ(pass(), 0);  // the discovery is reused for its cache time
    EXPECT_EQ(searches, 1);
    clock.advance(korvane_agent::paths::CACHE_TTL_S);
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(searches, 2);
    EXPECT_EQ(column("SELECT source_file FROM battles"), std::vector<std::string>{file.filename().string()});
}

// With the folders configured, the server comes from the account folders of the folders read,
// not from the ones discovery would find.
TEST_F(GameFolder, ServerComesFromTheAccountFoldersOfTheConfiguredFolders) {
    config.server = "";
    fs::path elsewhere = dir / "elsewhere" / "battle_results";
    fs::create_directories(elsewhere / "2002_america");
    fs::create_directories(elsewhere / "1001_asia ");
    config.results_dirs = {elsewhere.string()};
    results_in(elsewhere / "1001_asia ", "621_full.dat", "621", 60);  // the battle's author is 1001
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(payload_of("621")["server"], "ASIA");
}

// Under a battle-results name, only a regular file of a sane size is read: a huge (here sparse)
// file is marked "error" with the reason without being read, and a FIFO or a link to a device
// never holds the pass (a pass that blocked would fail the wait below, not hang the run).
TEST_F(GameFolder, OnlySmallRegularFilesAreRead) {
    fs::path folder = dir / "battle_results" / "1001_europe";
    fs::path huge = folder / "631_full.dat";
    test_support::write_text(huge, "x");
    fs::resize_file(huge, 700ull << 20);
    age(huge, 60);
    fs::path fifo = folder / "632_full.dat";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", folder / "633_full.dat");
    results("634_full.dat", "634", 60);

    auto running = std::async(std::launch::async, [&] { return pass(); });
    if (running.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the pass waited on the FIFO";
        int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets the blocked reader end
        if (writer >= 0) {
            close(writer);
        }
    }
    EXPECT_EQ(running.get(), 1);
    EXPECT_EQ(column("SELECT arena_unique_id FROM battles"), std::vector<std::string>{"634"});
    EXPECT_EQ(column("SELECT result FROM seen_files WHERE path LIKE '%631_full.dat'"),
              std::vector<std::string>{"error"});
    bool explained = std::any_of(logged.begin(), logged.end(), [](const std::string& line) {
        return line.rfind("WARNING пропускаю '631_full.dat': 631_full.dat: файл 734003200 байт, больше допустимых", 0) ==
               0;
    });
    EXPECT_TRUE(explained) << testing::PrintToString(logged);
    EXPECT_EQ(pass(), 0);  // marked: not looked at again while it stays the same
}

TEST(ScanWarnings, LoggedOnceUntilCleared) {
    std::vector<std::string> logged;
    core::log::capture(&logged);
    ag::_clear_last_warning();
    ag::_warn_once(ag::NO_FOLDERS_WARNING);
    ag::_warn_once(ag::NO_FOLDERS_WARNING);
    EXPECT_EQ(logged.size(), 1u);
    ag::_clear_last_warning();
    ag::_warn_once(ag::NO_FOLDERS_WARNING);
    EXPECT_EQ(logged.size(), 2u);
    core::log::capture(nullptr);
}

}  // namespace
