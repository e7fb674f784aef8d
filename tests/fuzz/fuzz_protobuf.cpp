// Fuzz target: the schema-less protobuf reader and the getters the battle record is built with.
//
// Any std::exception is an accepted way to refuse an input. Everything else is a finding: a
// sanitizer report, a crash, a hang, running out of memory, or one of the checks below, which
// abort because the reader broke a promise its header makes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "korvane_agent/formats/protobuf_min.h"
#include "korvane_agent/formats/replay_parser.h"

namespace pb = korvane_agent::protobuf_min;
namespace rp = korvane_agent::replay_parser;

namespace {

// abort() rather than assert(): the library is built with NDEBUG.
void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Byte-string values are views into the input; one pointing anywhere else would dangle.
bool inside(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.size() <= whole.size() &&
           part.data() - whole.data() <= static_cast<std::ptrdiff_t>(whole.size() - part.size());
}

// Field numbers the record reader asks for at the root and in the player entries.
constexpr uint64_t WELL_KNOWN[] = {1, 2, 8, 26, 107, 184, 201, 301};

void exercise(const pb::Message& msg, std::string_view input, int depth) {
    // The well-known numbers at the root only: below it they rarely mean anything, and every getter
    // call at every level multiplies the cost of a run.
    std::vector<uint64_t> numbers;
    if (depth == 0) {
        numbers.assign(std::begin(WELL_KNOWN), std::end(WELL_KNOWN));
    }
    size_t seen = 0;
    for (const auto& [number, list] : msg.fields) {
        check(!list.empty());
        for (const pb::Occurrence& occ : list) {
            check(occ.wire_type == pb::VARINT || occ.wire_type == pb::I64 || occ.wire_type == pb::LEN ||
                  occ.wire_type == pb::I32);
            if (occ.wire_type != pb::VARINT) {
                check(inside(occ.bytes, input));
            }
        }
        // A few numbers the input really carries, so the getters see more than absent fields.
        if (seen++ < 4 && std::find(numbers.begin(), numbers.end(), number) == numbers.end()) {
            numbers.push_back(number);
        }
    }
    for (uint64_t number : numbers) {
        check(pb::has(msg, number) == !pb::occurrences(msg, number).empty());
        (void)pb::get_uint(msg, number, 7);
        (void)pb::get_int(msg, number, -7);
        if (auto text = pb::get_str(msg, number)) {
            check(core::is_valid_utf8(*text));  // repaired when the bytes are not UTF-8
        }
        (void)pb::get_float(msg, number);
        for (const pb::Occurrence& occ : pb::occurrences(msg, number)) {
            if (occ.wire_type == pb::LEN) {
                (void)rp::_packed_varints(occ.bytes);
            }
        }
        try {
            (void)pb::get_msg(msg, number);
        } catch (const pb::DecodeError&) {
        }
        // Sub-messages are disjoint slices of this one, so each level costs one pass over the
        // input at most; the bounds on depth and breadth keep the getters' share of a run small
        // (the decoder itself is the target, and the record builder's fuzzer covers the rest).
        if (depth < 2) {
            try {
                size_t visited = 0;
                for (const pb::Message& sub : pb::get_msgs(msg, number)) {
                    if (visited++ == 8) {
                        break;
                    }
                    exercise(sub, input, depth + 1);
                }
            } catch (const pb::DecodeError&) {
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    // The streaming reader and decode() must agree on whether the input reads and on what it holds.
    size_t streamed = 0;
    bool streams = true;
    try {
        pb::iter_fields(input, [&](const pb::FieldValue&) { ++streamed; });
    } catch (const pb::DecodeError&) {
        streams = false;
    }

    pb::Message msg;
    try {
        msg = pb::decode(input);
    } catch (const std::exception&) {
        check(!streams);
        return 0;
    }
    check(streams);
    size_t kept = 0;
    for (const auto& [number, list] : msg.fields) {
        kept += list.size();
    }
    check(kept == streamed);

    try {
        exercise(msg, input, 0);
    } catch (const std::exception&) {
    }
    return 0;
}
