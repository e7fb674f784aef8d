// The replay archive on real folders: copies that appear only whole (a process killed in the middle
// of a copy by a real SIGKILL leaves no file under the replay's name), pruning oldest-first under a
// cap that never touches a copy younger than a day, and the scan pass that fills the archive and
// never reads it.

#include "korvane_agent/services/replay_archive.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/fs.h"
#include "korvane_agent/services/agent/scan.h"
#include "korvane_agent/state/store.h"
#include "support/forge.h"

namespace fs = std::filesystem;
namespace archive = korvane_agent::replay_archive;
using test_support::TempDir;

namespace {

constexpr double DAY = 24 * 3600.0;
constexpr uint64_t MIB = 1024 * 1024;

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.insert(it->path().filename().string());
    }
    return names;
}

double wall_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Sets the modification time of `file` to `seconds` since 1970.
void set_mtime(const fs::path& file, double seconds) {
    auto sys = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
    fs::last_write_time(file, std::chrono::file_clock::from_sys(sys));
}

double mtime_of(const fs::path& file) {
    return std::chrono::duration<double>(std::chrono::file_clock::to_sys(fs::last_write_time(file)).time_since_epoch())
        .count();
}

// `size` bytes that differ from position to position, so a copy cut short or shifted shows.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
    }
    return bytes;
}

}  // namespace

TEST(ReplayArchive, ACopyKeepsTheNameBytesAndTimeAndIsTakenOnce) {
    TempDir dir;
    const fs::path replay = dir / "game" / "20240501_1251_5_777.wotbreplay";
    test_support::write_text(replay, pattern(3 * MIB + 17));
    set_mtime(replay, 1714567890.25);
    const fs::path kept = dir / "archive";

    EXPECT_TRUE(archive::keep_copy(replay, kept));
    const fs::path copy = kept / replay.filename();
    EXPECT_EQ(test_support::read_text(copy), test_support::read_text(replay));
    EXPECT_NEAR(mtime_of(copy), 1714567890.25, 1e-6);
    EXPECT_EQ(names_in(kept), std::set<std::string>{replay.filename().string()});

    // The same replay again is left alone; a replay of that name that changed size is copied anew.
    EXPECT_FALSE(archive::keep_copy(replay, kept));
    test_support::write_text(replay, pattern(1000));
    EXPECT_TRUE(archive::keep_copy(replay, kept));
    EXPECT_EQ(test_support::read_text(copy), pattern(1000));
    EXPECT_EQ(names_in(kept).size(), 1u);

    // What cannot be read is an error, and leaves nothing behind.
    EXPECT_THROW(archive::keep_copy(dir / "game" / "gone.wotbreplay", kept), core::IoError);
    EXPECT_THROW(archive::keep_copy(dir / "game", kept), core::IoError);
    EXPECT_EQ(names_in(kept).size(), 1u);
}

