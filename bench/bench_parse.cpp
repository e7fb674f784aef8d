// In-process timings of the replay decoders, layer by layer, on the fixture generator's files:
//   KORVANE_BENCH_FIXTURES=DIR korvane_bench [--benchmark_* options]
// where DIR was written by `tools/forge/forge.py fixtures --out DIR` (bench/run.sh does both).
//
//   parse_replay         bench.wotbreplay: the whole record of a replay whose packet stream is
//                        about 3 MB; that member must be left alone, so this should cost little
//                        more than the next two together
//   read_replay_parts    the ZIP work alone: open, locate, inflate meta.json and the results
//   parse_results_dat    12345678901234567_full.dat, read from disk and decoded
//   parse_battle_results the same bytes already in memory: pickle + protobuf + record
//   protobuf_decode      the battle-results message alone (the record builder's raw input)
//   decode_replay, decode_results_dat, decode_battle_results
//                        the same three records left in their structs: what parse_* cost
//                        without building the JSON tree most callers read
//   record_text          the full record's structs written as the text --parse prints
//   parse_text           decode_replay and record_text together: --parse's work in process
//
// Files are read once before timing; the operating system's page cache keeps the on-disk
// benchmarks from measuring the disk.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "core/json.h"
#include "korvane_agent/formats/battle_record.h"
#include "korvane_agent/formats/protobuf_min.h"
#include "korvane_agent/formats/replay_parser.h"

namespace fs = std::filesystem;
namespace rp = korvane_agent::replay_parser;
namespace pb = korvane_agent::protobuf_min;

namespace {

fs::path fixtures() {
    const char* dir = std::getenv("KORVANE_BENCH_FIXTURES");
    if (dir == nullptr || *dir == '\0') {
        throw std::runtime_error("KORVANE_BENCH_FIXTURES is not set (a folder written by forge.py fixtures)");
    }
    return dir;
}

fs::path fixture(const char* name) {
    fs::path path = fixtures() / name;
    if (!fs::is_regular_file(path)) {
        throw std::runtime_error("missing fixture " + path.string());
    }
    return path;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const fs::path& bench_replay() {
    static const fs::path path = fixture("bench.wotbreplay");
    return path;
}

const fs::path& results_file() {
    static const fs::path path = fixture("12345678901234567_full.dat");
    return path;
}

void BM_parse_replay(benchmark::State& state) {
    const fs::path& path = bench_replay();
    for (auto _ : state) {
        benchmark::DoNotOptimize(rp::parse_replay(path));
    }
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(path));
}

void BM_read_replay_parts(benchmark::State& state) {
    const fs::path& path = bench_replay();
    for (auto _ : state) {
        benchmark::DoNotOptimize(rp::read_replay_parts(path));
    }
}

void BM_parse_results_dat(benchmark::State& state) {
    const fs::path& path = results_file();
    for (auto _ : state) {
        benchmark::DoNotOptimize(rp::parse_results_dat(path));
    }
}

void BM_parse_battle_results(benchmark::State& state) {
    const std::string bytes = slurp(results_file());
    for (auto _ : state) {
        benchmark::DoNotOptimize(rp::parse_battle_results(bytes));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

void BM_decode_replay(benchmark::State& state) {
    const fs::path& path = bench_replay();
    for (auto _ : state) {
        benchmark::DoNotOptimize(rp::decode_replay(path));
    }
}

void BM_decode_results_dat(benchmark::State& state) {
    const fs::path& path = results_file();
    for (auto _ : state) {
        benchmark::DoNotOptimize(rp::decode_results_dat(path));
    }
}

void BM_decode_battle_results(benchmark::State& state) {
    const std::string bytes = slurp(results_file());
    for (auto _ : state) {
        benchmark::DoNotOptimize(rp::decode_battle_results(bytes));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

void BM_record_text(benchmark::State& state) {
    const rp::BattleRecord record = rp::decode_replay(bench_replay());
    size_t size = 0;
    for (auto _ : state) {
        std::string text = rp::record_text(record, core::JsonStyle::indented);
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["text_bytes"] = static_cast<double>(size);
}

void BM_parse_text(benchmark::State& state) {
    const fs::path& path = bench_replay();
    for (auto _ : state) {
        benchmark::DoNotOptimize(rp::record_text(rp::decode_replay(path), core::JsonStyle::indented));
    }
}

void BM_protobuf_decode(benchmark::State& state) {
    // The message as the record builder gets it: unpickled from the results file.
    const std::string message = rp::_unpickle_dat(slurp(results_file())).message;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pb::decode(message));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(message.size()));
}

}  // namespace

BENCHMARK(BM_parse_replay)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_read_replay_parts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_parse_results_dat)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_parse_battle_results)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_protobuf_decode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_decode_replay)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_decode_results_dat)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_decode_battle_results)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_record_text)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_parse_text)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    try {
        // Fail before timing anything when the fixtures are missing.
        (void)bench_replay();
        (void)results_file();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "korvane_bench: %s\n", failure.what());
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
