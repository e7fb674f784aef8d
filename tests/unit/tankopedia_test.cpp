/*
 * Exercises the Tankopedia cache against a local backend double. Each test routes canned answers
 * for the list, picture and catalogue paths, then builds a Tankopedia from settings_for and a
 * shared Workers pool. It drives the cache through refresh, start_background, maybe_refresh, image
 * or a catalogue call. It then checks the published map, the fetch time, the tankopedia.json file,
 * the requests the double saw and the captured log lines. Tests that start the background
 * refresher wait with eventually on refresher_passes before reading, and call stop before checking
 * requests or logs written from other threads.
 */
#include "korvane_agent/services/tankopedia.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/json.h"
#include "core/workers.h"
#include "core/log.h"
#include "support/backend_double.h"
#include "support/eventually.h"
#include "support/forge.h"

namespace fs = std::filesystem;
namespace tankopedia = korvane_agent::tankopedia;
using namespace std::chrono_literals;
using core::Json;
using test_support::Answer;
using test_support::BackendDouble;
using test_support::eventually;
using test_support::RefusingPort;
using test_support::TempDir;
using test_support::TestAuthority;
using test_support::trusted_authority;
using tankopedia::Tankopedia;

namespace {

// Request targets the list fetch must produce for the main region WG and the name region LESTA;
// the backend double matches on the whole target, query included.
const std::string LIST_WG = "/api/wotb/tankopedia?region=WG";
const std::string LIST_LESTA = "/api/wotb/tankopedia?region=LESTA";

// Seconds since the epoch as a double, the scale the tests compare fetched_at and the file's "at"
// field against.
double wall_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// The main region's list: a premium tank with a Cyrillic name, a tank whose later entry replaces
// the earlier one, an id given as text, and entries without a usable id.
const std::string MAIN_LIST = R"({"tanks": [
  {"tankId": 1, "name": "Т-34", "type": "mediumTank", "tier": 5, "nation": "ussr", "isPremium": 1, "extra": "x"},
  {"tankId": 2, "name": "old", "type": "lightTank", "tier": 2, "nation": "usa"},
  {"tankId": 2, "name": "M24 Chaffee", "type": "lightTank", "tier": 6, "nation": "usa", "isCollectible": true},
  {"tankId": "3", "name": "Tiger II", "tier": 8, "isPremium": 0, "isCollectible": ""},
  {"name": "no id"},
  {"tankId": 4.5, "name": "fraction"},
  {"tankId": "x4", "name": "not a number"}
]})";

// The name region: a Russian name for 2, an empty one for 3, one for a tank the main list lacks.
const std::string NAME_LIST = R"({"tanks": [
  {"tankId": 2, "name": "М24 Чаффи"},
  {"tankId": 3, "name": ""},
  {"tankId": 99, "name": "нет в основном списке"}
]})";

// Expected records after merging. isPremium and isCollectible become booleans from 1, 0, true and
// an empty string, and a missing type or nation becomes null. Tank 1's extra field is dropped, and
// tank 2 takes its later entry. Only tank 2 gains name_ru, because the name list gives tank 3 an
// empty name.
const std::string RECORD_1 = R"({"name": "Т-34", "type": "mediumTank", "tier": 5, "nation": "ussr", "isPremium": true, "isCollectible": false})";
const std::string RECORD_2 = R"({"name": "M24 Chaffee", "type": "lightTank", "tier": 6, "nation": "usa", "isPremium": false, "isCollectible": true, "name_ru": "М24 Чаффи"})";
const std::string RECORD_3 = R"({"name": "Tiger II", "type": null, "tier": 8, "nation": null, "isPremium": false, "isCollectible": false})";

// Spaced style gives one fixed text layout, so whole maps can be compared as strings; every
// expected string in this file is written in that layout.
std::string dump(const Json& value) { return core::dump(value, core::JsonStyle::spaced); }

// A list of `count` tanks all named `name`.
std::string uniform_list(int count, const std::string& name) {
    Json tanks = Json::array();
    // Ids run from 1 to count, so count 3 with name "A" gives three entries, all named "A". The
    // tearing test relies on every name being the same to spot a mixed list.
    for (int id = 1; id <= count; ++id) {
        tanks.push_back({{"tankId", id}, {"name", name}});
    }
    return dump(Json{{"tanks", tanks}});
}

// Log lines recorded while it lives. Read them after the threads that log have ended.
class LogCapture {
public:
    // Hands the vector to the logger so each logged line is appended to it; the destructor
    // detaches it so no later line lands in a destroyed vector.
    LogCapture() { core::log::capture(&m_lines); }
    ~LogCapture() { core::log::capture(nullptr); }
    std::vector<std::string> lines() const { return m_lines; }
    bool has(const std::string& line) const {
        return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
    }
    std::size_t count_starting(const std::string& prefix) const {
        // rfind with start position 0 only matches at the beginning, so this counts lines that
        // begin with prefix: for prefix "INFO a", the line "INFO a (x)" counts and "DEBUG INFO a"
        // does not.
        return std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }

private:
    std::vector<std::string> m_lines;
};

// The main region is fixed at WG so list requests hit LIST_WG, and name_region defaults to LESTA.
// The one-hour refresh interval keeps a background refresher to a single pass during a test, which
// the start test checks.
tankopedia::Settings settings_for(const std::string& base, const std::string& name_region = "LESTA") {
    tankopedia::Settings settings;
    settings.base = base;
    settings.region = "WG";
    settings.name_region = name_region;
    settings.timeout = 5s;
    settings.refresh_every = 1h;
    return settings;
}

