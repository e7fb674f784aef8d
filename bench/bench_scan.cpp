// Timings of the scan pass against a game folder written by the fixture generator, and of the bare
// SQLite insert that bounds how fast a pass can queue battles:
//   KORVANE_BENCH_GAME_SEEN=DIR KORVANE_BENCH_GAME_NEW=DIR KORVANE_BENCH_STATE=DIR korvane_bench
// where both game folders were written by `tools/forge/forge.py game` and the state folder is
// scratch space on the disk the agent would use (bench/run.sh makes all three under build-bench).
// The state folder must not be a tmpfs: commits there skip the disk flush that dominates the
// insert figures.
//
//   scan_seen            one pass over a folder whose every file the store already holds (the
//                        daemon's pass every few seconds when nothing was played): per file it
//                        should cost one stat and one primary-key look-up
//   scan_new/replays     a pass that finds 1,000 new battles as replays alone
//   scan_new/results     the same battles as battle-results files alone (recording off)
//   scan_new/both        replays and their results files, as written with recording on: 2,000
//                        files, 1,000 battles (each results file is decoded, finds its battle
//                        queued already, and is marked)
//   scan_new/replays_archived
//                        scan_new/replays with the replay archive on: each new battle's replay is
//                        also copied into the archive beside the store (fresh for each iteration)
//   archive_copy/game    the copy alone: 1,000 of the game folder's replays (about 12 KB each)
//                        copied into a fresh archive folder, one keep_copy each
//   archive_copy/3mb     the same for 100 copies of the fixtures' benchmark replay (3 MB of packet
//                        stream, the size of a real battle's replay); needs KORVANE_BENCH_FIXTURES
//   sqlite_insert_20k    the ceiling for the above: 1,000 autocommit inserts of 20,000-byte rows
//                        (the payloads of these battles are about that size) into a table made
//                        like `battles`, on a fresh WAL file with the synchronous level the store
//                        runs with (it sets none, so the library's default)
//
// Every scan_new iteration runs on a fresh store file (made and removed outside the timed part)
// with send_raw on and no uploader, and runs one sqlite_insert_20k pass beside it: its counters
// bare_rows_per_s and vs_bare (battles per second over bare rows per second) compare the two
// under the same disk conditions. The game files are in the page cache after the first pass, so
// file reads cost memory copies; the commits still go to the disk. Times are wall-clock seconds
// of the timed call alone (manual timing), because the work that matters here waits on the disk.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvane_agent/services/agent/config.h"
#include "korvane_agent/services/agent/scan.h"
#include "korvane_agent/services/replay_archive.h"
#include "korvane_agent/state/store.h"

namespace fs = std::filesystem;
namespace agent = korvane_agent::agent;
namespace state = korvane_agent::state;

namespace {

using Seconds = std::chrono::duration<double>;

// CPU seconds this process has used: beside the wall time of a pass it separates our own work
// from waiting for the disk (or for a core the machine's other work holds).
double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

fs::path folder_from_env(const char* name, const char* what) {
    const char* dir = std::getenv(name);
    if (dir == nullptr || *dir == '\0') {
        throw std::runtime_error(std::string(name) + " is not set (" + what + ")");
    }
    if (!fs::is_directory(dir)) {
        throw std::runtime_error(std::string(name) + "=" + dir + " is not a folder");
    }
    return dir;
}

fs::path state_dir() {
    static const fs::path dir = folder_from_env("KORVANE_BENCH_STATE", "scratch folder for store files");
    return dir;
}

// The store leaves its WAL and shared-memory files beside the database while open; a fresh
// store must not inherit them.
void remove_store_files(const fs::path& db) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        fs::remove(db.string() + suffix);
    }
}

// Folders given outright, so that the pass does not search the home folder for the game; the
// server is given too, so that naming it does not depend on which accounts this machine has.
agent::Config config_for(const fs::path& game, bool replays, bool results) {
    agent::Config config;
    config.send_raw = true;
    config.server = "EU";
    if (replays) {
        config.replay_dirs.push_back((game / "replays").string());
    }
    if (results) {
        config.results_dirs.push_back((game / "battle_results").string());
    }
    return config;
}

std::size_t count_files(const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        n += entry.is_regular_file() ? 1 : 0;
    }
    return n;
}

