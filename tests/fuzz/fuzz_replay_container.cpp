// Fuzz target: a whole replay file, ZIP container included.
//
// libzip opens archives by path, so each input is written to one file per process under /tmp,
// reused for every run (creating a file per input would spend the run in the file system) and
// removed at exit. The file name carries the process id: parallel jobs do not share it.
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
#include "korvane_agent/replay_parser.h"

namespace rp = korvane_agent::replay_parser;

namespace {

const std::filesystem::path& scratch() {
    static const std::filesystem::path path = [] {
        std::filesystem::path p = "/tmp/korvane_fuzz_replay_" + std::to_string(::getpid()) + ".wotbreplay";
        std::atexit([] { std::remove(scratch().c_str()); });
        return p;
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