// Members are built top to bottom and destroyed in reverse, so the working folder is switched
// before the backend and workers exist and restored only after they are gone.
class TankopediaTest : public testing::Test {
protected:
    // A fresh data folder per test, passed to start_background; tankopedia.json and tank_img live
    // under it.
    TempDir data;
    // Caches without a data folder write into the working folder: a scratch one.
    TempDir scratch;
    test_support::ScopedWorkingDir here{scratch.path()};
    BackendDouble backend;
    // One worker pool shared by every Tankopedia the fixture makes; declared last, so it is
    // destroyed before the backend double.
    core::Workers workers;

    std::unique_ptr<Tankopedia> make(const std::string& name_region = "LESTA") {
        // backend.url("") is the double's base with no path, so the cache appends the /api/...
        // targets itself.
        return std::make_unique<Tankopedia>(settings_for(backend.url(""), name_region), workers);
    }
    void serve_lists() {
        backend.route(LIST_WG, Answer(200, MAIN_LIST));
        backend.route(LIST_LESTA, Answer(200, NAME_LIST));
    }
    // Writes the file in the shape the cache reads: a numeric "at" and a "tanks" object keyed by
    // decimal ids. tanks_json goes in verbatim, so tests can use keys such as -3 or malformed
    // ones.
    void write_cache(double at, const std::string& tanks_json) {
        test_support::write_text(data / "tankopedia.json",
                                 "{\"at\": " + core::format_double(at) + ", \"tanks\": " + tanks_json + "}");
    }
};

std::string map_text(const tankopedia::TankMap& map) {
    // Builds an object keyed by the decimal id so a whole map compares as one string, matching how
    // the cache file stores its tanks.
    Json out = Json::object();
    for (const auto& [id, record] : map) {
        out[std::to_string(id)] = record;
    }
    return dump(out);
}

}  // namespace

// ---- the tank list ----

TEST_F(TankopediaTest, RefreshBuildsTheRecordsMergesRussianNamesAndStoresTheFile) {
    serve_lists();
    auto cache = make();
    cache->start_background(data.path());
    // The first pass runs on another thread; waiting for one finished pass before stop keeps the
    // checks from reading a half-done state.
    ASSERT_TRUE(eventually([&] { return cache->refresher_passes() >= 1; }));
    cache->stop();

    // Only three records survive. The string id "3" is accepted, while the entries with no id, a
    // fractional id and "x4" are dropped.
    EXPECT_EQ(map_text(*cache->get_map()),
              "{\"1\": " + RECORD_1 + ", \"2\": " + RECORD_2 + ", \"3\": " + RECORD_3 + "}");
    EXPECT_EQ(cache->get_map()->count(99), 0u);  // a name for a tank the list lacks adds nothing

    // Two requests, each with the User-Agent word and no header of our own beside it.
    auto requests = backend.requests();
    // The main list is requested first, then the name list, and nothing else.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, LIST_WG);
    EXPECT_EQ(requests[1].target, LIST_LESTA);
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("User-Agent"), "korvane-agent");
        // Header names come lower-cased in the order the double reports them; any extra header the
        // cache sent would lengthen this vector.
        EXPECT_EQ(request.header_names(), (std::vector<std::string>{"accept", "host", "user-agent"}));
    }

    // The file: the fetch time and the records under decimal keys, Cyrillic unescaped.
    Json file = Json::parse(core::read_file(data / "tankopedia.json"));
    // The file stores exactly the fetch time the cache reports, and that time is within a minute
    // of now.
    EXPECT_DOUBLE_EQ(file["at"].get<double>(), cache->fetched_at());
    EXPECT_NEAR(cache->fetched_at(), wall_now(), 60);
    EXPECT_EQ(dump(file["tanks"]), map_text(*cache->get_map()));
    // Finding the Cyrillic name in the raw text shows it was written as UTF-8, not as escape
    // sequences.
    EXPECT_NE(core::read_file(data / "tankopedia.json").find("Т-34"), std::string::npos);
}

TEST_F(TankopediaTest, LogsTheUpdateWithTheNumberOfTanks) {
    serve_lists();
    auto cache = make();
    LogCapture log;
    // refresh(true) has finished when it returns, as the log check right after it relies on; no
    // eventually is needed.
    cache->refresh(true);
    EXPECT_TRUE(log.has("INFO танкопедия обновлена: 3 танков"));
}

TEST_F(TankopediaTest, WithoutASecondNameRegionOnlyOneRequestIsMadeAndNoRussianName) {
    // An empty name region and one equal to the main region both count as having no second region.
    for (const std::string name_region : {"", "WG"}) {
        SCOPED_TRACE("name region '" + name_region + "'");
        // A separate double per case keeps request counts from carrying over between iterations.
        BackendDouble own;
        own.route(LIST_WG, Answer(200, MAIN_LIST));
        Tankopedia cache(settings_for(own.url(""), name_region), workers);
        cache.refresh(true);
        EXPECT_EQ(own.requests().size(), 1u);
        EXPECT_EQ(cache.get_map()->size(), 3u);
        for (const auto& [id, record] : *cache.get_map()) {
            EXPECT_FALSE(record.contains("name_ru")) << id;
        }
    }
}