// One integer answer of `sql` on the database at `db` (opened read-only beside any writer).
int64_t query_integer(const fs::path& db, const char* sql) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(db.string().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> conn(raw, sqlite3_close);
    if (rc != SQLITE_OK) {
        throw std::runtime_error("open " + db.string() + ": " + sqlite3_errstr(rc));
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn.get(), sql, -1, &stmt, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(conn.get()));
    }
    int64_t value = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return value;
}

// ---- the pass over files already seen ----

struct SeenCase {
    fs::path game;
    fs::path db;
    std::unique_ptr<state::Store> store;
    std::size_t files = 0;
    int64_t queued = 0;
};

// Built once per process: a fresh store filled by one full pass, so that its seen_files hold
// exactly the files as they are on disk now.
SeenCase& seen_case() {
    static SeenCase c = [] {
        SeenCase made;
        made.game = folder_from_env("KORVANE_BENCH_GAME_SEEN", "forge.py game folder for scan_seen");
        made.db = state_dir() / "scan_seen.db";
        remove_store_files(made.db);
        made.store = std::make_unique<state::Store>(made.db);
        made.files = count_files(made.game);
        made.queued = agent::scan_once(config_for(made.game, true, true), *made.store, nullptr);
        return made;
    }();
    return c;
}

void scan_seen(benchmark::State& state) {
    SeenCase& c = seen_case();
    const agent::Config config = config_for(c.game, true, true);
    const int64_t marked = query_integer(c.db, "SELECT COUNT(*) FROM seen_files");
    if (marked != static_cast<int64_t>(c.files)) {
        state.SkipWithError("the store does not hold every file of the folder");
        return;
    }
    double cpu = 0.0;
    for (auto _ : state) {
        double cpu_start = cpu_seconds();
        auto start = std::chrono::steady_clock::now();
        int added = agent::scan_once(config, *c.store, nullptr);
        state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start).count());
        cpu += cpu_seconds() - cpu_start;
        if (added != 0) {
            state.SkipWithError("a pass over seen files queued a battle");
            break;
        }
    }
    state.counters["cpu_ms_per_pass"] = 1e3 * cpu / static_cast<double>(state.iterations());
    state.counters["files"] = static_cast<double>(c.files);
    state.counters["battles_in_store"] = static_cast<double>(c.queued);
}

// ---- the bare insert ----

constexpr int ROWS_PER_PASS = 1000;
constexpr std::size_t ROW_BYTES = 20000;

void check(sqlite3* db, int rc, const char* doing) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        throw std::runtime_error(std::string(doing) + ": " + sqlite3_errmsg(db));
    }
}

int64_t pragma_value(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    check(db, sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), "prepare pragma");
    int64_t value = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return value;
}

struct InsertPass {
    double seconds = 0.0;  // the inserts alone, not opening or closing the file
    int64_t synchronous = -1;
};

// ROWS_PER_PASS autocommit inserts of ROW_BYTES-byte payloads into a fresh file opened as the
// store opens its own: serialized connection, WAL journal, synchronous untouched. The statement
// is prepared once: this is the library's own rate, with nothing of ours around it.
InsertPass insert_pass(const fs::path& path) {
    // JSON text like the payloads, its length fixed; SQLite stores text as given, so what the
    // bytes are does not matter, only how many.
    static const std::string payload = [] {
        std::string text = "{\"pad\":\"";
        text.append(ROW_BYTES - text.size() - 2, 'x');
        return text + "\"}";
    }();

    remove_store_files(path);
    // The file, its journal mode and its schema made by the store itself, then closed: the
    // inserts below run on a connection of their own with nothing of ours around them.
    state::Store(path).close();
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.string().c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
    if (rc != SQLITE_OK) {
        throw std::runtime_error("open " + path.string() + ": " + sqlite3_errstr(rc));
    }
    sqlite3_busy_timeout(db.get(), 5000);

    InsertPass pass;
    pass.synchronous = pragma_value(db.get(), "PRAGMA synchronous");
    sqlite3_stmt* prepared = nullptr;
    check(db.get(),
          sqlite3_prepare_v2(db.get(),
                             "INSERT INTO battles (arena_unique_id, payload, source_file, discovered_at) "
                             "VALUES (?, ?, ?, ?) ON CONFLICT (arena_unique_id) DO NOTHING",
                             -1, &prepared, nullptr),
          "prepare insert");
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> insert(prepared, sqlite3_finalize);

    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < ROWS_PER_PASS; ++i) {
        std::string id = std::to_string(1000000001 + i);
        std::string source = id + "_full.dat";
        sqlite3_bind_text(insert.get(), 1, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert.get(), 2, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert.get(), 3, source.c_str(), static_cast<int>(source.size()), SQLITE_TRANSIENT);
        sqlite3_bind_double(insert.get(), 4, 1.7e9 + i);
        check(db.get(), sqlite3_step(insert.get()), "insert");
        sqlite3_reset(insert.get());
    }
    pass.seconds = Seconds(std::chrono::steady_clock::now() - start).count();

    insert.reset();
    db.reset();
    remove_store_files(path);
    return pass;
}

