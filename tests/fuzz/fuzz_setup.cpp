// Fuzz target: the setup block of a replay, the pickle inside its first type-0 packet.
//
// _parse_setup searches the first 64 bytes for a pickle that reads to a map, reading every class
// as a plain map. It must never throw, and what it gives must be a JSON object that the writer
// can put out (valid UTF-8, bounded nesting). A crash, sanitizer report, hang, running out of
// memory, exception or failed check is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "korvane_agent/formats/replay_2d/packets.h"

namespace r2 = korvane_agent::replay_2d;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    core::Json setup = r2::_parse_setup(input);
    check(setup.is_object());
    // An empty result is also what a payload without any 0x80 in its first 64 bytes gives.
    bool has_start = false;
    for (size_t i = 0; i < size && i < 64; ++i) {
        has_start = has_start || data[i] == 0x80;
    }
    check(has_start || setup.empty());
    (void)core::dump(setup, core::JsonStyle::spaced);
    return 0;
}
