// Timings of the history views over a store of many battles:
//   KORVANE_BENCH_HISTORY_STORE=FILE korvane_bench --benchmark_filter=history
// where FILE was written by `tools/forge/forge.py store --out FILE --battles 10000` (bench/run.sh
// makes it under build-bench and keeps it between runs). Such a file has no digests, as a store
// of an earlier build. The benchmarks only read it and, beside it, keep FILE.digests, a copy whose
// digests are all built, and FILE.nodigest, a copy without.
//
//   history_payload_column     the baseline: a fresh read-only connection, mapped as the views'
//                              readers map, stepping `SELECT payload FROM battles` once and
//                              touching every payload
//   history_recent_all/first   Store::recent() without a limit (the journal of "/api/state" and
//                              "/api/battles") as the first call on a freshly opened store
//   history_recent_all/warm    the same on a store that has answered before
//   history_recent_body        the body of "/api/battles" as the route writes it
//                              (Store::journal_text spliced into the object)
//   history_insights/first     Store::insights() for every owner, first call on a fresh store
//   history_insights/warm      the same, again
//   history_recent_80          the session summary's recent(80)
//   history_*/no_digest        the same views over FILE.nodigest (a copy of FILE as an earlier
//                              build left it): every battle read from its payload, as while the
//                              digests are being built
//   history_digest_build       an earlier build's store (a copy of FILE with the digest table, its
//                              triggers and the journal index dropped) opened and its 10,000
//                              digests built in blocks of 256, as the daemon does at start
//   history_reader/fast|reference   the journal of the newest 1,000 payloads, already read,
//                              with each of the two payload readers: the speed-up of the fast
//                              reader on the same rows, whatever the machine's load
//
// "first" opens the store outside the timed part; the database file itself sits in the page
// cache after the first iteration, as it would on a machine where the agent runs all day.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"
#include "korvane_agent/state/history.h"
#include "korvane_agent/state/store.h"

namespace fs = std::filesystem;
namespace state = korvane_agent::state;

namespace {

std::optional<fs::path> history_store(benchmark::State& st) {
    const char* file = std::getenv("KORVANE_BENCH_HISTORY_STORE");
    if (file == nullptr || *file == '\0' || !fs::exists(file)) {
        st.SkipWithError("KORVANE_BENCH_HISTORY_STORE does not name a store (forge.py store --out FILE)");
        return std::nullopt;
    }
    return fs::path(file);
}

void exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db));
    }
}

// FILE as an earlier build left it: no digest table, no triggers, no journal index.
void make_old_store(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    sqlite3* db = nullptr;
    sqlite3_open(to.string().c_str(), &db);
    exec(db, "DROP TRIGGER IF EXISTS battle_digest_inserted; DROP TRIGGER IF EXISTS battle_digest_changed; "
             "DROP TRIGGER IF EXISTS battle_digest_deleted; DROP TABLE IF EXISTS battle_digest; "
             "DROP INDEX IF EXISTS idx_journal");
    sqlite3_close(db);
}

// FILE.digests: a copy of FILE with every digest built, made once.
std::optional<fs::path> digested_store(benchmark::State& st) {
    auto file = history_store(st);
    if (!file) {
        return std::nullopt;
    }
    fs::path copy = file->string() + ".digests";
    if (!fs::exists(copy)) {
        fs::path tmp = copy.string() + ".tmp";
        make_old_store(*file, tmp);
        {
            state::Store store(tmp);
            store.build_digests(256, [] { return false; });
        }
        fs::rename(tmp, copy);
    }
    return copy;
}

// FILE.nodigest: a copy of FILE as an earlier build left it, made once; opened by this build, it
// gains the digest table but no digest.
std::optional<fs::path> undigested_store(benchmark::State& st) {
    auto file = history_store(st);
    if (!file) {
        return std::nullopt;
    }
    fs::path copy = file->string() + ".nodigest";
    if (!fs::exists(copy)) {
        fs::path tmp = copy.string() + ".tmp";
        make_old_store(*file, tmp);
        fs::rename(tmp, copy);
    }
    return copy;
}

using StoreOf = std::optional<fs::path> (*)(benchmark::State&);

template <typename Call>
void first_call(benchmark::State& st, Call&& call, StoreOf store_of = digested_store) {
    auto file = store_of(st);
    if (!file) {
        return;
    }
    std::size_t answered = 0;
    for (auto _ : st) {
        st.PauseTiming();
        auto store = std::make_unique<state::Store>(*file);
        st.ResumeTiming();
        answered = call(*store);
        st.PauseTiming();
        store.reset();
        st.ResumeTiming();
    }
    st.counters["answered"] = static_cast<double>(answered);
}