TEST_F(TankopediaTest, AFailingNameRegionIsLoggedAndTheListIsStillPublished) {
    backend.route(LIST_WG, Answer(200, MAIN_LIST));
    backend.route(LIST_LESTA, Answer(503, "down"));
    auto cache = make();
    LogCapture log;
    cache->refresh(true);
    // The text in parentheses is the failure's message, here the status line for 503.
    EXPECT_TRUE(log.has("INFO русские имена (LESTA) недоступны (HTTP Error 503)"));
    EXPECT_TRUE(log.has("INFO танкопедия обновлена: 3 танков"));
    EXPECT_FALSE(cache->get_map()->at(2).contains("name_ru"));
}

TEST_F(TankopediaTest, RegionValuesArePercentEncodedInTheQuery) {
    // This base ends with a slash, yet the expected target has no doubled slash, in line with the
    // trimming checked in the settings test.
    tankopedia::Settings settings = settings_for(backend.url("/"), "");
    settings.region = "W G&x";
    Tankopedia cache(settings, workers);
    cache.refresh(true);
    ASSERT_EQ(backend.requests().size(), 1u);
    // Space becomes + and & becomes %26, so the region value cannot end its query parameter early.
    EXPECT_EQ(backend.requests()[0].target, "/api/wotb/tankopedia?region=W+G%26x");
}

// A bad answer after a good one: the map, its time and the file stay as they were.
TEST_F(TankopediaTest, ABadAnswerKeepsTheLastGoodMapItsTimeAndItsFile) {
    struct Case {
        const char* what;
        Answer answer;
        bool logged;
    };
    // The first five cases are failures and log the unavailable line once. The last two parse but
    // yield no usable tank, so nothing is published and nothing is logged.
    const std::vector<Case> cases = {
        {"server error", Answer(500, "boom"), true},
        {"not JSON", Answer(200, "<html>"), true},
        {"not an object", Answer(200, "[1, 2]"), true},
        {"tanks not an array", Answer(200, R"({"tanks": {"1": {}}})"), true},
        {"an entry not an object", Answer(200, R"({"tanks": [{"tankId": 5}, 7]})"), true},
        {"no usable entry", Answer(200, R"({"tanks": [{"name": "no id"}, {"tankId": "x"}]})"), false},
        {"no tanks key", Answer(200, R"({"other": []})"), false},
    };
    serve_lists();
    auto cache = make();
    cache->start_background(data.path());
    ASSERT_TRUE(eventually([&] { return cache->refresher_passes() >= 1; }));
    // Kept as the pointer itself: after each bad answer the cache must still hand out this very
    // object.
    tankopedia::TankMapPtr good = cache->get_map();
    double good_at = cache->fetched_at();
    std::string good_file = core::read_file(data / "tankopedia.json");
    ASSERT_EQ(good->size(), 3u);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the main list route changes; the name list keeps answering normally.
        backend.route(LIST_WG, c.answer);
        LogCapture log;
        cache->refresh(true);
        // Pointer equality shows the map was not rebuilt, not merely rebuilt with equal contents.
        EXPECT_EQ(cache->get_map(), good);
        EXPECT_EQ(cache->fetched_at(), good_at);
        EXPECT_EQ(core::read_file(data / "tankopedia.json"), good_file);
        EXPECT_EQ(log.count_starting("INFO танкопедия недоступна ("), c.logged ? 1u : 0u);
        EXPECT_EQ(log.count_starting("INFO танкопедия обновлена"), 0u);
    }
}

TEST_F(TankopediaTest, TheUnavailableLineCarriesTheReason) {
    backend.route(LIST_WG, Answer(502, "bad gateway"));
    auto cache = make();
    LogCapture log;
    cache->refresh(true);
    // The full line ends with the note after the dash, not just the reason.
    EXPECT_TRUE(log.has("INFO танкопедия недоступна (HTTP Error 502) — работаем на локальном уровне"));
}

TEST_F(TankopediaTest, AFreshCacheFileIsUsedWithoutAnyRequest) {
    // An hour old counts as fresh here, while the stale test uses two days. Negative keys and
    // unknown fields are read back exactly as written.
    write_cache(wall_now() - 3600, R"({"7": {"name": "cached", "anything": [1]}, "-3": {"name": "negative"}})");
    auto cache = make();
    LogCapture log;
    cache->start_background(data.path());
    ASSERT_TRUE(eventually([&] { return cache->refresher_passes() >= 1; }));
    cache->stop();

    EXPECT_EQ(map_text(*cache->get_map()), R"({"-3": {"name": "negative"}, "7": {"name": "cached", "anything": [1]}})");
    // A fresh file means the first pass makes no request at all.
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_TRUE(log.has("INFO танкопедия из кэша: 2 танков"));
}

TEST_F(TankopediaTest, AStaleCacheFileIsServedUntilTheFetchReplacesIt) {
    double old = wall_now() - 2 * 86400;
    write_cache(old, R"({"7": {"name": "cached"}})");
    serve_lists();
    auto cache = make();
    cache->start_background(data.path());
    ASSERT_TRUE(eventually([&] { return cache->refresher_passes() >= 1; }));
    cache->stop();
    EXPECT_EQ(cache->get_map()->size(), 3u);
    // Tank 7 from the file is gone, so the fetched list replaces the map wholesale instead of
    // merging into it.
    EXPECT_EQ(cache->get_map()->count(7), 0u);
    // A time more than a day after the file's shows it came from the new fetch.
    EXPECT_GT(cache->fetched_at(), old + 86400);
    EXPECT_EQ(backend.count(LIST_WG), 1u);
}