void sqlite_insert_20k(benchmark::State& state) {
    const fs::path path = state_dir() / "sqlite_insert.db";
    double timed = 0.0;
    int64_t rows = 0;
    int64_t synchronous = -1;
    for (auto _ : state) {
        InsertPass pass = insert_pass(path);
        state.SetIterationTime(pass.seconds);
        timed += pass.seconds;
        rows += ROWS_PER_PASS;
        synchronous = pass.synchronous;
    }
    state.counters["rows_per_s"] = timed > 0 ? static_cast<double>(rows) / timed : 0.0;
    state.counters["row_bytes"] = static_cast<double>(ROW_BYTES);
    state.counters["synchronous"] = static_cast<double>(synchronous);
}

// ---- passes that find new battles ----

enum class NewKind { only_replays, only_results, replays_and_results, replays_archived };
using enum NewKind;

// The disk's flush time here drifts by a factor of six within minutes when other work writes,
// which would make a ratio of two benchmarks run minutes apart meaningless. So every iteration
// also runs one bare insert pass beside the scan (before it on even iterations, after it on odd
// ones), untimed by the library, and the ratio is taken between those neighbours.
void scan_new(benchmark::State& state, NewKind kind) {
    const fs::path game = folder_from_env("KORVANE_BENCH_GAME_NEW", "forge.py game folder for scan_new");
    const fs::path db = state_dir() / "scan_new.db";
    const bool archived = kind == replays_archived;
    agent::Config config = config_for(game, kind != only_results, kind != only_replays && !archived);
    // Without a store file named the pass keeps no copies; with one, they go beside it.
    if (archived) {
        config.state_db = db.string();
    }
    const fs::path archive = state_dir() / korvane_agent::replay_archive::ARCHIVE_FOLDER;
    const fs::path bare = state_dir() / "scan_new_bare.db";
    const std::size_t files = (kind != only_results ? count_files(game / "replays") : 0) +
                              (kind != only_replays && !archived ? count_files(game / "battle_results") : 0);

    double timed = 0.0;
    double cpu = 0.0;
    double bare_timed = 0.0;
    int64_t battles = 0;
    int64_t payload_bytes = -1;
    bool bare_first = true;
    for (auto _ : state) {
        if (bare_first) {
            bare_timed += insert_pass(bare).seconds;
        }
        remove_store_files(db);
        fs::remove_all(archive);
        auto store = std::make_unique<state::Store>(db);

        double cpu_start = cpu_seconds();
        auto start = std::chrono::steady_clock::now();
        int added = agent::scan_once(config, *store, nullptr);
        double elapsed = Seconds(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        cpu += cpu_seconds() - cpu_start;

        timed += elapsed;
        battles += added;
        if (payload_bytes < 0) {
            payload_bytes = query_integer(db, "SELECT CAST(AVG(LENGTH(payload)) AS INTEGER) FROM battles");
        }
        store.reset();
        remove_store_files(db);
        if (archived && count_files(archive) != static_cast<std::size_t>(added)) {
            state.SkipWithError("the archive does not hold one copy per battle");
            break;
        }
        fs::remove_all(archive);
        if (!bare_first) {
            bare_timed += insert_pass(bare).seconds;
        }
        bare_first = !bare_first;
        if (added <= 0) {
            state.SkipWithError("the pass queued no battle");
            break;
        }
    }
    // Plain values, not library-computed rates: each rate is over its own timed calls alone.
    const double iterations = static_cast<double>(state.iterations());
    const double battles_per_s = timed > 0 ? static_cast<double>(battles) / timed : 0.0;
    const double bare_rows_per_s = bare_timed > 0 ? ROWS_PER_PASS * iterations / bare_timed : 0.0;
    state.counters["battles_per_pass"] = static_cast<double>(battles) / iterations;
    state.counters["battles_per_s"] = battles_per_s;
    state.counters["cpu_ms_per_battle"] = battles > 0 ? 1e3 * cpu / static_cast<double>(battles) : 0.0;
    state.counters["bare_rows_per_s"] = bare_rows_per_s;
    state.counters["vs_bare"] = bare_rows_per_s > 0 ? battles_per_s / bare_rows_per_s : 0.0;
    state.counters["files"] = static_cast<double>(files);
    state.counters["payload_bytes"] = static_cast<double>(payload_bytes);
}

// ---- the archive's copy alone ----

enum class CopySource { game_replays, three_mb };

// The replays to copy: the new-battles game folder's, or 100 copies of the fixtures' 3 MB replay
// made once in the scratch folder (outside the timing, and in the page cache after that).
std::vector<fs::path> copy_sources(CopySource source) {
    std::vector<fs::path> files;
    if (source == CopySource::game_replays) {
        const fs::path game = folder_from_env("KORVANE_BENCH_GAME_NEW", "forge.py game folder for archive_copy");
        for (const auto& entry : fs::directory_iterator(game / "replays")) {
            files.push_back(entry.path());
        }
        return files;
    }
    const fs::path fixtures = folder_from_env("KORVANE_BENCH_FIXTURES", "forge.py fixtures folder");
    const fs::path folder = state_dir() / "archive_copy_3mb";
    fs::create_directories(folder);
    for (int i = 0; i < 100; ++i) {
        fs::path file = folder / ("20240501_1200_5_" + std::to_string(2000000001 + i) + ".wotbreplay");
        if (!fs::exists(file)) {
            fs::copy_file(fixtures / "bench.wotbreplay", file);
        }
        files.push_back(file);
    }
    return files;
}

void archive_copy(benchmark::State& state, CopySource source) {
    const std::vector<fs::path> files = copy_sources(source);
    const fs::path archive = state_dir() / "archive_copy";
    double timed = 0.0;
    double cpu = 0.0;
    uint64_t bytes = 0;
    int64_t copies = 0;
    for (auto _ : state) {
        fs::remove_all(archive);
        double cpu_start = cpu_seconds();
        auto start = std::chrono::steady_clock::now();
        for (const fs::path& file : files) {
            copies += korvane_agent::replay_archive::keep_copy(file, archive) ? 1 : 0;
        }
        double elapsed = Seconds(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        cpu += cpu_seconds() - cpu_start;
        timed += elapsed;
        for (const fs::path& file : files) {
            bytes += fs::file_size(file);
        }
    }
    fs::remove_all(archive);
    state.counters["ms_per_copy"] = copies > 0 ? 1e3 * timed / static_cast<double>(copies) : 0.0;
    state.counters["cpu_ms_per_copy"] = copies > 0 ? 1e3 * cpu / static_cast<double>(copies) : 0.0;
    state.counters["bytes_per_copy"] = copies > 0 ? static_cast<double>(bytes) / static_cast<double>(copies) : 0.0;
    state.counters["copies"] = static_cast<double>(files.size());
}

// A missing folder or a store failure ends that benchmark with its message, not the whole run.
template <typename Run, typename... Args>
void guarded(benchmark::State& state, Run run, Args... args) {
    try {
        run(state, args...);
    } catch (const std::exception& failure) {
        state.SkipWithError(failure.what());
    }
}

void BM_scan_seen(benchmark::State& state) { guarded(state, scan_seen); }
void BM_scan_new(benchmark::State& state, NewKind kind) { guarded(state, scan_new, kind); }
void BM_sqlite_insert_20k(benchmark::State& state) { guarded(state, sqlite_insert_20k); }
void BM_archive_copy(benchmark::State& state, CopySource source) { guarded(state, archive_copy, source); }

}  // namespace

BENCHMARK(BM_scan_seen)->UseManualTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_scan_new, replays, only_replays)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_scan_new, results, only_results)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_scan_new, both, replays_and_results)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_scan_new, replays_archived, replays_archived)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_archive_copy, game, CopySource::game_replays)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_archive_copy, 3mb, CopySource::three_mb)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sqlite_insert_20k)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
