/*
 * Tests the discovery of game data folders and account servers in the paths services, using fake
 * homes built in temporary folders. A SearchContext (platform word, home, optional LOCALAPPDATA)
 * feeds candidate_roots and dava_patterns, and find_dava_dirs combines the two. Discovery caches
 * the resulting Sources against a clock that FakeDiscovery moves, while FakeDiscovery counts disk
 * searches. resolve_dirs mixes configured folder lists with discovered ones, and ServerMapCache
 * builds an account-to-server map from battle_results folders that resolve_server consults. The
 * last test drives the process-wide entry points through the HOME variable.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "core/json.h"
#include "core/path_text.h"
#include "core/platform.h"
#include "korvane_agent/services/paths.h"
#include "support/forge.h"

namespace paths = korvane_agent::paths;
namespace fs = std::filesystem;
using korvane_agent::agent::Config;
using test_support::TempDir;

namespace {

using Folders = std::vector<fs::path>;

// create_directories also makes every missing parent, so a nested folder needs one call.
void mkdirs(const fs::path& path) { fs::create_directories(path); }

// local_appdata defaults to nullopt, which stands for an unset variable. An empty string is a
// separate case with its own table row.
paths::SearchContext context(const std::string& platform, const fs::path& home,
                             std::optional<std::string> local_appdata = std::nullopt) {
    return paths::SearchContext{platform, home, std::move(local_appdata)};
}

// A discovery over a fake home whose clock the test moves, counting how often the disk is searched.
struct FakeDiscovery {
    // The lambda captures this and uses search and searches, and discovery takes clock. This works
    // only because search, clock and searches are declared before discovery and so exist when it
    // is built. A copied or moved object would leave the lambda pointing at the old one.
    explicit FakeDiscovery(paths::SearchContext where)
        : search(std::move(where)),
          discovery(
              [this] {
                  ++searches;
                  return paths::find_dava_dirs(search);
              },
              clock) {}

    paths::SearchContext search;
    core::FakeClock clock{1.7e9, 1000.0};
    // Raised by every search the discovery runs, so tests can tell a cache hit from a fresh
    // search.
    int searches = 0;
    paths::Discovery discovery;
};

// Each row expects the existing roots of its platform in a fixed order. winnt behaves like win32
// and freebsd like linux. An empty LOCALAPPDATA falls back to home/AppData/Local just like an
// unset one.
TEST(PathsRoots, EachRowOfThePlatformOnAFakeHome) {
    struct Case {
        const char* platform;
        std::optional<std::string> local_appdata;  // relative to the temporary folder
        std::vector<std::string> roots;            // relative to the temporary folder
    } cases[] = {
        {"win32", std::nullopt,
         {"home/AppData/Local/wotblitz", "home/AppData/Local/tanksblitz", "home/AppData/Local/Packages"}},
        {"win32", "", {"home/AppData/Local/wotblitz", "home/AppData/Local/tanksblitz", "home/AppData/Local/Packages"}},
        {"win32", "local", {"local/wotblitz", "local/tanksblitz", "local/Packages"}},
        {"winnt", "local", {"local/wotblitz", "local/tanksblitz", "local/Packages"}},
        {"darwin", "local", {"home/Library/Application Support", "home/Library/Containers"}},
        {"linux", "local", {"home/.steam/steam/steamapps/compatdata", "home/.local/share/Steam/steamapps/compatdata"}},
        {"freebsd", std::nullopt,
         {"home/.steam/steam/steamapps/compatdata", "home/.local/share/Steam/steamapps/compatdata"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.platform) + " LOCALAPPDATA=" + c.local_appdata.value_or("(unset)"));
        TempDir tmp;
        for (const Case& any : cases) {  // every system's roots exist: each must pick only its own
            for (const std::string& root : any.roots) {
                mkdirs(tmp / root);
            }
        }
        std::optional<std::string> local;
        if (c.local_appdata) {
            // An empty value is passed through as empty instead of being joined to tmp, which
            // would make it tmp itself.
            local = c.local_appdata->empty() ? "" : (tmp / *c.local_appdata).string();
        }
        Folders expected;
        for (const std::string& root : c.roots) {
            expected.push_back(tmp / root);
        }
        EXPECT_EQ(paths::candidate_roots(context(c.platform, tmp / "home", local)), expected);

        fs::remove_all(expected.front());  // only existing roots take part
        expected.erase(expected.begin());
        // Removing the first root drops only that entry; the remaining roots keep their order.
        EXPECT_EQ(paths::candidate_roots(context(c.platform, tmp / "home", local)), expected);
    }
}

// Windows and Linux look for the game folder at depths 0 to 5 below a root. macOS stops at depth 2
// and adds two patterns that pass through a container's Data/Library/Application Support.
TEST(PathsPatterns, PerPlatform) {
    std::vector<std::string> nested = {"DAVAProject",       "*/DAVAProject",       "*/*/DAVAProject",
                                       "*/*/*/DAVAProject", "*/*/*/*/DAVAProject", "*/*/*/*/*/DAVAProject"};
    EXPECT_EQ(paths::dava_patterns("linux"), nested);
    EXPECT_EQ(paths::dava_patterns("win32"), nested);
    EXPECT_EQ(paths::dava_patterns("darwin"),
              (std::vector<std::string>{"DAVAProject", "*/DAVAProject", "*/*/DAVAProject",
                                        "*/Data/Library/Application Support/*/DAVAProject",
                                        "*/Data/Library/Application Support/*/*/DAVAProject"}));
}

