// Fuzz target: a whole replay file, ZIP container included.
//
// libzip opens archives by path, so each input is written to one file per process, reused for
// every run (creating a file per input would spend the run in the file system). The file name
// carries the process id, so parallel jobs do not share it. It lives in /tmp, or in the folder
// KORVANE_FUZZ_SCRATCH_DIR names: libFuzzer ends its process with _Exit(), which runs no exit
// hooks, so the file outlives the process, and run_smoke.sh gives each run a private folder it
// removes afterwards.
//
// Any std::exception is an accepted refusal; anything else is a finding.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "core/json.h"
#include "korvane_agent/formats/replay_parser.h"

namespace rp = korvane_agent::replay_parser;

namespace {

const std::filesystem::path& scratch() {
    static const std::filesystem::path path = [] {
        const char* dir = std::getenv("KORVANE_FUZZ_SCRATCH_DIR");
        std::filesystem::path folder = dir != nullptr && *dir != '\0' ? dir : "/tmp";
        return folder / ("korvane_fuzz_replay_" + std::to_string(::getpid()) + ".wotbreplay");
    }();
    return path;
}

void write_input(const uint8_t* data, size_t size) {
    std::FILE* file = std::fopen(scratch().c_str(), "wb");
    if (file == nullptr) {
        std::perror("korvane fuzz: cannot open the scratch file");
        std::abort();  // not a finding in the decoder, but the run would be meaningless
    }
    if ((size != 0 && std::fwrite(data, 1, size, file) != size) || std::fclose(file) != 0) {
        std::perror("korvane fuzz: cannot write the scratch file");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    write_input(data, size);
    core::Json record;
    try {
        record = rp::parse_replay(scratch());
    } catch (const std::exception&) {
        return 0;
    }
    try {
        (void)core::dump(record, core::JsonStyle::indented);
    } catch (const std::exception&) {
    }
    return 0;
}