TEST_F(TankopediaTest, ACacheFileThatDoesNotReadLeavesTheMapEmpty) {
    // Each case breaks the file a different way. In every one the whole file is rejected, even
    // when it holds the valid key 7.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not JSON", "{\"at\": 1, \"tanks\": "},
        {"a key that is not an integer", R"({"at": 1, "tanks": {"7": {}, "T-34": {}}})"},
        {"at not a number", R"({"at": "soon", "tanks": {"7": {}}})"},
        {"not an object", "[]"},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        TempDir own;
        test_support::write_text(own / "tankopedia.json", text);
        // A refused port makes the fetch fail too, so the empty map reflects only the unreadable
        // file.
        RefusingPort nobody;
        Tankopedia cache(settings_for(nobody.url("")), workers);
        LogCapture log;
        cache.start_background(own.path());
        ASSERT_TRUE(eventually([&] { return cache.refresher_passes() >= 1; }));
        cache.stop();
        EXPECT_TRUE(cache.get_map()->empty());
        EXPECT_EQ(log.count_starting("DEBUG кэш танкопедии не прочитался: "), 1u);
        EXPECT_EQ(log.count_starting("INFO танкопедия из кэша"), 0u);
    }
}

TEST_F(TankopediaTest, ACacheFileWithoutATimeCountsAsStale) {
    // With no "at" key, the file does not stand in for a fetch: a request is made and its three
    // tanks replace tank 7.
    test_support::write_text(data / "tankopedia.json", R"({"tanks": {"7": {"name": "cached"}}})");
    serve_lists();
    auto cache = make();
    cache->start_background(data.path());
    ASSERT_TRUE(eventually([&] { return cache->refresher_passes() >= 1; }));
    cache->stop();
    EXPECT_EQ(backend.count(LIST_WG), 1u);
    EXPECT_EQ(cache->get_map()->size(), 3u);
}

TEST_F(TankopediaTest, AFileThatCannotBeWrittenIsLoggedAndTheMapStillServes) {
    // The data folder is a plain file: nothing can be created inside it.
    test_support::write_text(data / "not-a-folder", "x");
    serve_lists();
    auto cache = make();
    LogCapture log;
    // The write fails, but the fetched map is still published and the update still logged.
    cache->start_background(data / "not-a-folder");
    ASSERT_TRUE(eventually([&] { return cache->refresher_passes() >= 1; }));
    cache->stop();
    EXPECT_EQ(cache->get_map()->size(), 3u);
    EXPECT_EQ(log.count_starting("DEBUG не смог записать кэш танкопедии: "), 1u);
    EXPECT_TRUE(log.has("INFO танкопедия обновлена: 3 танков"));
}

TEST_F(TankopediaTest, OnlyTheFirstStartCountsAndStartsOneRefresher) {
    TempDir second;
    // This file would put tank 8 in the map if the second call were honoured; its "at" of 1 would
    // also make it stale.
    test_support::write_text(second / "tankopedia.json", R"({"at": 1, "tanks": {"8": {"name": "second"}}})");
    // Written with the current time, so the first folder's file counts as fresh and no request is
    // needed.
    write_cache(wall_now(), R"({"7": {"name": "first"}})");
    auto cache = make();
    cache->start_background(data.path());
    cache->start_background(second.path());
    ASSERT_TRUE(eventually([&] { return cache->refresher_passes() >= 1; }));
    cache->stop();
    EXPECT_EQ(cache->data_dir(), data.path());
    EXPECT_EQ(map_text(*cache->get_map()), R"({"7": {"name": "first"}})");
    // Exactly one pass shows the second call started no second refresher and did not change the
    // data folder.
    EXPECT_EQ(cache->refresher_passes(), 1);
}

// ---- a missing or failing backend ----

TEST_F(TankopediaTest, AnUnreachableBackendAtFirstStartLeavesAnEmptyMapAndLogs) {
    RefusingPort nobody;
    Tankopedia cache(settings_for(nobody.url("")), workers);
    LogCapture log;
    cache.start_background(data.path());
    ASSERT_TRUE(eventually([&] { return cache.refresher_passes() >= 1; }));
    cache.stop();
    EXPECT_TRUE(cache.get_map()->empty());
    // fetched_at stays 0.0 when nothing was ever loaded or fetched.
    EXPECT_EQ(cache.fetched_at(), 0.0);
    EXPECT_EQ(log.count_starting("INFO танкопедия недоступна ("), 1u);
    // With nothing fetched, no cache file is created.
    EXPECT_FALSE(fs::exists(data / "tankopedia.json"));
}