// Results follow pattern order, not path order: depth 0 first, then the hidden folder at depth 1,
// then a/b at depth 2, and the five-level folder last. The six-level folder lies below the deepest
// pattern. The file named like the game folder is skipped because only directories count.
TEST(PathsFind, NestedPatternsReachFiveLevelsInPatternOrder) {
    TempDir home;
    fs::path root = home / ".steam/steam/steamapps/compatdata";
    for (const char* folder : {"1/2/3/4/5/DAVAProject", "1/2/3/4/5/6/DAVAProject", "DAVAProject",
                               "a/b/DAVAProject", ".hidden/DAVAProject"}) {
        mkdirs(root / folder);
    }
    test_support::write_text(root / "f/DAVAProject", "a file, not the game's folder");
    EXPECT_EQ(paths::find_dava_dirs(context("linux", home.path())),
              (Folders{root / "DAVAProject", root / ".hidden/DAVAProject", root / "a/b/DAVAProject",
                       root / "1/2/3/4/5/DAVAProject"}));
}

// Roots are tried in order, and the search stops at the first root that yields any game folder. A
// root that exists but holds none, such as a first Windows root with only an empty subfolder,
// passes on to the next. In the second macOS row the container patterns match only through
// Data/Library/Application Support, so the folder under org.third is not found.
TEST(PathsFind, LaterRootsOnlyWhenEarlierOnesGaveNothing) {
    struct Case {
        const char* platform;
        std::vector<std::string> folders;  // created under the home folder
        std::vector<std::string> found;
    } cases[] = {
        // macOS: a game under Application Support keeps the search out of other apps' containers.
        {"darwin",
         {"Library/Application Support/wotblitz/DAVAProject",
          "Library/Containers/net.wargaming/Data/Library/Application Support/wotblitz/DAVAProject"},
         {"Library/Application Support/wotblitz/DAVAProject"}},
        {"darwin",
         {"Library/Application Support/Other/x/y",
          "Library/Containers/net.wargaming/Data/Library/Application Support/wotblitz/DAVAProject",
          "Library/Containers/org.other/Data/Library/Application Support/a/b/DAVAProject",
          "Library/Containers/org.third/a/b/c/DAVAProject"},
         {"Library/Containers/net.wargaming/Data/Library/Application Support/wotblitz/DAVAProject",
          "Library/Containers/org.other/Data/Library/Application Support/a/b/DAVAProject"}},
        {"win32",
         {"AppData/Local/wotblitz/DAVAProject", "AppData/Local/tanksblitz/DAVAProject",
          "AppData/Local/Packages/Blitz/LocalState/DAVAProject"},
         {"AppData/Local/wotblitz/DAVAProject"}},
        {"win32",
         {"AppData/Local/wotblitz/empty", "AppData/Local/tanksblitz/x/DAVAProject",
          "AppData/Local/Packages/Blitz/LocalState/DAVAProject"},
         {"AppData/Local/tanksblitz/x/DAVAProject"}},
        {"win32",
         {"AppData/Local/wotblitz", "AppData/Local/Packages/Blitz/LocalState/DAVAProject"},
         {"AppData/Local/Packages/Blitz/LocalState/DAVAProject"}},
        {"linux",
         {".steam/steam/steamapps/compatdata/1", ".local/share/Steam/steamapps/compatdata/444/DAVAProject"},
         {".local/share/Steam/steamapps/compatdata/444/DAVAProject"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.platform) + " " + c.folders.front());
        TempDir home;
        for (const std::string& folder : c.folders) {
            mkdirs(home / folder);
        }
        Folders expected;
        for (const std::string& folder : c.found) {
            expected.push_back(home / folder);
        }
        EXPECT_EQ(paths::find_dava_dirs(context(c.platform, home.path())), expected);
    }
}

