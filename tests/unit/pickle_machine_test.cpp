// The pickle machine on hand-made streams: the opcode semantics the fixture generator's encoders
// do not exercise on their own (memo, marks, dicts, failures), and the bounds of every length.

#include <gtest/gtest.h>

#include "korvane_agent/formats/pickle_machine.h"

namespace pk = korvane_agent::pickle;

namespace {

// Refuses every class, like a reader of plain data.
class NoClasses final : public pk::ClassPolicy {
public:
    // Both overrides end in pk::fail with the kind the failure table checks: forbidden for any
    // module and name, type for any call.
    pk::Value* find_class(pk::Machine&, const std::string& module, const std::string& name) override {
        pk::fail(pk::FailureKind::forbidden, "refused " + module + "." + name);
    }
    pk::Value* call(pk::Machine&, pk::Value*, pk::Value*) override {
        pk::fail(pk::FailureKind::type, "not callable");
    }
};

// Renders a value as short text, with ", " after every item. A big_integer shows only as the word
// bigint, so tests see its kind but not its digits. A container that directly holds itself prints
// <self> instead of recursing. The default branch uses braces for any kind other than tuple and
// list.
std::string describe(const pk::Value& v) {
    switch (v.kind) {
        case pk::Kind::none: return "None";
        // A boolean keeps its truth in the integer field.
        case pk::Kind::boolean: return v.integer ? "True" : "False";
        case pk::Kind::integer: return pk::decimal_text(v.integer);
        case pk::Kind::big_integer: return "bigint";
        case pk::Kind::floating: return std::to_string(v.floating);
        case pk::Kind::bytes: return "b'" + v.data + "'";
        case pk::Kind::text: return "'" + v.data + "'";
        case pk::Kind::dict: {
            std::string out = "{";
            for (auto& [k, val] : v.entries) {
                out += describe(*k) + ": " + describe(*val) + ", ";
            }
            return out + "}";
        }
        default: {
            std::string out = v.kind == pk::Kind::tuple ? "(" : v.kind == pk::Kind::list ? "[" : "{";
            for (const pk::Value* item : v.items) {
                out += item == &v ? "<self>, " : describe(*item) + ", ";
            }
            return out + (v.kind == pk::Kind::tuple ? ")" : v.kind == pk::Kind::list ? "]" : "}");
        }
    }
}

// Each call builds a fresh policy and machine, so no state carries from one stream to the next.
// The String8 mode decides what 8-bit strings become.
std::string load(std::string_view stream, pk::String8 mode = pk::String8::bytes) {
    NoClasses policy;
    pk::Machine machine(policy, mode);
    return describe(*machine.load(stream));
}

// Returns the kind of the PickleError thrown. A stream that loads records a test failure and
// returns malformed only so the caller has something to compare.
pk::FailureKind failure_of(std::string_view stream, pk::String8 mode = pk::String8::bytes) {
    try {
        load(stream, mode);
    } catch (const pk::PickleError& failure) {
        return failure.kind();
    }
    ADD_FAILURE() << "no failure for a stream of " << stream.size() << " bytes";
    return pk::FailureKind::malformed;
}

using namespace std::string_literals;

// Expected texts are in describe's format. The last two rows fix the boundary of big integers: one
// below 2^127 still prints all its digits.
TEST(PickleMachine, BuildsPlainValues) {
    struct Case {
        std::string stream, expected;
    } cases[] = {
        {"I42\n.", "42"},
        {"I01\n.", "True"},
        {"L-12345678901234567890L\n.", "-12345678901234567890"},
        {"\x80\x02\x8a\x09\xff\xff\xff\xff\xff\xff\xff\xff\x00."s, "18446744073709551615"},
        {"\x80\x02\x8a\x08\x00\x00\x00\x00\x00\x00\x00\x80."s, "-9223372036854775808"},
        {"\x80\x02\x8a\x00."s, "0"},
        {"J\xfe\xff\xff\xff."s, "-2"},
        {"M\x01\x02."s, "513"},
        {"S'a\\'b\\x41\\n'\n."s, "b'a'bA\n'"},
        {"U\x02hi."s, "b'hi'"},
        {"Vcaf\xe9 \\u041a\n."s, "'caf\xc3\xa9 \xd0\x9a'"},
        {"X\x02\x00\x00\x00\xd0\x9a."s, "'\xd0\x9a'"},
        {"(I1\nI2\nt.", "(1, 2, )"},
        {"]q\x00(K\x01K\x02" "e."s, "[1, 2, ]"},
        {"(dS'k'\nI1\nsS'k'\nI2\ns.", "{b'k': 2, }"},          // a repeated key replaces
        {"}(K\x01K\x02K\x01K\x03u."s, "{1: 3, }"},
        {"K\x07p0\n0g0\n."s, "7"},                              // PUT, POP, GET
        {"\x80\x04\x95\x05\x00\x00\x00\x00\x00\x00\x00K\x05\x94h\x00\x86."s, "(5, 5, )"},  // FRAME, MEMOIZE
        {"(K\x01(K\x02" "1K\x03t."s, "(1, 3, )"},                  // POP_MARK
        {"(0K\x01."s, "1"},                                      // POP right after MARK drops the mark
        {"N\x88\x89\x87."s, "(None, True, False, )"},
        {"]\x94h\x00" "a."s, "[<self>, ]"},                         // a list holding itself
        {"K\x01.garbage"s, "1"},                                 // bytes after STOP are not read
        {"I170141183460469231731687303715884105728\n."s, "bigint"},  // 2^127: kept as a kind only
        {"I170141183460469231731687303715884105727\n."s, "170141183460469231731687303715884105727"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(load(c.stream), c.expected) << "stream: " << c.stream;
    }
}

// The same stream gives bytes, Latin-1 text re-encoded as UTF-8, or a text failure in ascii mode
// because one byte is above 0x7F. A stream of plain ASCII passes in ascii mode.
TEST(PickleMachine, EightBitStringsFollowTheReadingMode) {
    std::string stream = "U\x02\xe9x.";
    EXPECT_EQ(load(stream, pk::String8::bytes), "b'\xe9x'");
    EXPECT_EQ(load(stream, pk::String8::latin1), "'\xc3\xa9x'");
    EXPECT_EQ(failure_of(stream, pk::String8::ascii), pk::FailureKind::text);
    EXPECT_EQ(load("U\x02ok.", pk::String8::ascii), "'ok'");
}

// Each stream must throw, and with the given kind: structural faults are malformed, refused
// classes forbidden, undecodable text text, and an unhashable key type.
TEST(PickleMachine, FailuresAreSortedByKind) {
    struct Case {
        const char* what;
        std::string stream;
        pk::FailureKind kind;
    } cases[] = {
        {"empty stream", ""s, pk::FailureKind::malformed},
        {"no STOP", "K\x01"s, pk::FailureKind::malformed},
        {"protocol 6", "\x80\x06K\x01."s, pk::FailureKind::malformed},
        {"unknown opcode", "\xffK\x01."s, pk::FailureKind::malformed},
        {"persistent id", "P1\n."s, pk::FailureKind::malformed},
        {"extension code", "\x80\x02\x82\x01."s, pk::FailureKind::malformed},
        {"out-of-band buffer", "\x80\x05\x97."s, pk::FailureKind::malformed},
        {"memo miss", "h\x05."s, pk::FailureKind::malformed},
        {"stack underflow", "a."s, pk::FailureKind::malformed},
        {"STOP on an empty stack", "."s, pk::FailureKind::malformed},
        {"TUPLE without MARK", "K\x01t."s, pk::FailureKind::malformed},
        {"APPEND to a tuple",  ")K\x01" "a."s, pk::FailureKind::malformed},
        {"unquoted STRING", "Sabc\n."s, pk::FailureKind::malformed},
        {"negative BINSTRING", "T\xff\xff\xff\xff."s, pk::FailureKind::malformed},
        {"class reference", "cos\nsystem\n."s, pk::FailureKind::forbidden},
        {"invalid UTF-8 text", "X\x01\x00\x00\x00\xff."s, pk::FailureKind::text},
        {"surrogate escape", "V\\ud800\n."s, pk::FailureKind::text},
        {"unhashable key", "}]K\x01s."s, pk::FailureKind::type},
        // Forty tuples each holding the previous one twice: a tree of 2^40 nodes as a dict key.
        {"exponential key", "})"s + [] { std::string s; for (int i = 0; i < 40; ++i) s += "2\x86"; return s; }() + "Ns."s,
         pk::FailureKind::malformed},
    };
    for (const Case& c : cases) {
        try {
            // load must throw here; reaching the next line means the stream was accepted.
            load(c.stream);
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const pk::PickleError& failure) {
            EXPECT_EQ(failure.kind(), c.kind) << c.what << ": " << failure.what();
        }
    }
}

// Declared lengths far beyond the data fail as truncation, before anything is allocated.
TEST(PickleMachine, HugeDeclaredLengthsAreTruncation) {
    // The loop variable is a std::string built with the s suffix, so embedded zero bytes stay part
    // of each stream.
    for (std::string stream : {"B\xff\xff\xff\x7f" "abc."s, "\x8e\xff\xff\xff\xff\xff\xff\xff\x7f" "abc."s,
                               "\x8d\x00\x00\x00\x00\x00\x00\x00\x80" "abc."s, "\x8b\xff\xff\xff\x7f" "abc."s,
                               "X\xff\xff\xff\xff" "abc."s, "\x95\xff\xff\xff\xff\xff\xff\xff\xff"s}) {
        EXPECT_EQ(failure_of(stream), pk::FailureKind::malformed);
    }
}

// Every proper prefix, from empty up to one byte short of the stop byte, must fail as malformed
// rather than load or fail with another kind.
TEST(PickleMachine, EveryTruncationOfAValidStreamFails) {
    std::string full = "\x80\x04\x95\x1a\x00\x00\x00\x00\x00\x00\x00\x8a\x08\x07\x06\x05\x04\x03\x02\x01\x00"
                       "C\x03" "abc\x94\x8c\x02hi\x94\x87\x94."s;
    // The whole stream must load first, so a failing prefix cannot be blamed on a stream that
    // never worked.
    ASSERT_EQ(load(full), "(283686952306183, b'abc', 'hi', )");
    for (size_t len = 0; len < full.size(); ++len) {
        EXPECT_EQ(failure_of(full.substr(0, len)), pk::FailureKind::malformed) << len;
    }
}

TEST(PickleMachine, ConsumedEndsAfterStop) {
    NoClasses policy;
    pk::Machine machine(policy, pk::String8::bytes);
    size_t consumed = 0;
    machine.load("K\x01.tail"s, &consumed);
    // The three bytes up to and including '.' are counted, and "tail" is left unread.
    EXPECT_EQ(consumed, 3u);
}

}  // namespace