TEST_F(TankopediaTest, OneRetryAtATimeAndTheReturningBackendFillsTheMap) {
    backend.route(LIST_WG, Answer(503, "starting"));
    // No name region, so each retry makes one request and the counts on LIST_WG stay exact.
    auto cache = make("");

    // A backend that fails: the retry runs, logs and ends; the map stays empty.
    ASSERT_TRUE(cache->maybe_refresh());
    ASSERT_TRUE(eventually([&] { return !cache->retry_running(); }));
    EXPECT_TRUE(cache->get_map()->empty());

    // The backend is back but slow: while its answer is held, further calls start nothing.
    backend.route(LIST_WG, Answer(200, MAIN_LIST).held());
    ASSERT_TRUE(cache->maybe_refresh());
    for (int i = 0; i < 20; ++i) {
        // While a retry runs, every further call returns false and starts nothing.
        EXPECT_FALSE(cache->maybe_refresh());
    }
    // Exactly two list requests so far, the failed one and the held one, show the twenty calls
    // above sent none.
    ASSERT_TRUE(eventually([&] { return backend.count(LIST_WG) == 2; }));
    backend.release();
    ASSERT_TRUE(eventually([&] { return !cache->retry_running(); }));
    EXPECT_EQ(cache->get_map()->size(), 3u);

    // A filled map asks for nothing more.
    EXPECT_FALSE(cache->maybe_refresh());
    cache->stop();
    EXPECT_EQ(backend.count(LIST_WG), 2u);
}

TEST_F(TankopediaTest, ASlowAnswerRunsIntoTheTimeOutAndChangesNothing) {
    serve_lists();
    tankopedia::Settings settings = settings_for(backend.url(""));
    // Short enough that the held answer below is cut off quickly; the held answer is never
    // released in this test.
    settings.timeout = 300ms;
    Tankopedia cache(settings, workers);
    cache.refresh(true);
    tankopedia::TankMapPtr good = cache.get_map();
    ASSERT_EQ(good->size(), 3u);

    // A five-tank list whose arrival would change the map's size; held, so it never arrives within
    // the timeout.
    backend.route(LIST_WG, Answer(200, uniform_list(5, "late")).held());
    LogCapture log;
    cache.refresh(true);
    // A timeout counts as a failure: the earlier map object is kept and the unavailable line is
    // logged once.
    EXPECT_EQ(cache.get_map(), good);
    EXPECT_EQ(log.count_starting("INFO танкопедия недоступна ("), 1u);
}

TEST_F(TankopediaTest, StopCancelsARequestInsteadOfWaitingOutItsTimeOut) {
    backend.route(LIST_WG, Answer(200, MAIN_LIST).held());
    tankopedia::Settings settings = settings_for(backend.url(""));
    // Ten minutes, so only cancellation on stop can end the request within the test's run.
    settings.timeout = 10min;
    auto cache = std::make_unique<Tankopedia>(settings, workers);
    LogCapture log;
    cache->start_background(data.path());
    // Waits until the request is actually in flight before stopping.
    ASSERT_TRUE(eventually([&] { return backend.count(LIST_WG) == 1; }));
    cache->stop();
    EXPECT_TRUE(log.has("INFO танкопедия недоступна (cancelled) — работаем на локальном уровне"));
    // After stop, maybe_refresh starts nothing even though the map is still empty.
    EXPECT_FALSE(cache->maybe_refresh());
}

TEST_F(TankopediaTest, ReadersAlwaysSeeOneWholeList) {
    // Two lists of equal size that differ only in name. A reader sees mixed names or a wrong size
    // only if a publication is partly visible.
    const std::string list_a = uniform_list(300, "A");
    const std::string list_b = uniform_list(300, "B");
    backend.route(LIST_WG, Answer(200, list_a));
    auto cache = make("");
    cache->refresh(true);

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                // Each reader keeps its own pointer for the whole walk, so a refresh publishing a
                // new map does not change the one being read.
                tankopedia::TankMapPtr map = cache->get_map();
                const Json& first = map->begin()->second["name"];
                for (const auto& [id, record] : *map) {
                    if (record["name"] != first) {
                        ++torn;
                    }
                }
                if (map->size() != 300) {
                    ++torn;
                }
                ++reads;
            }
        });
    }
    // Rounds alternate B then A. Round 9 is odd and publishes A, which the final check expects.
    for (int round = 0; round < 10; ++round) {
        backend.route(LIST_WG, Answer(200, round % 2 == 0 ? list_b : list_a));
        cache->refresh(true);
    }
    // Waiting for more than ten reads ensures the readers did real work before they are told to
    // stop.
    ASSERT_TRUE(eventually([&] { return reads.load() > 10; }));
    done = true;
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(cache->get_map()->begin()->second["name"], "A");
}

// ---- _get and TLS ----

TEST(TankopediaGet, FailuresCarryTheStatusAndBodyOnlyWhenTheServiceAnswered) {
    core::Workers workers;
    TempDir scratch;
    test_support::ScopedWorkingDir here(scratch.path());
    BackendDouble backend;
    backend.route("/missing", Answer(404, "{\"detail\": \"no such tank\"}"));
    backend.route("/moved", Answer(302).with_header("Location", "/here"));
    backend.route("/here", Answer(200, "arrived"));
    Tankopedia cache(settings_for(backend.url("")), workers);

    // The 302 is followed to its Location, so the caller gets the final body.
    EXPECT_EQ(cache._get(backend.url("/moved")), "arrived");
    try {
        cache._get(backend.url("/missing"));
        ADD_FAILURE() << "no failure";
    } catch (const tankopedia::GetError& failure) {
        EXPECT_EQ(failure.status, 404);
        EXPECT_EQ(failure.body, "{\"detail\": \"no such tank\"}");
        // what() carries only the status; the body is kept separately in body.
        EXPECT_STREQ(failure.what(), "HTTP Error 404");
    }
    RefusingPort nobody;
    try {
        cache._get(nobody.url("/x"));
        ADD_FAILURE() << "no failure";
    } catch (const tankopedia::GetError& failure) {
        // With no answer at all, status is empty rather than a number.
        EXPECT_EQ(failure.status, std::nullopt);
    }
}