// A folder that exists but cannot be listed: mode bits for ordinary users; for a privileged user,
// who reads past mode bits, a link to a kernel folder that refuses listing. Restores access when
// it goes, so that the temporary folder can be removed.
class UnlistableFolder {
public:
    // Mode bits are tried first. If the folder can still be listed, the folder is given its rights
    // back, removed and replaced by a directory link. A failure to create that link is silenced
    // through ec; listable() then reports the outcome, and the test skips when nothing refused
    // listing.
    explicit UnlistableFolder(const fs::path& where) : m_where(where) {
        mkdirs(where);
        fs::permissions(where, fs::perms::none);
        if (!listable()) {
            return;
        }
        fs::permissions(where, fs::perms::owner_all);
        fs::remove(where);
        std::error_code ec;
        fs::create_directory_symlink("/proc/1/map_files", where, ec);
    }
    ~UnlistableFolder() {
        std::error_code ec;
        // replace together with nofollow sets the mode of the entry itself rather than a link's
        // target. Any refusal goes into ec, so the destructor never throws.
        fs::permissions(m_where, fs::perms::owner_all, fs::perm_options::replace | fs::perm_options::nofollow, ec);
    }
    // Opening a directory_iterator is the probe: with an error_code it reports a refused listing
    // instead of throwing.
    bool listable() const {
        std::error_code ec;
        fs::directory_iterator probe(m_where, ec);
        return !ec;
    }

private:
    fs::path m_where;
};

// Game/DAVAProject comes from the depth-1 pattern and the Store folder from the container pattern.
// Both must survive the failure of the depth-2 pattern.
TEST(PathsFind, AnUnlistableFolderCostsOnlyThePatternBeingListed) {
    TempDir home;
    fs::path root = home / "Library/Application Support";
    mkdirs(root / "Game/DAVAProject");
    mkdirs(root / "Store/Data/Library/Application Support/wotblitz/DAVAProject");
    UnlistableFolder locked(root / "Locked");
    if (locked.listable()) {
        GTEST_SKIP() << "this machine lists every folder";
    }
    // "*/*/DAVAProject" fails on Locked; the named container levels of the next pattern do not list it.
    EXPECT_EQ(paths::find_dava_dirs(context("darwin", home.path())),
              (Folders{root / "Game/DAVAProject", root / "Store/Data/Library/Application Support/wotblitz/DAVAProject"}));
}

// Each game folder contributes its replays and battle_results subfolders, in the order the game
// folders are found. A subfolder name taken by a file is skipped, so the second game folder gives
// replays only and a/b gives battle_results only.
TEST(PathsDiscovery, SubfoldersOfEachGameFolderInOrder) {
    TempDir home;
    fs::path root = home / ".steam/steam/steamapps/compatdata";
    mkdirs(root / "DAVAProject/replays");
    mkdirs(root / "DAVAProject/battle_results");
    mkdirs(root / "lesta/DAVAProject/replays");  // replays recorded, no battle results yet
    test_support::write_text(root / "lesta/DAVAProject/battle_results", "not a folder");
    mkdirs(root / "a/b/DAVAProject/battle_results");

    FakeDiscovery fake(context("linux", home.path()));
    paths::SourcesPtr sources = fake.discovery.get();
    EXPECT_EQ(sources->replays, (Folders{root / "DAVAProject/replays", root / "lesta/DAVAProject/replays"}));
    EXPECT_EQ(sources->battle_results,
              (Folders{root / "DAVAProject/battle_results", root / "a/b/DAVAProject/battle_results"}));
}

