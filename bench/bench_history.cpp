// Timings of the history views over a store of many battles:
//   KORVANE_BENCH_HISTORY_STORE=FILE korvane_bench --benchmark_filter=history
// where FILE was written by `tools/forge/forge.py store --out FILE --battles 10000` (bench/run.sh
// makes it under build-bench and keeps it between runs). The file is only read.
//
//   history_recent_all/first   Store::recent() without a limit (the journal of "/api/state" and
//                              "/api/battles") as the first call on a freshly opened store
//   history_recent_all/warm    the same on a store that has answered before
//   history_recent_body        recent() and the JSON text the interface sends for it
//   history_insights/first     Store::insights() for every owner, first call on a fresh store
//   history_insights/warm      the same, again
//   history_recent_80          the session summary's recent(80)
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

template <typename Call>
void first_call(benchmark::State& st, Call&& call) {
    auto file = history_store(st);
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
void warm_call(benchmark::State& st, Call&& call) {
    auto file = history_store(st);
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
    core::Json body = core::Json::object();
    body["battles"] = store.recent(std::nullopt);
    return core::dump(body, core::JsonStyle::spaced).size();
}

void BM_history_recent_all_first(benchmark::State& st) { first_call(st, recent_all); }
void BM_history_recent_all_warm(benchmark::State& st) { warm_call(st, recent_all); }
void BM_history_recent_body(benchmark::State& st) { warm_call(st, recent_body); }
void BM_history_insights_first(benchmark::State& st) { first_call(st, insights); }
void BM_history_insights_warm(benchmark::State& st) { warm_call(st, insights); }
void BM_history_recent_80(benchmark::State& st) { warm_call(st, recent_80); }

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
BENCHMARK(BM_history_recent_all_first)->Name("history_recent_all/first")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_history_recent_all_warm)->Name("history_recent_all/warm")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_history_recent_body)->Name("history_recent_body")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_history_insights_first)->Name("history_insights/first")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_history_insights_warm)->Name("history_insights/warm")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_history_recent_80)->Name("history_recent_80")->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