TEST(TankopediaGet, HttpsIsVerifiedAgainstTheTrustedAuthorities) {
    core::Workers workers;
    TempDir scratch;
    test_support::ScopedWorkingDir here(scratch.path());
    // This double presents a certificate from the authority the test setup trusts; the second one
    // uses a different authority.
    BackendDouble trusted(trusted_authority());
    trusted.route(LIST_WG, Answer(200, MAIN_LIST));
    Tankopedia good(settings_for(trusted.url(""), ""), workers);
    good.refresh(true);
    EXPECT_EQ(good.get_map()->size(), 3u);

    TestAuthority stranger("not trusted");
    BackendDouble impostor(stranger);
    impostor.route(LIST_WG, Answer(200, MAIN_LIST));
    Tankopedia bad(settings_for(impostor.url(""), ""), workers);
    LogCapture log;
    bad.refresh(true);
    // A failed handshake is handled like any other fetch failure: an empty map and one unavailable
    // line.
    EXPECT_TRUE(bad.get_map()->empty());
    EXPECT_EQ(log.count_starting("INFO танкопедия недоступна ("), 1u);
    EXPECT_TRUE(impostor.requests().empty());  // the handshake failed before any request
}

TEST(TankopediaSettings, TheEnvironmentSetsBaseRegionsAndTrailingSlashesGo) {
    // Every trailing slash goes, including both of the doubled pair, while the path itself is
    // kept. An explicitly empty name region stays empty instead of taking the default.
    tankopedia::Settings settings = tankopedia::Settings::from_environment(core::Environment({
        {"KORVANE_TANKOPEDIA_BASE", "http://127.0.0.1:9/ref//"},
        {"KORVANE_TANKOPEDIA_REGION", "LESTA"},
        {"KORVANE_TANKOPEDIA_NAME_REGION", ""},
    }));
    EXPECT_EQ(settings.base, "http://127.0.0.1:9/ref");
    EXPECT_EQ(settings.region, "LESTA");
    EXPECT_EQ(settings.name_region, "");

    // An environment with none of the keys gives DEFAULT_BASE, WG and LESTA.
    tankopedia::Settings defaults = tankopedia::Settings::from_environment(core::Environment());
    EXPECT_EQ(defaults.base, tankopedia::DEFAULT_BASE);
    EXPECT_EQ(defaults.region, "WG");
    EXPECT_EQ(defaults.name_region, "LESTA");
    core::Workers workers;
    // The constructor trims too, so settings built directly also lose a trailing slash.
    EXPECT_EQ(Tankopedia(settings_for("http://x/"), workers).base(), "http://x");
}

// ---- pictures ----

TEST_F(TankopediaTest, PicturesAreFetchedOnceAndThenServedFromDisk) {
    // Thirteen bytes with an embedded zero. The length is passed so std::string keeps the bytes
    // after it, checking that binary content survives the round trip.
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0body", 13);
    backend.route("/api/wotb/tankopedia/42/image/preview?region=WG", Answer(200, png));
    backend.route("/api/wotb/tankopedia/42/image/normal?region=WG", Answer(200, "big"));
    auto cache = make();
    // start_background sets the data folder that image writes under; stop follows at once.
    cache->start_background(data.path());
    cache->stop();

    // Only exactly "normal" asks for the large picture.
    struct Case {
        std::string kind;
        std::string file;
    };
    // Every kind other than exactly "normal" falls back to preview, including other casings, empty
    // text and a path, so the kind never shapes the file name.
    for (const Case& c : std::vector<Case>{{"preview", "42_preview.png"},
                                           {"normal", "42_normal.png"},
                                           {"Normal", "42_preview.png"},
                                           {"", "42_preview.png"},
                                           {"../../x", "42_preview.png"}}) {
        SCOPED_TRACE(c.kind);
        auto bytes = cache->image(42, c.kind);
        ASSERT_TRUE(bytes.has_value());
        // The returned bytes equal those of the file under tank_img named after the id and kind.
        EXPECT_EQ(*bytes, core::read_file(data / "tank_img" / c.file));
    }
    EXPECT_EQ(cache->image(42, "preview"), png);
    // One request per path after several calls shows that later calls are served from disk.
    EXPECT_EQ(backend.count("/api/wotb/tankopedia/42/image/preview?region=WG"), 1u);
    EXPECT_EQ(backend.count("/api/wotb/tankopedia/42/image/normal?region=WG"), 1u);
    EXPECT_EQ(cache->image(std::string_view("42"), "normal"), "big");
    // A textual id must be all digits; anything else throws invalid_argument.
    EXPECT_THROW(cache->image(std::string_view("4x2"), "normal"), std::invalid_argument);
}

TEST_F(TankopediaTest, AnEmptyPictureFileIsFetchedAgainAndOverwritten) {
    // A zero-length file counts as absent, so it is fetched again and overwritten.
    test_support::write_text(data / "tank_img" / "5_preview.png", "");
    backend.route("/api/wotb/tankopedia/5/image/preview?region=WG", Answer(200, "fresh"));
    auto cache = make();
    cache->start_background(data.path());
    cache->stop();
    EXPECT_EQ(cache->image(5, "preview"), "fresh");
    EXPECT_EQ(core::read_file(data / "tank_img" / "5_preview.png"), "fresh");
}