// Advancing by 299.9 and then 0.1 marks the boundary: at exactly 300 seconds the cached value
// counts as stale.
TEST(PathsDiscovery, CachedForThreeHundredSecondsUnlessForced) {
    TempDir home;
    fs::path dava = home / ".steam/steam/steamapps/compatdata/1/DAVAProject";
    FakeDiscovery fake(context("linux", home.path()));

    paths::SourcesPtr first = fake.discovery.get();  // nothing there: an empty result is cached too
    EXPECT_TRUE(first->replays.empty() && first->battle_results.empty());
    mkdirs(dava / "replays");
    fake.clock.advance(299.9);
    // A cache hit returns the same SourcesPtr, so no search runs and the folder made meanwhile is
    // not seen.
    EXPECT_EQ(fake.discovery.get(), first);
    EXPECT_EQ(fake.searches, 1);

    fake.clock.advance(0.1);  // 300 seconds old: searched again
    paths::SourcesPtr second = fake.discovery.get();
    EXPECT_EQ(fake.searches, 2);
    EXPECT_EQ(second->replays, Folders{dava / "replays"});

    mkdirs(dava / "battle_results");
    // A folder made within the cache window stays invisible to a plain get; get(true) searches at
    // once and counts as a search.
    EXPECT_EQ(fake.discovery.get()->battle_results, Folders{});
    EXPECT_EQ(fake.discovery.get(true)->battle_results, Folders{dava / "battle_results"});
    EXPECT_EQ(fake.searches, 3);
    fake.clock.advance(299.0);  // the forced search restarted the 300 seconds
    fake.discovery.get();
    EXPECT_EQ(fake.searches, 3);
}

TEST(PathsDiscovery, ReadersGetTheCachedValueWhileASearchRuns) {
    // self is set after construction because the lambda needs the discovery it is passed to. The
    // first get runs with searching false, so no reader thread starts during it.
    paths::Discovery* self = nullptr;
    paths::SourcesPtr seen_during_search;
    bool searching = false;
    // frozen never advances, so only get(true) starts the second search.
    core::FakeClock frozen;
    paths::Discovery discovery(
        [&] {
            if (searching) {
                // A reader on another thread calls get() while the forced search is still running.
                // It must return within 10 seconds, and it must return the value cached before the
                // search.
                auto reader = std::async(std::launch::async, [&] { return self->get(); });
                if (reader.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                    ADD_FAILURE() << "the cache stayed locked during the search";
                }
                seen_during_search = reader.get();
            }
            return Folders{};
        },
        frozen);
    self = &discovery;
    paths::SourcesPtr old = discovery.get();
    searching = true;
    paths::SourcesPtr fresh = discovery.get(true);
    EXPECT_EQ(seen_during_search, old);
    // Both searches found nothing, yet each gives a new Sources, so fresh and old differ.
    EXPECT_NE(fresh, old);
    EXPECT_EQ(discovery.get(), fresh);
}

// A configured list is used as given; an empty one is no pin and takes the discovered folders of
// its kind, so a replays folder that appears after the first run is still found.
TEST(PathsResolveDirs, EachEmptyListTakesTheDiscoveredFolders) {
    TempDir home;
    fs::path dava = home / ".steam/steam/steamapps/compatdata/1/DAVAProject";
    mkdirs(dava / "battle_results");
    FakeDiscovery fake(context("linux", home.path()));

    Config config;
    config.replay_dirs = {"/r1", "/r2"};
    config.results_dirs = {"/nowhere/battle_results"};
    EXPECT_EQ(paths::resolve_dirs(config, fake.discovery),
              std::make_pair(Folders{"/r1", "/r2"}, Folders{"/nowhere/battle_results"}));
    // Both lists are configured, so no search runs, and configured folders are not checked for
    // existence.
    EXPECT_EQ(fake.searches, 0);

    config.replay_dirs.clear();  // a first run that found battle results only stored this
    EXPECT_EQ(paths::resolve_dirs(config, fake.discovery),
              std::make_pair(Folders{}, Folders{"/nowhere/battle_results"}));
    mkdirs(dava / "replays");                                                 // recording switched on later
    EXPECT_EQ(paths::resolve_dirs(config, fake.discovery).first, Folders{});  // within the cache time
    fake.clock.advance(paths::CACHE_TTL_S);
    EXPECT_EQ(paths::resolve_dirs(config, fake.discovery),
              std::make_pair(Folders{dava / "replays"}, Folders{"/nowhere/battle_results"}));
    // The first search ran when replay_dirs became empty. The second ran once CACHE_TTL_S had
    // passed and found the new replays folder.
    EXPECT_EQ(fake.searches, 2);

    config = Config{};
    config.replay_dirs = {"/r1"};
    EXPECT_EQ(paths::resolve_dirs(config, fake.discovery),
              std::make_pair(Folders{"/r1"}, Folders{dava / "battle_results"}));
    EXPECT_EQ(paths::resolve_dirs(Config{}, fake.discovery),
              std::make_pair(Folders{dava / "replays"}, Folders{dava / "battle_results"}));
    // Both later calls are served from the second search's cache, even the one with both lists
    // empty.
    EXPECT_EQ(fake.searches, 2);
}