// A real process copies a large replay and is killed with SIGKILL while the copy is half written.
// The replay's name never appears in the archive with part of the bytes; the next run's prune
// clears the leftover, and the copy made then is whole.
TEST(ReplayArchive, AKillDuringTheCopyLeavesNoPartialFile) {
    TempDir dir;
    const fs::path replay = dir / "game" / "20240501_1300_5_888.wotbreplay";
    const std::string bytes = pattern(24 * MIB + 5);
    test_support::write_text(replay, bytes);
    const fs::path kept = dir / "archive";
    fs::create_directories(kept);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        try {
            archive::keep_copy(replay, kept, [&](uint64_t copied) {
                if (copied >= 4 * MIB) {
                    // Half way: tell the parent and wait here for the kill.
                    char byte = 1;
                    (void)!write(ready[1], &byte, 1);
                    while (true) {
                        pause();
                    }
                }
            });
        } catch (...) {
        }
        _exit(3);  // only reached if the copy never got half way
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the copy never got under way";
    close(ready[0]);

    // The copy is under way under a temporary name only.
    std::set<std::string> during = names_in(kept);
    ASSERT_EQ(during.size(), 1u);
    const std::string partial = *during.begin();
    EXPECT_EQ(partial.front(), '.');
    EXPECT_TRUE(partial.size() > 5 && partial.substr(partial.size() - 5) == ".part") << partial;
    EXPECT_GE(fs::file_size(kept / partial), 4 * MIB);
    EXPECT_LT(fs::file_size(kept / partial), bytes.size());

    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    EXPECT_FALSE(fs::exists(kept / replay.filename())) << "a partial file under the replay's name";
    // What looks replays up passes the leftover by, and the next prune clears it.
    archive::PruneResult pruned = archive::prune(kept, 2048 * MIB, wall_now());
    EXPECT_EQ(pruned.removed, 0);
    EXPECT_EQ(pruned.bytes_left, 0u);
    EXPECT_TRUE(names_in(kept).empty()) << *names_in(kept).begin();

    EXPECT_TRUE(archive::keep_copy(replay, kept));
    EXPECT_EQ(test_support::read_text(kept / replay.filename()), bytes);
    EXPECT_EQ(names_in(kept).size(), 1u);
}

// A copy under way in this process is not a leftover: only other processes' temporary files go.
TEST(ReplayArchive, PruneKeepsThisProcesssOwnCopyUnderWay) {
    TempDir dir;
    const fs::path replay = dir / "20240501_1300_5_999.wotbreplay";
    test_support::write_text(replay, pattern(3 * MIB));
    const fs::path kept = dir / "archive";
    test_support::write_text(kept / ".20240501_1300_5_1.wotbreplay.1-0.part", "left by process 1");
    bool pruned_midway = false;
    archive::keep_copy(replay, kept, [&](uint64_t copied) {
        if (copied == MIB) {
            archive::prune(kept, 0, wall_now());
            pruned_midway = true;
        }
    });
    ASSERT_TRUE(pruned_midway);
    EXPECT_EQ(test_support::read_text(kept / replay.filename()), pattern(3 * MIB));
    EXPECT_EQ(names_in(kept), std::set<std::string>{replay.filename().string()});
}