TEST_F(TankopediaTest, AMissingPictureIsAbsentSilentlyAndNothingIsWritten) {
    backend.route("/api/wotb/tankopedia/6/image/preview?region=WG", Answer(404, "none"));
    // An empty 200 body is treated like a 404: nothing is returned and nothing is written.
    backend.route("/api/wotb/tankopedia/7/image/preview?region=WG", Answer(200, ""));
    auto cache = make();
    cache->start_background(data.path());
    cache->stop();
    LogCapture log;
    EXPECT_EQ(cache->image(6, "preview"), std::nullopt);
    EXPECT_EQ(cache->image(7, "preview"), std::nullopt);
    // Neither miss logs anything.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(fs::exists(data / "tank_img" / "6_preview.png"));
    EXPECT_FALSE(fs::exists(data / "tank_img" / "7_preview.png"));
    // Asked again next time: a failure is not remembered.
    EXPECT_EQ(cache->image(6, "preview"), std::nullopt);
    EXPECT_EQ(backend.count("/api/wotb/tankopedia/6/image/preview?region=WG"), 2u);
}

// ---- catalogues ----

TEST_F(TankopediaTest, StripesAreLocalisedWithEnglishAndTheIdAsFallbacks) {
    // Name uses ru, then en, then the id; description uses ru, then en, then an empty string.
    // Tiers are keyed by rarity, and the later epic replaces the earlier one. Tiers with an empty
    // or missing rarity are dropped, as are stripes with an empty or missing id. The numeric id 12
    // becomes the key "12", and the later hunter2 wins.
    backend.route("/api/wotb/stripes?lang=ru", Answer(200, R"({"stripes": [
      {"id": "hunter", "name": {"ru": "Охотник", "en": "Hunter"}, "description": {"en": "Hunts"},
       "tiers": [
         {"rarity": "common", "rarityName": {"ru": "Обычная"}, "ribbonColor": "#aaa", "condition": {"ru": "1"}, "iconUrl": "/i/h1.png"},
         {"rarity": "epic", "rarityName": {"en": "Epic"}, "condition": {"ru": ""}},
         {"rarity": "epic", "rarityName": {"ru": "Эпичная"}, "ribbonColor": 7, "condition": {"ru": "3"}},
         {"rarity": "", "rarityName": {"ru": "skipped"}},
         {"rarityName": {"ru": "skipped"}}
       ]},
      {"id": 12, "name": {"ru": "", "de": "Zwölf"}},
      {"id": "", "name": {"ru": "skipped"}},
      {"name": {"ru": "skipped"}},
      {"id": "hunter2", "name": {"ru": "first"}},
      {"id": "hunter2", "name": {"ru": "second"}}
    ]})"));
    auto cache = make();
    Json result = cache->stripes("ru");
    // A relative iconUrl is joined to the backend base, and a tier without one gets null.
    // ribbonColor is copied as given, even the number 7.
    EXPECT_EQ(dump(result),
              R"({"hunter": {"name": "Охотник", "description": "Hunts", "tiers": {)"
              R"("common": {"rarityName": "Обычная", "color": "#aaa", "condition": "1", "icon": ")" +
                  backend.url("/i/h1.png") +
                  R"("}, )"
                  R"("epic": {"rarityName": "Эпичная", "color": 7, "condition": "3", "icon": null}}}, )"
                  R"("12": {"name": "12", "description": "", "tiers": {}}, )"
                  R"("hunter2": {"name": "second", "description": "", "tiers": {}}})");
}

TEST_F(TankopediaTest, CataloguesAreKeptAfterSuccessButAskedAgainAfterFailure) {
    const std::string stripes = "/api/wotb/stripes?lang=en";
    backend.route(stripes, Answer(500, "down"));
    auto cache = make();
    LogCapture log;
    // A failed catalogue call returns an empty object and logs the language in parentheses.
    EXPECT_EQ(dump(cache->stripes("en")), "{}");
    EXPECT_TRUE(log.has("INFO нашивки (en) недоступны (HTTP Error 500)"));

    backend.route(stripes, Answer(200, R"([])"));  // nothing usable: empty, not kept either
    EXPECT_EQ(dump(cache->stripes("en")), "{}");

    // A bare top-level array is accepted as the stripe list, like the object form above.
    backend.route(stripes, Answer(200, R"([{"id": "a", "name": {"en": "A"}}])"));
    EXPECT_EQ(dump(cache->stripes("en")), R"({"a": {"name": "A", "description": "", "tiers": {}}})");
    backend.route(stripes, Answer(500, "down again"));
    // Once a non-empty result is kept, later calls return it. Three requests in total show the
    // fourth call made none.
    EXPECT_EQ(dump(cache->stripes("en")), R"({"a": {"name": "A", "description": "", "tiers": {}}})");
    EXPECT_EQ(backend.count(stripes), 3u);
}