// Configured folders are stored texts: a folder whose name is not UTF-8 comes back as the same
// bytes, and an entry that does not decode is left out; with nothing left the game is discovered.
TEST(PathsResolveDirs, StoredFolderTextsLeadBackToTheSameFolders) {
    TempDir home;
    fs::path dava = home / ".steam/steam/steamapps/compatdata/1/DAVAProject";
    mkdirs(dava / "replays");
    mkdirs(dava / "battle_results");
    FakeDiscovery fake(context("linux", home.path()));

    fs::path latin = home / "hom\xE9/replays";
    Config config;
    // The broken escape %Z1 makes the second entry undecodable, so only the first and third
    // remain.
    config.replay_dirs = {core::stored_path_text(latin), "bytes:/broken%Z1", "/plain"};
    config.results_dirs = {"/results"};  // both lists set: nothing to discover
    // stored_path_text writes a non-UTF-8 path as "bytes:" followed by the path, with the
    // offending byte percent-escaped, here as %E9.
    EXPECT_EQ(config.replay_dirs[0], "bytes:" + home.path().string() + "/hom%E9/replays");
    auto [replays, results] = paths::resolve_dirs(config, fake.discovery);
    ASSERT_EQ(replays.size(), 2u);
    EXPECT_EQ(replays[0].native(), latin.native());
    EXPECT_EQ(replays[1].native(), "/plain");
    EXPECT_EQ(fake.searches, 0);

    // "bytes:%" does not decode, so the replays list ends up empty. With results_dirs also
    // cleared, discovery runs once and fills both lists.
    config.replay_dirs = {"bytes:%"};
    config.results_dirs.clear();
    EXPECT_EQ(paths::resolve_dirs(config, fake.discovery),
              std::make_pair(Folders{dava / "replays"}, Folders{dava / "battle_results"}));
    EXPECT_EQ(fake.searches, 1);
}

// Keys appear with replays first, indented by two spaces. Non-ASCII text is written as is, and an
// empty list is written as [].
TEST(PathsScan, PrintedAsIndentedJson) {
    paths::Sources sources{{"/home/игрок/DAVAProject/replays", "/x/replays"}, {}};
    EXPECT_EQ(core::dump(paths::scan_json(sources), core::JsonStyle::indented),
              "{\n  \"replays\": [\n    \"/home/игрок/DAVAProject/replays\",\n    \"/x/replays\"\n  ],\n"
              "  \"battle_results\": []\n}");
}

