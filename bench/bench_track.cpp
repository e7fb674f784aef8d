// The author's track on a long simulated battle:
//   KORVANE_BENCH_FIXTURES=DIR korvane_bench --benchmark_filter=track
// where DIR holds "track.wotbreplay", a replay whose "data.wotreplay" carries a packet stream of
// about 5 MB (bench/run.sh writes it with `forge.py battle-sim --duration 425 --author-rate 60`).
//
//   track_read_data_stream  taking the member out of the archive: open, inflate, check
//   author_track            the same plus the pickle skip, the frame walk, the owner's samples,
//                           the path rules and the JSON; the aim is within 1.5 times the row above
//   track_from_body         the part after inflating alone, on the member already in memory

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "korvane_agent/formats/replay_2d/packets.h"
#include "korvane_agent/formats/replay_telemetry/author_track.h"

namespace fs = std::filesystem;
namespace r2 = korvane_agent::replay_2d;
namespace rt = korvane_agent::replay_telemetry;

namespace {

const fs::path& track_replay() {
    static const fs::path path = [] {
        const char* dir = std::getenv("KORVANE_BENCH_FIXTURES");
        if (dir == nullptr || *dir == '\0') {
            throw std::runtime_error("KORVANE_BENCH_FIXTURES is not set (a folder written by forge.py fixtures)");
        }
        fs::path p = fs::path(dir) / "track.wotbreplay";
        if (!fs::is_regular_file(p)) {
            throw std::runtime_error("missing fixture " + p.string() + " (bench/run.sh writes it)");
        }
        return p;
    }();
    return path;
}

std::string member() {
    std::optional<std::string> data = r2::read_data_stream(track_replay());
    if (!data) {
        throw std::runtime_error("no packet stream in " + track_replay().string());
    }
    return *data;
}

void BM_track_read_data_stream(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        auto data = r2::read_data_stream(track_replay());
        bytes = data ? data->size() : 0;
        benchmark::DoNotOptimize(data);
    }
    state.counters["member_bytes"] = static_cast<double>(bytes);
    state.counters["stream_bytes"] = static_cast<double>(r2::packet_stream(member()).size());
}

void BM_author_track(benchmark::State& state) {
    size_t points = 0;
    for (auto _ : state) {
        auto track = rt::author_track(track_replay());
        if (!track) {
            state.SkipWithError("no track in the benchmark replay");
            return;
        }
        points = (*track)["points"].size();
        benchmark::DoNotOptimize(track);
    }
    state.counters["points"] = static_cast<double>(points);
}

void BM_track_from_body(benchmark::State& state) {
    std::string data = member();
    // The body starts where the 2D reader's packet stream does: after the header text.
    std::string_view body = r2::packet_stream(data);
    for (auto _ : state) {
        benchmark::DoNotOptimize(rt::_track_from_body(body));
    }
}

}  // namespace

BENCHMARK(BM_track_read_data_stream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_author_track)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_track_from_body)->Unit(benchmark::kMillisecond);