template <typename Call>
void warm_call(benchmark::State& st, Call&& call, StoreOf store_of = digested_store) {
    auto file = store_of(st);
    if (!file) {
        return;
    }
    state::Store store(*file);
    call(store);
    std::size_t answered = 0;
    for (auto _ : st) {
        answered = call(store);
    }
    st.counters["answered"] = static_cast<double>(answered);
}

std::size_t recent_all(state::Store& store) { return store.recent(std::nullopt).size(); }
std::size_t recent_80(state::Store& store) { return store.recent(80).size(); }
std::size_t insights(state::Store& store) {
    return static_cast<std::size_t>(store.insights()["scanned"].get<int64_t>());
}
std::size_t recent_body(state::Store& store) {
    std::string body = "{\"battles\": ";
    body += store.journal_text();
    body += "}";
    return body.size();
}

void BM_history_payload_column(benchmark::State& st) {
    auto file = history_store(st);
    if (!file) {
        return;
    }
    std::size_t bytes = 0;
    for (auto _ : st) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(file->string().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        exec(db, "PRAGMA mmap_size=4294967296");
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "SELECT payload FROM battles", -1, &stmt, nullptr);
        bytes = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(stmt, 0);
            const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0));
            bytes += n + (n > 0 ? text[n - 1] : 0);
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        benchmark::DoNotOptimize(bytes);
    }
    st.counters["bytes"] = static_cast<double>(bytes);
}

void BM_history_digest_build(benchmark::State& st) {
    auto file = history_store(st);
    if (!file) {
        return;
    }
    fs::path old = file->string() + ".old";
    std::size_t built = 0;
    for (auto _ : st) {
        st.PauseTiming();
        make_old_store(*file, old);
        st.ResumeTiming();
        state::Store store(old);
        built = store.build_digests(256, [] { return false; });
    }
    fs::remove(old);
    fs::remove(old.string() + "-wal");
    fs::remove(old.string() + "-shm");
    st.counters["built"] = static_cast<double>(built);
}

void BM_history_recent_all_first(benchmark::State& st) { first_call(st, recent_all); }
void BM_history_recent_all_warm(benchmark::State& st) { warm_call(st, recent_all); }
void BM_history_recent_body(benchmark::State& st) { warm_call(st, recent_body); }
void BM_history_insights_first(benchmark::State& st) { first_call(st, insights); }
void BM_history_insights_warm(benchmark::State& st) { warm_call(st, insights); }
void BM_history_recent_80(benchmark::State& st) { warm_call(st, recent_80); }
void BM_history_recent_all_no_digest(benchmark::State& st) { warm_call(st, recent_all, undigested_store); }
void BM_history_insights_no_digest(benchmark::State& st) { warm_call(st, insights, undigested_store); }

// The newest 1,000 stored rows, read once.
const std::vector<state::history::JournalSource>& sample_rows(const fs::path& file) {
    static std::vector<state::history::JournalSource> rows;
    if (rows.empty()) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "SELECT arena_unique_id, status, payload FROM battles ORDER BY rowid DESC LIMIT 1000",
                           -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            auto col = [&](int i) {
                return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
            };
            rows.push_back({col(0), col(1), state::history::padded_copy(col(2))});
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
    return rows;
}

void BM_history_reader(benchmark::State& st, state::history::Reader reader) {
    auto file = history_store(st);
    if (!file) {
        return;
    }
    const auto& rows = sample_rows(*file);
    std::size_t answered = 0;
    for (auto _ : st) {
        answered = state::history::journal(rows, reader).size();
    }
    st.counters["answered"] = static_cast<double>(answered);
}

BENCHMARK_CAPTURE(BM_history_reader, fast, state::history::Reader::fast)
    ->Name("history_reader/fast")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_history_reader, reference, state::history::Reader::reference)
    ->Name("history_reader/reference")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_history_payload_column)->Name("history_payload_column")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_history_recent_all_first)->Name("history_recent_all/first")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_history_recent_all_warm)->Name("history_recent_all/warm")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_history_recent_body)->Name("history_recent_body")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_history_insights_first)->Name("history_insights/first")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_history_insights_warm)->Name("history_insights/warm")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_history_recent_80)->Name("history_recent_80")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_history_recent_all_no_digest)->Name("history_recent_all/no_digest")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_history_insights_no_digest)->Name("history_insights/no_digest")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_history_digest_build)->Name("history_digest_build")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(1);

}  // namespace
