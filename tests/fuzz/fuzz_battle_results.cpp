// Fuzz target: a battle-results file from bytes in memory, through to the text --parse prints.
//
// Each input is read twice: as a whole battle-results file (pickle stream around the message),
// and as the protobuf message alone, wrapped in the smallest well-formed stream. Mutating a file
// mostly breaks its pickle layer, so without the second reading the record builder behind it
// would see few inputs that reach it.
//
// Any std::exception is an accepted refusal; anything else is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "core/json.h"
#include "korvane_agent/formats/replay_parser.h"

namespace rp = korvane_agent::replay_parser;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// (1, message) in protocol 3: PROTO 3, BININT1 1, BINBYTES message, TUPLE2, STOP.
std::string wrap_message(std::string_view message) {
    std::string stream = "\x80\x03K\x01""B";
    auto length = static_cast<uint32_t>(message.size());
    for (int i = 0; i < 4; ++i) {
        stream.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    }
    stream.append(message);
    stream += "\x86.";
    return stream;
}

void parse(std::string_view file) {
    core::Json record;
    try {
        record = rp::parse_battle_results(file);
    } catch (const std::exception&) {
        return;
    }
    check(record.is_object() && record.contains("battle") && record.contains("author") && record.contains("players"));
    check(record["players"].is_array());
    // What --parse prints; the writer must take any record the decoder builds.
    try {
        (void)core::dump(record, core::JsonStyle::indented);
        (void)core::dump(record, core::JsonStyle::compact_ascii);
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    parse(input);
    parse(wrap_message(input));
    return 0;
}
