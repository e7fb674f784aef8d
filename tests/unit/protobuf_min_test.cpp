/*
 * Tests the minimal protobuf decoder. pb::decode splits bytes into a Message of field occurrences,
 * each holding its wire type and raw bytes, and the typed accessors read a field's first
 * occurrence or fall back to a default. Malformed keys or varints, groups, and wire types 6 and 7
 * throw DecodeError with a fixed text, while values cut short by the end of input are kept, only
 * shorter. Sub-messages are decoded only when get_msg or get_msgs reads them, so their errors
 * surface there.
 */
#include <gtest/gtest.h>

#include <deque>

#include "korvane_agent/formats/protobuf_min.h"

namespace pb = korvane_agent::protobuf_min;

namespace {

// Each int is narrowed to char, so values from 0x80 up become the high-bit bytes that the varint
// and UTF-8 cases need.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// A decoded message views its input, so the test keeps every input alive for the whole run.
pb::Message decode(std::string input) {
    // A deque keeps earlier elements at the same address when emplace_back adds more, which a
    // vector does not, so every message decoded earlier still views live bytes.
    static std::deque<std::string> inputs;
    return pb::decode(inputs.emplace_back(std::move(input)));
}

TEST(ProtobufMin, EmptyInputGivesEveryDefault) {
    pb::Message msg = pb::decode("");
    EXPECT_TRUE(msg.fields.empty());
    EXPECT_EQ(pb::get_uint(msg, 1), 0u);
    EXPECT_EQ(pb::get_uint(msg, 1, 7), 7u);
    EXPECT_EQ(pb::get_int(msg, 1, -3), -3);
    EXPECT_FALSE(pb::get_str(msg, 1));
    EXPECT_FALSE(pb::get_float(msg, 1));
    EXPECT_FALSE(pb::get_msg(msg, 1));
    EXPECT_TRUE(pb::get_msgs(msg, 1).empty());
    EXPECT_FALSE(pb::has(msg, 1));
}

TEST(ProtobufMin, VarintsAndFirstOccurrenceWins) {
    // Key 0x08 is field 1 with wire type 0, and the varint 0x96 0x01 is 0x16 + (1 << 7) = 22 + 128
    // = 150.
    pb::Message msg = decode(bytes({0x08, 0x96, 0x01}));
    ASSERT_EQ(pb::occurrences(msg, 1).size(), 1u);
    EXPECT_EQ(pb::occurrences(msg, 1)[0].wire_type, pb::VARINT);
    EXPECT_EQ(pb::get_uint(msg, 1), 150u);

    msg = decode(bytes({0x18, 0x01, 0x18, 0x02}));
    EXPECT_EQ(pb::get_uint(msg, 3), 1u);
    EXPECT_EQ(pb::occurrences(msg, 3).size(), 2u);

    // Nine 0xFF bytes and a closing 0x01 give 9 × 7 + 1 = 64 set bits, the most ten varint bytes
    // can carry; get_int reads the same bits as signed, which is -1.
    msg = decode(bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
    EXPECT_EQ(pb::get_uint(msg, 1), 18446744073709551615ull);
    EXPECT_EQ(pb::get_int(msg, 1), -1);

    // Field number 0 is a field like any other.
    msg = decode(bytes({0x00, 0x05}));
    EXPECT_EQ(pb::get_uint(msg, 0), 5u);
}

TEST(ProtobufMin, FailuresCarryTheirTexts) {
    struct Case {
        const char* what;
        std::string input;
        std::string message;
    } cases[] = {
        {"tenth byte continues", bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
         "varint длиннее 10 байт"},
        {"ends after a VARINT key", bytes({0x08}), "обрезанный varint"},
        {"ends inside a key", bytes({0x80}), "обрезанный varint"},
        {"ends inside a length", bytes({0x0A, 0x80}), "обрезанный varint"},
        {"start group", bytes({0x0B}), "группы (deprecated) не поддерживаются"},
        {"end group", bytes({0x0C}), "группы (deprecated) не поддерживаются"},
        {"wire type 6", bytes({0x0E}), "неизвестный wire type 6"},
        {"wire type 7", bytes({0x0F}), "неизвестный wire type 7"},
    };
    // Every input must throw DecodeError, and what() must equal the expected text byte for byte;
    // an input that decodes counts as a failure.
    for (const Case& c : cases) {
        try {
            pb::decode(c.input);
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const pb::DecodeError& failure) {
            EXPECT_EQ(failure.what(), c.message) << c.what;
        }
    }
}

TEST(ProtobufMin, ValuesCutShortByTheEndAreShorterValues) {
    pb::Message msg = decode(bytes({0x09}));  // I64 key, nothing after it
    ASSERT_TRUE(pb::has(msg, 1));
    EXPECT_EQ(pb::occurrences(msg, 1)[0].bytes.size(), 0u);

    msg = decode(bytes({0x0A, 0x64, 'a', 'b', 'c'}));  // declares 100, 3 remain
    EXPECT_EQ(*pb::get_str(msg, 1), "abc");

    // A length near 2^64 must not wrap the position around.
    msg = decode(bytes({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 'x'}));
    // The declared length is 2^64 - 1, yet the value is exactly the one byte left, 'x'.
    EXPECT_EQ(*pb::get_str(msg, 1), "x");
}

TEST(ProtobufMin, FloatsNeedExactlyFourBytes) {
    // 150.5f little-endian is 00 80 16 43.
    pb::Message as_len = decode(bytes({0x0A, 0x04, 0x00, 0x80, 0x16, 0x43}));
    EXPECT_EQ(*pb::get_float(as_len, 1), 150.5);
    pb::Message as_i32 = decode(bytes({0x0D, 0x00, 0x80, 0x16, 0x43}));
    EXPECT_EQ(*pb::get_float(as_i32, 1), 150.5);
    // Key 0x09 gives an 8-byte I64 value; get_float refuses any length other than 4 and falls back
    // to the default when one is passed.
    pb::Message as_i64 = decode(bytes({0x09, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
    EXPECT_FALSE(pb::get_float(as_i64, 1));
    EXPECT_EQ(*pb::get_float(as_i64, 1, 2.5), 2.5);
    pb::Message cut = decode(bytes({0x0D, 0x00, 0x80}));
    EXPECT_FALSE(pb::get_float(cut, 1));
}

TEST(ProtobufMin, TextIsRepairedNeverRejected) {
    // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte, so 0xC3 alone becomes
    // U+FFFD (EF BF BD) and '(' is kept.
    EXPECT_EQ(*pb::get_str(decode(bytes({0x0A, 0x02, 0xC3, 0x28})), 1), "\xEF\xBF\xBD(");
    EXPECT_EQ(*pb::get_str(decode("\x0A\x04\xD0\x9A\xD0\xB2"), 1), "Кв");
    // A surrogate encoded in UTF-8 (ED A0 80) is ill-formed: three replacements, as maximal subparts go.
    EXPECT_EQ(*pb::get_str(decode(bytes({0x0A, 0x03, 0xED, 0xA0, 0x80})), 1),
              "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ProtobufMin, SubMessages) {
    // Field 2: a varint, then two LEN messages {1: 5} and {}.
    pb::Message msg = decode(bytes({0x10, 0x01, 0x12, 0x02, 0x08, 0x05, 0x12, 0x00}));
    auto subs = pb::get_msgs(msg, 2);
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(pb::get_uint(subs[0], 1), 5u);
    EXPECT_TRUE(subs[1].fields.empty());

    pb::Message empty_sub = decode(bytes({0x0A, 0x00}));
    ASSERT_TRUE(pb::get_msg(empty_sub, 1));  // zero-length is an empty message, and present
    EXPECT_TRUE(pb::get_msg(empty_sub, 1)->fields.empty());

    // The sub-message body 0x0B is a start-group key; the outer decode succeeds, and the error
    // appears only when the body is decoded.
    pb::Message broken = decode(bytes({0x0A, 0x01, 0x0B}));
    EXPECT_THROW(pb::get_msg(broken, 1), pb::DecodeError);
    EXPECT_THROW(pb::get_msgs(broken, 1), pb::DecodeError);
}

TEST(ProtobufMin, IntegersAreNeverTakenAsLengths) {
    // Field 1 is a varint and field 2 a one-byte LEN value; each accessor refuses the other wire
    // type, so get_uint on field 2 gives the default 9.
    pb::Message msg = decode(bytes({0x08, 0x96, 0x01, 0x12, 0x01, 'z'}));
    EXPECT_FALSE(pb::get_str(msg, 1));
    EXPECT_EQ(pb::get_uint(msg, 2, 9), 9u);
}

// Every prefix of a valid message decodes, except those that end inside a varint.
TEST(ProtobufMin, EveryTruncationEitherDecodesOrFailsCleanly) {
    // Field 1 = 150, a five-byte sub-message at field 2, and a fixed32 at field 3 (key 0x1D). Cuts
    // 1 and 2 end after the first key or inside 150, and cut 4 ends after the 0x12 key before its
    // length; every later cut only shortens a value.
    std::string full = bytes({0x08, 0x96, 0x01, 0x12, 0x05, 0x08, 0x05, 0x12, 0x01, 'x', 0x1D, 1, 2, 3, 4});
    std::vector<size_t> failed;
    for (size_t len = 0; len <= full.size(); ++len) {
        try {
            pb::decode(std::string_view(full).substr(0, len));
        } catch (const pb::DecodeError&) {
            failed.push_back(len);
        }
    }
    EXPECT_EQ(failed, (std::vector<size_t>{1, 2, 4}));
}

}  // namespace