TEST_F(TankopediaTest, AchievementsTrimNamesAndUseTheUpperCasedRegion) {
    const std::string lesta = "/api/wotb/achievements?region=LESTA&lang=ru";
    // achievementId wins over id. Names are cut at the first line break and trimmed, descriptions
    // are trimmed, and an all-space condition becomes null. mainGun falls back to en because its
    // ru block is empty, and markOfMasteryII has no translations, so its id becomes its name. The
    // entry with an empty achievementId and id 0 is dropped, as is the non-object.
    backend.route(lesta, Answer(200, R"json({"achievements": [], "items": [
      {"achievementId": "warrior", "id": "ignored", "iconUrl": "/a/LESTA/warrior.png",
       "translations": {"ru": {"name": "  Воин\n(за 6 уничтоженных)", "description": " Уничтожить \n", "condition": "   "}}},
      {"id": "mainGun", "translations": {"ru": {}, "en": {"name": "Main Gun", "condition": " deal damage "}}},
      {"id": "markOfMasteryII"},
      {"achievementId": "", "id": 0},
      "not an object"
    ]})json"));
    auto cache = make();
    const std::string expected =
        R"({"warrior": {"name": "Воин", "description": "Уничтожить", "condition": null, "icon": ")" +
        backend.url("/a/LESTA/warrior.png") +
        R"("}, "mainGun": {"name": "Main Gun", "description": "", "condition": "deal damage", "icon": null}, )"
        R"("markOfMasteryII": {"name": "markOfMasteryII", "description": "", "condition": null, "icon": null}})";
    // The region is upper-cased for both the query and the cache key, so "lesta" and "LESTA" share
    // one request.
    EXPECT_EQ(dump(cache->achievements("ru", std::string("lesta"))), expected);
    EXPECT_EQ(dump(cache->achievements("ru", std::string("LESTA"))), expected);  // the same cache key
    EXPECT_EQ(backend.count(lesta), 1u);

    LogCapture log;
    EXPECT_EQ(dump(cache->achievements("de", std::string("na"))), "{}");  // not routed: "GET ..." is not JSON
    // The log line names the upper-cased region and the language.
    EXPECT_EQ(log.count_starting("INFO достижения (NA/de) недоступны ("), 1u);
}

TEST_F(TankopediaTest, AchievementsWithoutARegionUseTheCachesRegionOrWG) {
    backend.route("/api/wotb/achievements?region=WG&lang=ru", Answer(200, R"([{"id": "a"}])"));
    tankopedia::Settings settings = settings_for(backend.url(""));
    // With the cache's own region empty, both an omitted and an empty argument fall back to WG.
    // They share one cached entry, as the single request shows.
    settings.region = "";
    Tankopedia cache(settings, workers);
    EXPECT_EQ(cache.achievements("ru").size(), 1u);
    EXPECT_EQ(cache.achievements("ru", std::string("")).size(), 1u);
    EXPECT_EQ(backend.count("/api/wotb/achievements?region=WG&lang=ru"), 1u);
}

TEST_F(TankopediaTest, ExpectedValuesSkipIncompleteTanksAndPickTheRegion) {
    // Tank 1 is complete: numeric text like "1.2" is accepted, and integers come back as doubles.
    // Tank 2 lacks expWinrate, tank 3 has non-numeric damage and the last has no id, so each of
    // them is skipped.
    const std::string body = R"({"tanks": [
      {"tankId": 1, "expDamage": 1000.5, "expFrags": "1.2", "expSpot": 1, "expDef": 0.5, "expWinrate": 51.2},
      {"tankId": 2, "expDamage": 900, "expFrags": 1, "expSpot": 1, "expDef": 0.5},
      {"tankId": 3, "expDamage": "many", "expFrags": 1, "expSpot": 1, "expDef": 0.5, "expWinrate": 50},
      {"expDamage": 1, "expFrags": 1, "expSpot": 1, "expDef": 1, "expWinrate": 1}
    ]})";
    backend.route("/api/wn8/expected/blitz?region=LESTA", Answer(200, body));
    backend.route("/api/wn8/expected/blitz?region=WG", Answer(200, R"({"tanks": [
      {"tankId": 9, "expDamage": 1, "expFrags": 2, "expSpot": 3, "expDef": 4, "expWinrate": 5}]})"));
    auto cache = make();
    // Any casing of lesta selects LESTA; calls after the first are served from the cache.
    for (const std::string region : {"lesta", "LeStA", "LESTA"}) {
        auto values = cache->wn8_expected(region);
        ASSERT_EQ(values.size(), 1u) << region;
        EXPECT_EQ(dump(values.at(1)),
                  R"({"damage": 1000.5, "frags": 1.2, "spot": 1.0, "def": 0.5, "winrate": 51.2})");
    }
    // Every other value, including empty text and "lesta2", selects WG.
    for (const std::string region : {"WG", "na", "", "lesta2"}) {
        auto values = cache->wn8_expected(region);
        ASSERT_EQ(values.size(), 1u) << region;
        EXPECT_EQ(values.count(9), 1u);
    }
    EXPECT_EQ(backend.count("/api/wn8/expected/blitz?region=LESTA"), 1u);
    EXPECT_EQ(backend.count("/api/wn8/expected/blitz?region=WG"), 1u);
}

TEST_F(TankopediaTest, ExpectedValuesFailureIsLogged) {
    // A "tanks" value that is not an array counts as a failure: an empty result and one log line
    // naming the region.
    backend.route("/api/wn8/expected/blitz?region=WG", Answer(200, R"({"tanks": 5})"));
    auto cache = make();
    LogCapture log;
    EXPECT_TRUE(cache->wn8_expected("WG").empty());
    EXPECT_EQ(log.count_starting("INFO ожидаемые WN8 (WG) недоступны ("), 1u);
}