TEST(ReplayArchive, PruneTakesTheOldestFirstAndNeverACopyYoungerThanADay) {
    struct Copy {
        const char* name;
        uint64_t mib;
        double age_days;
    };
    struct Case {
        const char* what;
        std::vector<Copy> copies;
        uint64_t cap_mib;
        std::set<std::string> kept;
    };
    const std::vector<Copy> week = {{"a_1.wotbreplay", 3, 7}, {"b_2.wotbreplay", 3, 5},   {"c_3.tbreplay", 3, 3},
                                    {"d_4.wotbreplay", 3, 2}, {"e_5.wotbreplay", 3, 0.5}, {"f_6.wotbreplay", 3, 0.1}};
    const Case cases[] = {
        {"under the cap nothing goes",
         week,
         18,
         {"a_1.wotbreplay", "b_2.wotbreplay", "c_3.tbreplay", "d_4.wotbreplay", "e_5.wotbreplay", "f_6.wotbreplay"}},
        {"the oldest go until the rest fit", week, 10, {"d_4.wotbreplay", "e_5.wotbreplay", "f_6.wotbreplay"}},
        {"exactly at the cap is within it", week, 9, {"d_4.wotbreplay", "e_5.wotbreplay", "f_6.wotbreplay"}},
        {"young copies stay even above the cap", week, 1, {"e_5.wotbreplay", "f_6.wotbreplay"}},
        {"a cap of zero keeps only the day's copies", week, 0, {"e_5.wotbreplay", "f_6.wotbreplay"}},
        {"same time: the name decides",
         {{"y_2.wotbreplay", 2, 4}, {"x_1.wotbreplay", 2, 4}, {"z_3.wotbreplay", 2, 4}},
         4,
         {"y_2.wotbreplay", "z_3.wotbreplay"}},
        {"one day and a second old is no longer young", {{"old.wotbreplay", 1, 1 + 1.0 / DAY}}, 0, {}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const double now = wall_now();
        for (const Copy& copy : c.copies) {
            test_support::write_text(dir / copy.name, std::string(copy.mib * MIB, 'r'));
            set_mtime(dir / copy.name, now - copy.age_days * DAY);
        }
        // Files that are not replays are neither counted nor removed.
        test_support::write_text(dir / "notes.txt", std::string(5 * MIB, 'n'));
        fs::create_directories(dir / "folder.wotbreplay");

        archive::PruneResult result = archive::prune(dir.path(), c.cap_mib * MIB, now);
        std::set<std::string> left = names_in(dir.path());
        left.erase("notes.txt");
        EXPECT_TRUE(left.erase("folder.wotbreplay")) << c.what;
        EXPECT_EQ(left, c.kept) << c.what;
        EXPECT_EQ(result.removed, static_cast<int>(c.copies.size() - c.kept.size())) << c.what;
        uint64_t kept_bytes = 0;
        for (const Copy& copy : c.copies) {
            kept_bytes += c.kept.count(copy.name) ? copy.mib * MIB : 0;
        }
        EXPECT_EQ(result.bytes_left, kept_bytes) << c.what;
    }
}

TEST(ReplayArchive, LookupsGoThroughTheGameFoldersFirstAndTheArchiveLast) {
    TempDir dir;
    korvane_agent::agent::Config config;
    const fs::path game = dir / "game";
    fs::create_directories(game);
    std::vector<fs::path> folders{game};
    // No store named: no archive at all, and nothing is written anywhere.
    EXPECT_FALSE(archive::archive_dir(config, folders).has_value());
    EXPECT_EQ(archive::lookup_folders(folders, config), folders);

    config.state_db = (dir / "data" / "agent.db").string();
    ASSERT_EQ(archive::archive_dir(config, folders), dir / "data" / "replays");
    // Not yet made: nothing to look in.
    EXPECT_EQ(archive::lookup_folders(folders, config), folders);
    fs::create_directories(dir / "data" / "replays");
    EXPECT_EQ(archive::lookup_folders(folders, config), (std::vector<fs::path>{game, dir / "data" / "replays"}));
    EXPECT_TRUE(archive::in_archive(dir / "data" / "replays" / "x.wotbreplay", config, folders));
    EXPECT_FALSE(archive::in_archive(game / "x.wotbreplay", config, folders));
    // The same folder named as a game folder too (spelt another way) is the game's: no archive,
    // looked in once, where it was named.
    std::vector<fs::path> with_archive{dir / "data" / "." / "replays", game};
    EXPECT_FALSE(archive::archive_dir(config, with_archive).has_value());
    EXPECT_EQ(archive::lookup_folders(with_archive, config), with_archive);
    EXPECT_FALSE(archive::in_archive(dir / "data" / "replays" / "x.wotbreplay", config, with_archive));
}

// The scan copies the replay of every battle it queues from a replay, and only those: not a
// battle-results file, not a replay whose battle was already queued, nothing when switched off.
// The scan reads nothing of the archive. When the player names the archive's folder as one of the
// game's replay folders (a store kept inside the game's folder), the game's folder wins: it is
// scanned like any other and nothing is copied into it.
TEST(ReplayArchive, TheScanKeepsACopyOfEachReplayItQueuesAndNeverReadsTheArchive) {
    struct Case {
        const char* what;
        bool archive_on;
        bool archive_as_game_folder;
        int expected_copies;
        int expected_queued;  // the game's 4 battles, and 555 when its folder is the game's
    } cases[] = {
        {"on", true, false, 3, 4},
        {"off", false, false, 0, 4},
        {"the archive's folder named as a replay folder", true, true, 0, 5},
    };
    for (const Case& c : cases) {
        test_support::TempDir home;
        test_support::forge({"game", "--out", (home / "game").string(), "--replays", "3", "--results", "4"});
        korvane_agent::agent::Config config;
        config.state_db = (home / "data" / "agent.db").string();
        config.replay_dirs = {(home / "game" / "replays").string()};
        config.results_dirs = {(home / "game" / "battle_results").string()};
        config.archive_replays = c.archive_on;
        const fs::path kept = home / "data" / "replays";
        if (c.archive_as_game_folder) {
            // A replay of a battle the game's other folders do not have.
            test_support::forge({"game", "--out", (home / "other").string(), "--replays", "1", "--first-arena", "555"});
            fs::create_directories(kept);
            for (const auto& entry : fs::directory_iterator(home / "other" / "replays")) {
                fs::copy_file(entry.path(), kept / entry.path().filename());
                // The forged age, so the scan does not wait for a file still being written.
                fs::last_write_time(kept / entry.path().filename(), entry.last_write_time());
            }
            config.replay_dirs.push_back(kept.string());
        }
        korvane_agent::state::Store store(home / "data" / "agent.db");
        korvane_agent::agent::ScanHooks hooks;
        hooks.clutch = nullptr;
        EXPECT_EQ(korvane_agent::agent::scan_once(config, store, nullptr, hooks), c.expected_queued) << c.what;

        std::set<std::string> copies = names_in(kept);
        copies.erase("20240501_000000_5_555.wotbreplay");
        EXPECT_EQ(copies.size(), static_cast<std::size_t>(c.expected_copies)) << c.what;
        for (const std::string& name : copies) {
            EXPECT_EQ(test_support::read_text(kept / name), test_support::read_text(home / "game" / "replays" / name))
                << c.what;
        }
        auto seen = store.seen_stamps();
        if (c.archive_as_game_folder) {
            EXPECT_EQ(seen.size(), 8u) << c.what;
            EXPECT_TRUE(store.battle("555").is_object()) << c.what;
            continue;
        }
        EXPECT_EQ(seen.size(), 7u) << c.what;
        for (const auto& [path, stamp] : seen) {
            EXPECT_EQ(path.find((home / "data").string()), std::string::npos) << c.what << ": read " << path;
        }
    }
}

// After a pass that copied something, copies older than a day go oldest-first down to the cap.
TEST(ReplayArchive, APassThatCopiesPrunesTheArchiveToTheCap) {
    test_support::TempDir home;
    test_support::forge({"game", "--out", (home / "game").string(), "--replays", "2"});
    const fs::path kept = home / "data" / "replays";
    const double now = wall_now();
    const char* old_names[] = {"20240101_0000_old_1.wotbreplay", "20240102_0000_old_2.wotbreplay"};
    for (int i = 0; i < 2; ++i) {
        test_support::write_text(kept / old_names[i], std::string(MIB, 'o'));
        set_mtime(kept / old_names[i], now - (10 - i) * DAY);
    }
    korvane_agent::agent::Config config;
    config.state_db = (home / "data" / "agent.db").string();
    config.replay_dirs = {(home / "game" / "replays").string()};
    config.archive_max_mb = 1;
    korvane_agent::state::Store store(home / "data" / "agent.db");
    korvane_agent::agent::ScanHooks hooks;
    hooks.clutch = nullptr;
    ASSERT_EQ(korvane_agent::agent::scan_once(config, store, nullptr, hooks), 2);
    std::set<std::string> left = names_in(kept);
    // The forged replays are ten minutes old: young, they stay; the oldest copy went first, and
    // the next one brought the archive down to what the young ones alone take.
    EXPECT_EQ(left.count(old_names[0]), 0u);
    EXPECT_EQ(left.count(old_names[1]), 0u);
    EXPECT_EQ(left.size(), 2u);
}