// The id before the underscore must be an unsigned decimal that fits in 64 bits:
// 18446744073709551615 is accepted, one more is rejected, and a leading minus or a missing id is
// rejected. In the region part, "Asia " still matches, "ru" alone is no region, and when two
// region words appear the table's order picks one.
TEST(PathsServers, AccountFolderNames) {
    using Entry = std::optional<std::pair<uint64_t, std::string>>;
    struct Case {
        const char* name;
        Entry entry;
    } cases[] = {
        {"1001_europe", std::pair<uint64_t, std::string>{1001, "EN"}},
        {"1002_Asia ", std::pair<uint64_t, std::string>{1002, "ASIA"}},
        {"7_north_america", std::pair<uint64_t, std::string>{7, "NA"}},
        {"8_RU_russia", std::pair<uint64_t, std::string>{8, "LESTA"}},
        {"9_lesta", std::pair<uint64_t, std::string>{9, "LESTA"}},
        {"10_asia-europe", std::pair<uint64_t, std::string>{10, "EN"}},  // the table's order decides
        {"abc_europe", std::nullopt},
        {"1003", std::nullopt},
        {"1004_ru", std::nullopt},
        {"-5_europe", std::nullopt},
        {"_europe", std::nullopt},
        {"99999999999999999999_europe", std::nullopt},
        {"9223372036854775813_europe", std::pair<uint64_t, std::string>{9223372036854775813ull, "EN"}},
        {"18446744073709551615_asia", std::pair<uint64_t, std::string>{18446744073709551615ull, "ASIA"}},
        {"18446744073709551616_asia", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(paths::parse_account_folder(c.name), c.entry) << c.name;
    }
}

// A fake home with one game folder whose battle_results holds the given account folders.
struct AccountsOnDisk {
    // home, results and fake are built before servers, which takes fake.discovery. results is
    // created even without accounts, so the game folder is always found on the linux roots.
    explicit AccountsOnDisk(std::initializer_list<const char*> accounts) : fake(context("linux", home.path())) {
        mkdirs(results);
        for (const char* account : accounts) {
            add(account);
        }
    }
    void add(const char* account) { mkdirs(results / account); }

    TempDir home;
    fs::path results = home / ".steam/steam/steamapps/compatdata/1/DAVAProject/battle_results";
    FakeDiscovery fake;
    paths::ServerMapCache servers{fake.discovery};
};

// Folders are read in the order given, and a later entry overwrites an earlier one for the same
// id, so b's 1001 becomes NA. A file named like an account, and names that do not parse, are
// skipped.
TEST(PathsServers, MapFromEveryBattleResultsFolderLaterWins) {
    TempDir tmp;
    mkdirs(tmp / "a/1001_europe");
    mkdirs(tmp / "a/1002_Asia ");
    mkdirs(tmp / "a/abc_europe");
    mkdirs(tmp / "a/1003");
    test_support::write_text(tmp / "a/1005_europe", "a file");
    mkdirs(tmp / "b/1001_america");
    EXPECT_EQ(paths::build_server_map({tmp / "a", tmp / "b"}),
              (paths::ServerMap{{1001, "NA"}, {1002, "ASIA"}}));
    EXPECT_EQ(paths::build_server_map({tmp / "a", tmp / "missing", tmp / "b"}),
              (paths::ServerMap{{1001, "EN"}, {1002, "ASIA"}}));  // the failed listing ends the reading
}

// A forced rebuild replaces the cached map only when the new map is not empty. After the account
// folders are removed, the map with two entries stays.
TEST(PathsServers, CachedWhileNonEmptyAndReplacedOnlyByANonEmptyMap) {
    AccountsOnDisk disk{"1001_europe"};
    paths::ServerMapPtr first = disk.servers.get();
    EXPECT_EQ(*first, (paths::ServerMap{{1001, "EN"}}));
    disk.add("1002_asia");
    EXPECT_EQ(disk.servers.get(), first);
    EXPECT_EQ(*disk.servers.get(true), (paths::ServerMap{{1001, "EN"}, {1002, "ASIA"}}));

    fs::remove_all(disk.results);
    mkdirs(disk.results);
    EXPECT_EQ(*disk.servers.get(true), (paths::ServerMap{{1001, "EN"}, {1002, "ASIA"}}));
    EXPECT_EQ(disk.fake.searches, 1);  // the game folders come from the cached discovery
}

// Only a source ending exactly in lowercase .tbreplay overrides the configured server here. An
// uppercase extension, a .part suffix or another extension fall through to the configured server,
// then to the owner's entry in the map, then to the server of a single account. With two accounts
// and an unknown or missing owner, no server is found.
TEST(PathsServers, ServerOfABattle) {
    struct Case {
        std::vector<const char*> accounts;
        const char* configured;
        std::optional<int64_t> owner;
        std::optional<fs::path> source;
        std::optional<std::string> server;
    } cases[] = {
        {{"1001_europe"}, "EN", 1001, "r/20240501_1234.tbreplay", "LESTA"},
        {{"1001_europe"}, "", std::nullopt, "r/x.TBREPLAY", "EN"},
        {{"1001_europe"}, "NA", 1001, "r/x.tbreplay.part", "NA"},
        {{"1001_europe"}, "ASIA", 1001, "r/x.wotbreplay", "ASIA"},
        {{"1001_europe", "1002_asia"}, "", 1002, std::nullopt, "ASIA"},
        {{"1001_europe"}, "", 5555, std::nullopt, "EN"},  // one account: its server whatever the owner
        {{"1001_europe", "1002_asia"}, "", 5555, std::nullopt, std::nullopt},
        {{"1001_europe", "1002_asia"}, "", std::nullopt, std::nullopt, std::nullopt},
        {{}, "", 1001, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.accounts.size() > 0 ? c.accounts.front() : "no accounts");
        // Each case gets a fresh home, so no server map is cached from one case to the next.
        AccountsOnDisk disk{};
        for (const char* account : c.accounts) {
            disk.add(account);
        }
        Config config;
        // An empty string counts as no configured server.
        config.server = c.configured;
        EXPECT_EQ(paths::resolve_server(config, c.owner, c.source, disk.servers), c.server);
    }
}

// Configured battle_results folders are the ones read for the map: their account folders name the
// server, and the discovered folders are not consulted while a list is configured.
TEST(PathsServers, MapOfTheFoldersTheConfigurationResolvesTo) {
    AccountsOnDisk disk{"1001_europe"};
    TempDir configured;
    mkdirs(configured / "3003_asia");
    mkdirs(configured / "9223372036854775813_america");
    Config config;
    config.results_dirs = {configured.path().string()};
    EXPECT_EQ(paths::resolve_server(config, 3003, std::nullopt, disk.servers), "ASIA");
    EXPECT_EQ(paths::resolve_server(config, 9223372036854775813ull, std::nullopt, disk.servers), "NA");
    // 1001 exists only in the discovered folders, which are not read while results_dirs is set.
    // The configured folder holds two accounts, so there is no single-account fallback.
    EXPECT_EQ(paths::resolve_server(config, 1001, std::nullopt, disk.servers), std::nullopt);
    EXPECT_EQ(paths::resolve_server(Config{}, 1001, std::nullopt, disk.servers), "EN");
    // Maps built from configured folders do not replace the cached map of the discovered ones.
    EXPECT_EQ(*disk.servers.get(), (paths::ServerMap{{1001, "EN"}}));
}

TEST(PathsServers, AnUnknownOwnerRebuildsTheMapOnce) {
    AccountsOnDisk disk{"1001_europe"};
    EXPECT_EQ(paths::resolve_server(Config{}, 1001, std::nullopt, disk.servers), "EN");
    disk.add("1002_america");  // the second account's first battle
    // 1002 is missing from the cached map, so one rebuild runs; it sees the new folder, and the
    // cache then holds both accounts.
    EXPECT_EQ(paths::resolve_server(Config{}, 1002, std::nullopt, disk.servers), "NA");
    EXPECT_EQ(*disk.servers.get(), (paths::ServerMap{{1001, "EN"}, {1002, "NA"}}));
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    // The old value is saved before setting, with an absent variable saved as nullopt, so the
    // destructor can unset a variable that did not exist before. m_name keeps the pointer given,
    // so the caller's string must outlive the object; literals do.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : m_name(name), m_old(core::env(name)) {
        set(value);
    }
    ~ScopedEnv() { set(m_old); }

private:
    void set(const std::optional<std::string>& value) {
        // The 1 passed to setenv overwrites an existing value.
        value ? setenv(m_name, value->c_str(), 1) : unsetenv(m_name);
    }
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(PathsProcess, EntryPointsSearchTheUsersHome) {
    if (core::platform_word() != "linux") {
        GTEST_SKIP() << "lays out the Steam folders of the third system row";
    }
    TempDir home;
    ScopedEnv home_env("HOME", home.path().string());
    fs::path dava = home / ".steam/steam/steamapps/compatdata/444200/pfx/DAVAProject";
    mkdirs(dava / "replays");
    mkdirs(dava / "battle_results/555_europe");

    // Forced, so that a result cached in the process-wide discovery by an earlier call is not
    // reused. The plain call that follows must return the same pointer.
    paths::SourcesPtr sources = paths::discover_sources(true);
    EXPECT_EQ(sources->replays, Folders{dava / "replays"});
    EXPECT_EQ(paths::discover_sources(), sources);
    EXPECT_EQ(paths::resolve_dirs(Config{}), std::make_pair(sources->replays, sources->battle_results));
    EXPECT_EQ(*paths::server_map(true), (paths::ServerMap{{555, "EN"}}));
    // 777 is not in the map, but with one account that account's server is returned.
    EXPECT_EQ(paths::resolve_server(Config{}, 777, std::nullopt), "EN");
}

}  // namespace
