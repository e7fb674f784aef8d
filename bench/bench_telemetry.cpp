// In-process timings of the battle timeline and the clutch count, on a simulated battle whose
// packet stream is about 5 MB (telemetry_5mb.wotbreplay, written by bench/run.sh with
// `forge.py battle-sim --duration 500 --author-rate 30`):
//
//   read_data_stream     the packet stream's member alone: open the archive, inflate, check
//   build_timeline       the timeline's structs from the file (read_data_stream included), with
//                        the battle record's roster and the author's nickname, as the clutch
//                        count and the replay page build it
//   build_timeline_json  the same and its JSON text, as a page embeds it (ASCII, one line); the
//                        aim is within 1.5x of read_data_stream
//   timeline_walk        the structs from the member already in memory (the part that is not
//                        inflating)
//   timeline_text        the JSON text alone from structs already built, in the page's style
//                        and in the indented one `--telemetry` prints
//   clutch_1vn           the clutch count on this battle, a clutch: the record passes the cheap
//                        check and the stream is walked for the players; the aim is under 2x of
//                        read_data_stream
//   clutch_not_a_clutch  clutch_1vn on the same replay with a record that fails the cheap check
//                        (a victory with a teammate alive): what an ordinary battle costs the scan

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "korvane_agent/formats/replay_2d/clutch.h"
#include "korvane_agent/formats/replay_2d/packets.h"
#include "korvane_agent/formats/replay_2d/timeline.h"
#include "korvane_agent/formats/replay_parser.h"

namespace fs = std::filesystem;
namespace r2 = korvane_agent::replay_2d;
using core::Json;

namespace {

const fs::path& telemetry_replay() {
    static const fs::path path = [] {
        const char* dir = std::getenv("KORVANE_BENCH_FIXTURES");
        if (dir == nullptr || *dir == '\0') {
            throw std::runtime_error("KORVANE_BENCH_FIXTURES is not set (a folder written by forge.py fixtures)");
        }
        fs::path file = fs::path(dir) / "telemetry_5mb.wotbreplay";
        if (!fs::is_regular_file(file)) {
            throw std::runtime_error("missing " + file.string() + " (bench/run.sh writes it with forge.py battle-sim)");
        }
        return file;
    }();
    return path;
}

const Json& record() {
    static const Json value = korvane_agent::replay_parser::parse_replay(telemetry_replay());
    return value;
}

void BM_read_data_stream(benchmark::State& state) {
    size_t size = 0;
    for (auto _ : state) {
        auto member = r2::read_data_stream(telemetry_replay());
        size = member ? member->size() : 0;
        benchmark::DoNotOptimize(member);
    }
    state.counters["member_bytes"] = static_cast<double>(size);
}

void BM_build_timeline(benchmark::State& state) {
    Json roster = r2::roster_of(record());
    std::string author = record()["author"]["nickname"].get<std::string>();
    size_t points = 0;
    for (auto _ : state) {
        r2::Timeline timeline = r2::build_timeline(telemetry_replay(), roster, 10.0, author);
        points = 0;
        for (const r2::TankTrack& track : timeline.tracks) {
            points += track.points.size();
        }
        benchmark::DoNotOptimize(timeline);
    }
    state.counters["track_points"] = static_cast<double>(points);
}

void BM_build_timeline_json(benchmark::State& state) {
    Json roster = r2::roster_of(record());
    std::string author = record()["author"]["nickname"].get<std::string>();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = r2::timeline_json(r2::build_timeline(telemetry_replay(), roster, 10.0, author),
                                             core::JsonStyle::compact_ascii);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["text_bytes"] = static_cast<double>(bytes);
}

void BM_timeline_walk(benchmark::State& state) {
    std::string member = r2::read_data_stream(telemetry_replay()).value();
    Json roster = r2::roster_of(record());
    std::string author = record()["author"]["nickname"].get<std::string>();
    for (auto _ : state) {
        benchmark::DoNotOptimize(r2::build_timeline_member(member, roster, 10.0, author));
    }
}

void BM_timeline_text(benchmark::State& state, core::JsonStyle style) {
    Json roster = r2::roster_of(record());
    std::string author = record()["author"]["nickname"].get<std::string>();
    const r2::Timeline timeline = r2::build_timeline(telemetry_replay(), roster, 10.0, author);
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = r2::timeline_json(timeline, style);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["text_bytes"] = static_cast<double>(bytes);
}

void BM_clutch_1vn(benchmark::State& state) {
    if (!r2::_could_be_clutch(record()) || !r2::clutch_1vn(telemetry_replay(), record())) {
        state.SkipWithError("the benchmark replay should be a clutch");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(r2::clutch_1vn(telemetry_replay(), record()));
    }
}

void BM_clutch_not_a_clutch(benchmark::State& state) {
    // The battle is a clutch; with one teammate alive it is an ordinary victory, the commonest
    // case, and the check has to look at every player to rule it out.
    Json victory = record();
    for (Json& player : victory["players"]) {
        if (player["team"] == victory["battle"]["winner_team"] &&
            player["account_id"] != victory["author"]["account_id"]) {
            player["survived"] = true;
            break;
        }
    }
    if (!r2::clutch_1vn(telemetry_replay(), record()) || r2::clutch_1vn(telemetry_replay(), victory)) {
        state.SkipWithError("the benchmark replay should be a clutch that the changed record is not");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(r2::clutch_1vn(telemetry_replay(), victory));
    }
}

}  // namespace

BENCHMARK(BM_read_data_stream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_build_timeline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_build_timeline_json)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_timeline_walk)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_timeline_text, page, core::JsonStyle::compact_ascii)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_timeline_text, indented, core::JsonStyle::indented)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_clutch_1vn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_clutch_not_a_clutch)->Unit(benchmark::kMicrosecond);
