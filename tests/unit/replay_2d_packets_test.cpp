// The packet stream of a replay on hand-made bytes: the member's framing, the walk over packets
// (every truncation of a valid stream, sizes that would wrap), each payload layout at and beside
// its size limits, the name scan, the setup block (pickles written by CPython's own pickle module
// and by hand), and the map tables.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <tuple>

#include "core/fs.h"
#include "core/text.h"
#include "korvane_agent/formats/replay_2d/packets.h"
#include "support/forge.h"
#include "support/zip_writer.h"

namespace r2 = korvane_agent::replay_2d;
namespace fs = std::filesystem;
using core::Json;
using namespace std::string_literals;
using test_support::TempDir;

namespace {

constexpr double PI = 3.14159265358979323846;

// Writes v lowest byte first, the byte order used here for packet headers and payload fields.
std::string le32(uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    return out;
}

// The low byte, then v >> 8 as the high byte; both fit in a char because v has 16 bits.
std::string le16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// memcpy copies the float's IEEE bit pattern into an integer without a cast, and le32 then writes
// those bits little-endian.
std::string f32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return le32(bits);
}

// A packet is a 12-byte header (payload size, type, float time, four bytes each) followed by the
// payload. The size counts only the payload, so packet(7, 1.0f, "abc") is 15 bytes.
std::string packet(uint32_t type, float time, const std::string& payload) {
    return le32(static_cast<uint32_t>(payload.size())) + le32(type) + f32(time) + payload;
}

// `bytes` with `patch` written over it at `offset`.
std::string put(std::string bytes, size_t offset, const std::string& patch) {
    // replace swaps patch.size() bytes in place, so a patch that fits leaves the length unchanged.
    bytes.replace(offset, patch.size(), patch);
    return bytes;
}

// One packet as the walk yields it, with the payload copied so it outlives the stream; the
// defaulted == lets whole vectors of these be compared in EXPECT_EQ.
struct Seen {
    uint32_t type;
    double time;
    std::string payload;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> walk(std::string_view stream) {
    std::vector<Seen> out;
    // Each yielded packet is checked to lie within the stream's bytes before it is copied out.
    for (const r2::Packet& p : r2::_iter_packets(stream)) {
        // The payload is a view into the stream itself, not a copy.
        EXPECT_GE(p.payload.data(), stream.data());
        EXPECT_LE(p.payload.data() + p.payload.size(), stream.data() + stream.size());
        out.push_back({p.type, p.time, std::string(p.payload)});
    }
    return out;
}

using test_support::write_zip;

std::string member_with(const std::string& meta, const std::string& stream) {
    // A member is the magic, a zero word, the meta length, the meta bytes and then the packet
    // stream; packet_stream later skips 12 bytes plus the meta length to reach that stream.
    return le32(r2::_MAGIC) + le32(0) + le32(static_cast<uint32_t>(meta.size())) + meta + stream;
}

std::string from_hex(std::string_view hex) {
    std::string out;
    // Reads two hex digits at a time, so a trailing odd digit is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// The pickle CPython writes for `expression` at `protocol`.
std::string python_pickle(const std::string& expression, int protocol) {
    // python3 must be on the path. The pickle is printed as hex so its binary bytes travel over
    // stdout as plain text, and collections is imported for the OrderedDict, defaultdict and
    // Counter expressions.
    std::string program = "import collections, pickle, sys; sys.stdout.write(pickle.dumps(" + expression + ", " +
                          std::to_string(protocol) + ").hex())";
    auto result = test_support::run_shell("python3 -c " + test_support::shell_quote(program));
    // On failure stderr is reported, and the empty output becomes an empty string that callers
    // assert against.
    EXPECT_EQ(result.status, 0) << result.err;
    return from_hex(result.out);
}

// ---- the member ----

TEST(DataStream, ReadsTheMemberWholeHeaderIncluded) {
    TempDir dir;
    // The member is the meta text plus one 61-byte packet (12 + 49). Both the deflated and the
    // stored archive must give it back byte for byte, header included.
    std::string member = member_with("{\"arena\": 1}", packet(10, 1.5f, std::string(49, 'x')));
    for (bool deflate : {true, false}) {
        fs::path file = dir / (deflate ? "d.wotbreplay" : "s.wotbreplay");
        // Only the entry named data.wotreplay is read; the other two entries sit beside it
        // untouched.
        write_zip(file, {{"meta.json", "{}"}, {"data.wotreplay", member}, {"battle_results.dat", "x"}}, deflate);
        auto got = r2::read_data_stream(file);
        ASSERT_TRUE(got.has_value()) << deflate;
        EXPECT_EQ(*got, member);
    }
}

TEST(DataStream, AbsentForEveryUnreadableContainer) {
    TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> members;
    };
    // Each of these must give no member: an absent or empty entry, 11 bytes (one short of the
    // header), the magic in the other byte order, a magic off by one, and the right bytes under a
    // name that differs only in case, so the name is matched exactly.
    std::vector<Case> cases = {
        {"no member", {{"meta.json", "{}"}, {"battle_results.dat", "x"}}},
        {"empty member", {{"data.wotreplay", ""}}},
        {"11 bytes", {{"data.wotreplay", le32(r2::_MAGIC) + std::string(7, '\0')}}},
        {"big-endian magic", {{"data.wotreplay", "\x12\x34\x56\x78"s + std::string(20, '\0')}}},
        {"other magic", {{"data.wotreplay", le32(r2::_MAGIC + 1) + std::string(20, '\0')}}},
        {"name in other case", {{"DATA.wotreplay", member_with("", "")}}},
    };
    for (const Case& c : cases) {
        fs::path file = dir / "case.wotbreplay";
        write_zip(file, c.members);
        EXPECT_FALSE(r2::read_data_stream(file).has_value()) << c.name;
    }
    // Exactly 12 bytes with the magic is a member with an empty stream.
    write_zip(dir / "twelve.wotbreplay", {{"data.wotreplay", member_with("", "")}});
    // Twelve bytes with the magic and a zero meta length is the smallest member accepted.
    EXPECT_EQ(r2::read_data_stream(dir / "twelve.wotbreplay"), member_with("", ""));

    // A file that is not an archive, a missing path and a directory each give an empty optional,
    // not an exception.
    test_support::write_text(dir / "text.wotbreplay", "not a zip archive at all");
    EXPECT_FALSE(r2::read_data_stream(dir / "text.wotbreplay").has_value());
    EXPECT_FALSE(r2::read_data_stream(dir / "missing.wotbreplay").has_value());
    EXPECT_FALSE(r2::read_data_stream(dir.path()).has_value());  // a folder
}

TEST(DataStream, EveryTruncationOfTheFileGivesTheMemberOrNothing) {
    TempDir dir;
    std::string member = member_with("meta", packet(10, 2.0f, std::string(49, 'p')) + packet(0, 0.0f, "setup"));
    for (bool deflate : {true, false}) {
        write_zip(dir / "whole.zip", {{"data.wotreplay", member}}, deflate);
        std::string whole = core::read_file(dir / "whole.zip");
        // Every proper prefix of the archive, from empty to one byte short, must either fail to
        // open or still yield the exact member, never a partial one.
        for (size_t cut = 0; cut < whole.size(); ++cut) {
            test_support::write_text(dir / "cut.zip", whole.substr(0, cut));
            auto got = r2::read_data_stream(dir / "cut.zip");
            EXPECT_TRUE(!got.has_value() || *got == member) << "cut at " << cut;
        }
        // A flipped byte in the member's data is caught by the archive's checksum or the magic.
        for (size_t at = 30; at < whole.size(); at += 7) {
            std::string damaged = whole;
            damaged[at] = static_cast<char>(damaged[at] ^ 0x5A);
            test_support::write_text(dir / "flip.zip", damaged);
            auto got = r2::read_data_stream(dir / "flip.zip");
            EXPECT_TRUE(!got.has_value() || *got == member) << "flip at " << at;
        }
    }
}

TEST(DataStream, PacketStreamStartsAfterTheMetaBlock) {
    std::string stream = packet(7, 1.0f, "abc");
    EXPECT_EQ(r2::packet_stream(member_with("hello", stream)), stream);
    EXPECT_EQ(r2::packet_stream(member_with("", stream)), stream);
    EXPECT_EQ(r2::packet_stream(member_with("", "")), "");
    // packet_stream skips 12 bytes plus the meta length. When that passes the end, or the header
    // itself is incomplete, the result is an empty stream rather than an error.
    std::string header = le32(r2::_MAGIC) + le32(0);
    // The meta length reaching exactly the end, one beyond, and the largest u32.
    EXPECT_EQ(r2::packet_stream(header + le32(3) + "abc"), "");
    EXPECT_EQ(r2::packet_stream(header + le32(4) + "abc"), "");
    EXPECT_EQ(r2::packet_stream(header + le32(0xFFFFFFFF) + "abc"), "");
    // With meta length 2, 12 + 2 = 14 of the 15 bytes are skipped, which leaves "c".
    EXPECT_EQ(r2::packet_stream(header + le32(2) + "abc"), "c");
    EXPECT_EQ(r2::packet_stream(header.substr(0, 7)), "");
    // Header plus three bytes is 11, one short of the 12 needed.
    EXPECT_EQ(r2::packet_stream(header + "\x01\x00\x00"s), "");
}

// ---- the walk ----

TEST(IterPackets, YieldsEveryPacketInOrder) {
    // A zero-length payload, the largest type and a negative time are all yielded, so the walk
    // filters on neither type nor time.
    std::string stream = packet(10, 0.5f, std::string(49, 'a')) + packet(0, 0.0f, "") + packet(8, 123.25f, "xyz") +
                         packet(0xFFFFFFFF, -1.0f, "q");
    std::vector<Seen> expected = {
        {10, 0.5, std::string(49, 'a')}, {0, 0.0, ""}, {8, 123.25, "xyz"}, {0xFFFFFFFF, -1.0, "q"}};
    EXPECT_EQ(walk(stream), expected);
    EXPECT_TRUE(walk("").empty());
}

TEST(IterPackets, TimeIsTheSinglePrecisionValueExactly) {
    auto got = walk(packet(1, 0.1f, ""));
    ASSERT_EQ(got.size(), 1u);
    // 0.1f widened to double is 0.100000001490116..., so the time equals the float's exact value
    // and differs from 0.1: it is read as a float and only then widened.
    EXPECT_EQ(got[0].time, static_cast<double>(0.1f));
    EXPECT_NE(got[0].time, 0.1);
}

TEST(IterPackets, EveryTruncationYieldsTheWholePacketsBeforeTheCut) {
    // Payload sizes of 120, 49, 0, 10 and 28 bytes put cuts both inside headers and inside
    // payloads; the second member of each pair is filled in below.
    std::vector<std::pair<Seen, std::string>> packets = {
        {{5, 1.0, std::string(120, 'n')}, ""}, {{10, 1.125, std::string(49, 'p')}, ""}, {{0, 0.0, ""}, ""},
        {{8, 2.5, "event-body"}, ""},           {{39, 3.0, std::string(28, 'a')}, ""}};
    std::string stream;
    std::vector<size_t> ends;
    // ends[i] is the smallest cut that still holds packet i whole.
    for (auto& [seen, bytes] : packets) {
        bytes = packet(seen.type, static_cast<float>(seen.time), seen.payload);
        stream += bytes;
        ends.push_back(stream.size());
    }
    // A cut anywhere before a packet's end drops that packet and every later one, so the walk
    // yields only whole packets that lie before the cut.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        std::vector<Seen> expected;
        for (size_t i = 0; i < packets.size() && ends[i] <= cut; ++i) {
            expected.push_back(packets[i].first);
        }
        EXPECT_EQ(walk(std::string_view(stream).substr(0, cut)), expected) << "cut at " << cut;
    }
}

TEST(IterPackets, ASizeOneByteTooLongEndsTheWalkBeforeThatPacket) {
    std::string first = packet(10, 1.0f, std::string(49, 'p'));
    // The last packet declares 5 bytes but carries 4, so its end is one past the stream's end and
    // the walk stops after the first packet.
    std::string last = put(packet(8, 2.0f, "abcd"), 0, le32(5));
    auto got = walk(first + last);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, 10u);
    // The same packet with its true size is read.
    EXPECT_EQ(walk(first + packet(8, 2.0f, "abcd")).size(), 2u);
}

TEST(IterPackets, SizesThatWouldWrapStopTheWalk) {
    std::string first = packet(10, 1.0f, std::string(49, 'p'));
    // 0xFFFFFFF4 plus the 12-byte header is exactly 2^32, and 0xFFFFFFF5 one more, so a 32-bit sum
    // would wrap to 0 or 1; 0x7FFFFFFF and 0x80000000 sit at the signed boundary. Each size must
    // end the walk before the bad packet, so the "after" packet is never reached.
    for (uint32_t size : {0xFFFFFFFFu, 0xFFFFFFF4u, 0xFFFFFFF5u, 0x80000000u, 0x7FFFFFFFu}) {
        std::string bad = le32(size) + le32(8) + f32(2.0f) + std::string(64, 'z');
        auto got = walk(first + bad + packet(7, 3.0f, "after"));
        ASSERT_EQ(got.size(), 1u) << size;
        EXPECT_EQ(got[0].type, 10u);
    }
    // A size larger than the whole stream, as the first packet.
    std::string stream = le32(1000) + le32(0) + f32(0.0f) + std::string(100, 'x');
    // A first packet that declares 1000 bytes while only 100 follow yields nothing at all.
    EXPECT_TRUE(walk(stream).empty());
}

TEST(IterPackets, TheWalkIsLazyAndRestartable) {
    std::string stream = packet(1, 1.0f, "a") + packet(2, 2.0f, "b");
    // The range holds the stream view, and each begin() starts a new walk from its first byte, so
    // the range can be walked again after an earlier walk reached the end.
    r2::PacketRange range = r2::_iter_packets(stream);
    auto it = range.begin();
    ASSERT_NE(it, range.end());
    EXPECT_EQ(it->type, 1u);
    ++it;
    EXPECT_EQ(it->type, 2u);
    ++it;
    EXPECT_EQ(it, range.end());
    ++it;  // stepping past the end stays there
    EXPECT_EQ(it, range.end());
    // After the first walk ended, a fresh begin() again yields the first packet.
    EXPECT_EQ(range.begin()->type, 1u);
}

// ---- payload layouts ----

std::string position_payload(uint32_t eid, float x, float y, float z, float yaw) {
    // The 49 bytes are filled with 0x77, and only the entity id (offset 0), x, y, z (12, 16, 20)
    // and yaw (36) are written over them.
    std::string p(49, '\x77');
    p = put(p, 0, le32(eid));
    p = put(p, 12, f32(x));
    p = put(p, 16, f32(y));
    p = put(p, 20, f32(z));
    return put(p, 36, f32(yaw));
}

TEST(Payloads, PositionOnlyAtExactly49Bytes) {
    std::string p = position_payload(4242, 12.5f, -3.0f, -250.25f, 1.5f);
    auto got = r2::decode_position(p);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->entity_id, 4242u);
    // The test values are exact in binary, so the doubles equal them exactly: 12.5, -3.0, -250.25
    // and 1.5.
    EXPECT_EQ(got->x, 12.5);
    EXPECT_EQ(got->y, -3.0);
    EXPECT_EQ(got->z, -250.25);
    EXPECT_EQ(got->hull_yaw, 1.5);
    EXPECT_FALSE(r2::decode_position(p.substr(0, 48)));
    EXPECT_FALSE(r2::decode_position(p + "x"));
    EXPECT_FALSE(r2::decode_position(""));
}

TEST(Payloads, AimOnlyAtExactly28Bytes) {
    // x is read at offset 0 and z at offset 16 of exactly 28 bytes; the rest is 0x11 filler.
    std::string p = put(put(std::string(28, '\x11'), 0, f32(-100.5f)), 16, f32(42.0f));
    auto got = r2::decode_aim(p);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->x, -100.5);
    EXPECT_EQ(got->z, 42.0);
    EXPECT_FALSE(r2::decode_aim(p.substr(0, 27)));
    EXPECT_FALSE(r2::decode_aim(p + "x"));
}

TEST(Payloads, TurretSizesSubKindsAndAngles) {
    struct Case {
        size_t size;
        uint32_t sub_kind;
        uint16_t value;
        std::optional<double> angle;
    };
    // An angle is value / 65536 of a full turn: 16384 is π/2, 32768 is π, 49152 is 3π/2, and 65535
    // falls just short of 2π, so results stay in [0, 2π).
    const double q = PI / 2;
    // Only sizes 13 to 15 with sub-kind 2 decode; 12 or 16 bytes, or sub-kind 0, 1 or 3, give
    // nothing.
    std::vector<Case> cases = {
        {12, 2, 16384, std::nullopt}, {13, 2, 16384, q},  {14, 2, 16384, q},         {15, 2, 16384, q},
        {16, 2, 16384, std::nullopt}, {13, 1, 16384, std::nullopt}, {13, 3, 16384, std::nullopt},
        {13, 0, 16384, std::nullopt}, {15, 2, 0, 0.0},   {15, 2, 32768, PI},         {14, 2, 49152, 3 * q},
        {13, 2, 65535, 65535 / 65536.0 * 2 * PI},
    };
    for (const Case& c : cases) {
        std::string p(c.size, '\x5A');
        if (c.size >= 8) {
            p = put(p, 0, le32(77));
            p = put(p, 4, le32(c.sub_kind));
        }
        // The angle is the last two bytes whatever the size, so for 13, 14 and 15 bytes it sits at
        // offset 11, 12 or 13.
        p = put(p, c.size - 2, le16(c.value));
        auto got = r2::decode_turret(p);
        ASSERT_EQ(got.has_value(), c.angle.has_value()) << c.size << "/" << c.sub_kind;
        if (got) {
            EXPECT_EQ(got->entity_id, 77u);
            // 1e-12 allows for rounding when the 16-bit value is scaled to radians.
            EXPECT_NEAR(got->angle, *c.angle, 1e-12) << c.size << "/" << c.value;
            EXPECT_GE(got->angle, 0.0);
            EXPECT_LT(got->angle, 2 * PI);
        }
    }
}

TEST(Payloads, SpawnAbove100BytesOnly) {
    // 101 zero bytes carry the id at 0 and, at offset 40, two length-prefixed names: 0x05 then
    // "Tank1", 0x03 then "ABC". The literal is split after \x03 because a hex escape would
    // otherwise take the following 'A', 'B', 'C' as more hex digits.
    std::string p(101, '\0');
    p = put(p, 0, le32(31337));
    p = put(p, 40, "\x05Tank1\x03" "ABC"s);
    auto got = r2::decode_spawn(p);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->entity_id, 31337u);
    EXPECT_EQ(got->names, (std::vector<std::string>{"Tank1", "ABC"}));
    EXPECT_FALSE(r2::decode_spawn(p.substr(0, 100)));
    EXPECT_FALSE(r2::decode_spawn(p.substr(0, 51)));
}

// An event payload is a 12-byte header (a leading word, the code, the stated body length) followed
// by the body.
std::string event(uint32_t code, uint32_t length, const std::string& body) {
    return le32(0xDEADBEEF) + le32(code) + le32(length) + body;
}

TEST(Payloads, EventBodyIsCutAtThePayloadEnd) {
    struct Case {
        uint32_t length;
        std::string body;
        std::string expected;
    };
    // The body is the stated length cut to the bytes actually present: 2 of 4 gives "ab", 100 or
    // 0xFFFFFFFF of 4 gives all four, and 5 with no bytes gives empty.
    std::vector<Case> cases = {
        {4, "abcd", "abcd"},         {2, "abcd", "ab"},         {0, "abcd", ""},
        {100, "abcd", "abcd"},       {0xFFFFFFFF, "abcd", "abcd"}, {5, "", ""},
    };
    for (const Case& c : cases) {
        std::string payload = event(29, c.length, c.body);
        auto got = r2::decode_event(payload);
        ASSERT_TRUE(got) << c.length;
        EXPECT_EQ(got->code, 29u);
        EXPECT_EQ(got->body, c.expected) << c.length;
    }
    // Eleven bytes, one short of the event header, give nothing.
    EXPECT_FALSE(r2::decode_event(event(29, 0, "").substr(0, 11)));
}

TEST(Payloads, DamageNeedsTwentyBytes) {
    // The first id at 0, the target at 4 and the points as a 16-bit value at 18 fill exactly 20
    // bytes; 480 fits in the two bytes.
    std::string body = put(put(put(std::string(20, '\x01'), 0, le32(11)), 4, le32(22)), 18, le16(480));
    auto got = r2::decode_damage(body);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->attacker, 11u);
    EXPECT_EQ(got->target, 22u);
    EXPECT_EQ(got->points, 480);
    EXPECT_FALSE(r2::decode_damage(body.substr(0, 19)));
    // Bytes past the 20th are ignored.
    EXPECT_EQ(r2::decode_damage(body + "extra")->points, 480);
    // Through an event whose stated length is larger than the payload.
    std::string long_stated = event(r2::_EVT_DAMAGE, 1000, body);
    // The stated 1000 is cut to the 20 body bytes present, which still hold a whole damage record;
    // with 19 bytes the record below is one short.
    auto e = r2::decode_event(long_stated);
    ASSERT_TRUE(e);
    EXPECT_EQ(r2::decode_damage(e->body)->target, 22u);
    std::string short_body = event(r2::_EVT_DAMAGE, 1000, body.substr(0, 19));
    auto shortened = r2::decode_event(short_body);
    EXPECT_FALSE(r2::decode_damage(shortened->body));
}

TEST(Payloads, CritNeedsElevenBytesAndTheFlag) {
    // The target is at 0, the flag byte at 8 must be 1, the module is at 9 and the severity at 10.
    std::string body = put(std::string(11, '\0'), 0, le32(99));
    body[8] = 1;
    body[9] = 32;
    body[10] = 2;
    auto got = r2::decode_crit(body);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->target, 99u);
    EXPECT_EQ(got->module, 32);
    EXPECT_EQ(got->severity, 2);
    EXPECT_FALSE(r2::decode_crit(body.substr(0, 10)));
    // Any flag other than 1 (here 0, 2 and 255) rejects the record.
    for (char flag : {'\0', '\x02', '\xFF'}) {
        std::string other = body;
        other[8] = flag;
        EXPECT_FALSE(r2::decode_crit(other)) << int(flag);
    }
}

TEST(Payloads, ShotWithAndWithoutProjectile) {
    // The shooter is the first four bytes. The projectile is read only when all eight bytes are
    // present, so 4, 5 or 7 bytes give a shot without one.
    std::string body = le32(5) + le32(777);
    EXPECT_FALSE(r2::decode_shot(body.substr(0, 3)));
    for (size_t size : {4u, 5u, 7u}) {
        auto got = r2::decode_shot(body.substr(0, size));
        ASSERT_TRUE(got) << size;
        EXPECT_EQ(got->shooter, 5u);
        EXPECT_FALSE(got->projectile.has_value()) << size;
    }
    auto got = r2::decode_shot(body);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->projectile, 777u);
}

TEST(Payloads, ImpactNeedsSixteenBytes) {
    // The projectile is at 0, x at 4 and z at 12; the 999.0 at 8 is not among the checked fields.
    std::string body = le32(777) + f32(10.5f) + f32(999.0f) + f32(-20.25f);
    auto got = r2::decode_impact(body);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->projectile, 777u);
    EXPECT_EQ(got->x, 10.5);
    EXPECT_EQ(got->z, -20.25);
    EXPECT_FALSE(r2::decode_impact(body.substr(0, 15)));
}

TEST(Payloads, GunStateStatesAndReloadBounds) {
    struct Case {
        uint8_t state;
        float reload;
        bool decoded;
    };
    // Only states 0 and 3 decode, and only with a reload strictly between 1 and 60, so 1.0 and
    // 60.0 fail while 1.0001 and 59.99 pass; 0, negatives, huge values, NaN and infinity fail too.
    std::vector<Case> cases = {
        {0, 5.5f, true},  {3, 5.5f, true},   {1, 5.5f, false}, {2, 5.5f, false},
        {0, 1.0f, false}, {0, 60.0f, false}, {0, 1.0001f, true}, {3, 59.99f, true},
        {0, 0.0f, false}, {0, -5.0f, false}, {0, 1e9f, false},
        {0, std::numeric_limits<float>::quiet_NaN(), false}, {0, std::numeric_limits<float>::infinity(), false},
    };
    for (const Case& c : cases) {
        // A 4-byte id, one state byte and a 4-byte float reload make 9 bytes.
        std::string body = le32(12) + std::string(1, static_cast<char>(c.state)) + f32(c.reload);
        auto got = r2::decode_gun_state(body);
        EXPECT_EQ(got.has_value(), c.decoded) << int(c.state) << " " << c.reload;
        if (got) {
            EXPECT_EQ(got->entity_id, 12u);
            EXPECT_EQ(got->reload, static_cast<double>(c.reload));
        }
        // The first 8 bytes end inside the reload float and give nothing.
        EXPECT_FALSE(r2::decode_gun_state(body.substr(0, 8)));
    }
}

TEST(Payloads, EveryTruncationOfEveryLayoutIsSafe) {
    // Each valid payload or body, cut at every length: decoding never reads past the end, and a
    // cut below the layout's minimum decodes to nothing.
    std::string crit = put(std::string(11, '\0'), 8, "\x01\x20\x01"s);
    struct Layout {
        const char* name;
        std::string bytes;
        size_t minimum;
        std::function<bool(std::string_view)> decode;
    };
    // minimum is the shortest length that still decodes. For turret the full 15 bytes decode from
    // 13 on, for event 12 is the bare header, and for shot 4 is the shooter without a projectile.
    std::vector<Layout> layouts = {
        {"position", position_payload(1, 1, 2, 3, 4), 49, [](auto s) { return r2::decode_position(s).has_value(); }},
        {"aim", std::string(28, '\0'), 28, [](auto s) { return r2::decode_aim(s).has_value(); }},
        {"turret", le32(1) + le32(2) + std::string(7, '\0'), 13, [](auto s) { return r2::decode_turret(s).has_value(); }},
        {"spawn", std::string(101, 'a'), 101, [](auto s) { return r2::decode_spawn(s).has_value(); }},
        {"event", event(8, 3, "abc"), 12, [](auto s) { return r2::decode_event(s).has_value(); }},
        {"damage", std::string(20, '\x01'), 20, [](auto s) { return r2::decode_damage(s).has_value(); }},
        {"crit", crit, 11, [](auto s) { return r2::decode_crit(s).has_value(); }},
        {"shot", le32(1) + le32(2), 4, [](auto s) { return r2::decode_shot(s).has_value(); }},
        {"impact", std::string(16, '\0'), 16, [](auto s) { return r2::decode_impact(s).has_value(); }},
        {"gun", le32(1) + "\x03"s + f32(5.0f), 9, [](auto s) { return r2::decode_gun_state(s).has_value(); }},
    };
    for (const Layout& layout : layouts) {
        // The whole payload must decode first; otherwise a failing cut would prove nothing.
        ASSERT_TRUE(layout.decode(layout.bytes)) << layout.name;
        for (size_t cut = 0; cut < layout.bytes.size(); ++cut) {
            // A copy of exactly `cut` bytes, so a read beyond it is a read beyond the allocation.
            std::string part = layout.bytes.substr(0, cut);
            bool decoded = layout.decode(part);
            // A cut decodes exactly when it reaches the minimum: for turret, cuts 13 and 14 still
            // decode, with the angle read from their last two bytes, and 12 does not.
            EXPECT_EQ(decoded, cut >= layout.minimum) << layout.name << " cut at " << cut;
        }
    }
}

// ---- names ----

TEST(ExtractNames, Table) {
    // Literals are split after a hex escape so that a following digit or letter such as '1' or 'A'
    // is not read as part of the escape.
    struct Case {
        const char* name;
        std::string payload;
        std::vector<std::string> expected;
    };
    // A name is a length byte from 2 to 24 followed by that many bytes that end within the
    // payload, each between '0' and 'z' but not a backslash, with at least one letter among them.
    // A candidate that fails moves the scan on by one byte, as "overlapping" shows.
    std::vector<Case> cases = {
        {"name then tag", "\x00\x01\x05Tank1\x03" "ABC\x00"s, {"Tank1", "ABC"}},
        {"digits only", "\x05" "12345"s, {}},
        {"digits and a letter", "\x05" "1234x"s, {"1234x"}},
        {"backslash", "\x05" "ab\\cd"s, {}},
        {"length 1", "\x01" "a"s, {}},
        {"length 2", "\x02" "ab"s, {"ab"}},
        {"length 24", "\x18" + std::string(24, 'q'), {std::string(24, 'q')}},
        {"length 25", "\x19" + std::string(25, 'q'), {}},
        {"runs past the end", "\x06" "abcde"s, {}},
        {"ends exactly at the end", "\x05" "abcde"s, {"abcde"}},
        {"below '0'", "\x03" "a/b"s, {}},
        {"above 'z'", "\x03" "a{b"s, {}},
        {"range ends", "\x03" "0zA"s, {"0zA"}},
        {"no letter among symbols", "\x04" "0_[@"s, {}},
        {"underscore with letter", "\x04" "a_[@"s, {"a_[@"}},
        {"high bytes", "\x03" "a\xC3\xA9"s, {}},
        {"overlapping", "\x03\x02" "ab"s, {"ab"}},
        {"two in a row", "\x02" "ab" "\x02" "cd"s, {"ab", "cd"}},
        {"empty", "", {}},
    };
    // "overlapping": at 0, length 3 takes "\x02ab", which holds a byte below '0'; at 1 "ab" is found.
    for (const Case& c : cases) {
        EXPECT_EQ(r2::_extract_names(c.payload), c.expected) << c.name;
    }
}

// ---- setup ----

TEST(ParseSetup, ReadsWhatCPythonWrites) {
    // The expression covers a float, ints, an int-keyed dict, an OrderedDict, a tuple holding True
    // and None, an int past 64 bits, a negative one and non-ASCII text.
    const std::string expression =
        "{'avgMmr': 1234.5, 'mmType': 2, 'battleLevel': 8, 'playerWaitTimes': {123456: 12.34, 789: 0.04},"
        " 'camouflageSlot': collections.OrderedDict([('a', 1), ('b', [1, 2])]), 'flags': (True, None),"
        " 'big': 2**70, 'neg': -2**40, 'name': 'лес'}";
    // Int keys become JSON strings, tuples become arrays, and 2**70, too large for a 64-bit
    // integer, becomes the nearest double while -2**40 stays exact.
    Json expected = Json::parse(R"({"avgMmr": 1234.5, "mmType": 2, "battleLevel": 8,
        "playerWaitTimes": {"123456": 12.34, "789": 0.04}, "camouflageSlot": {"a": 1, "b": [1, 2]},
        "flags": [true, null], "big": 1.1805916207174113e21, "neg": -1099511627776, "name": "лес"})");
    for (int protocol = 2; protocol <= 5; ++protocol) {
        std::string pickle = python_pickle(expression, protocol);
        ASSERT_FALSE(pickle.empty());
        // The client's own header in front of the pickle, and trailing bytes after it.
        std::string payload = "\x01\x00\x00\x00\x10"s + pickle + "trailing";
        // The 5-byte prefix holds no 0x80, so the first 0x80 is the pickle's own start at offset
        // 5; "trailing" after the pickle's stop opcode is ignored.
        EXPECT_EQ(r2::_parse_setup(payload), expected) << protocol;
    }
}

TEST(ParseSetup, ClassesAreReadAsPlainMaps) {
    struct Case {
        const char* expression;
        const char* expected;  // JSON, or "{}" for a failed attempt
    };
    // An expected "{}" marks a case where the whole setup block fails and gives an empty object,
    // which includes a top-level list or string. Non-text keys become strings: True gives "1" and
    // 3.0 gives "3".
    std::vector<Case> cases = {
        {"{'k': collections.OrderedDict()}", R"({"k": {}})"},
        {"collections.OrderedDict([('x', 1), ('y', 2)])", R"({"x": 1, "y": 2})"},
        // defaultdict is called with its factory, a class, which no map can be built from.
        {"{'k': collections.defaultdict(int)}", "{}"},
        {"collections.Counter('aab')", R"({"a": 2, "b": 1})"},
        {"{'k': 1, 2: 'two', 3.0: 'three', True: 'yes', None: 'none', (1, 'a'): 't'}",
         R"j({"k": 1, "2": "two", "3": "three", "1": "yes", "None": "none", "(1, 'a')": "t"})j"},
        // Protocol 2 writes sets as calls of set and frozenset with a list, not key-value pairs.
        {"{'s': {1, 2}, 'f': frozenset()}", "{}"},
        {"[1, 2]", "{}"},
        {"'text'", "{}"},
    };
    for (const Case& c : cases) {
        std::string pickle = python_pickle(c.expression, 2);
        EXPECT_EQ(r2::_parse_setup(pickle), Json::parse(c.expected)) << c.expression;
    }
    // From protocol 4 sets and frozensets have their own opcodes and come out as JSON arrays.
    EXPECT_EQ(r2::_parse_setup(python_pickle("{'s': {1, 2}, 'f': frozenset()}", 4)),
              Json::parse(R"({"s": [1, 2], "f": []})"));
    // Protocol 2 writes byte strings as a call of _codecs.encode with two arguments, which as a
    // map call fails the block; from protocol 3 on they are byte-string opcodes, read as Latin-1.
    EXPECT_EQ(r2::_parse_setup(python_pickle("{'b': b'\\x00\\xff'}", 2)), Json::object());
    EXPECT_EQ(r2::_parse_setup(python_pickle("{'b': b'\\x00\\xff'}", 3)), Json::parse(R"({"b": "\u0000ÿ"})"));
}

// Protocol-2 pickles written by hand for what CPython's writer never produces.
std::string p2(const std::string& body) { return "\x80\x02"s + body + "."; }
const std::string KV = "X\x01\x00\x00\x00kK\x07"s;  // text "k", int 7
// The GLOBAL opcode 'c' with module and name, each ending in a newline; the cases below rely on
// what the class is called with, not on its name.
const std::string GLOBAL_X = "cgame.setup\nBattleSetup\n";

TEST(ParseSetup, HandMadeStreams) {
    struct Case {
        const char* name;
        std::string payload;
        const char* expected;
    };
    // Pickle opcodes used below: '}' empty dict, ']' empty list, '(' mark, 'u' set items, 's' set
    // item, ')' empty tuple, 0x85 and 0x86 one- and two-item tuples, 'R' reduce, 0x81 NEWOBJ, 'b'
    // BUILD, 'q' and 'h' memo put and get.
    std::vector<Case> cases = {
        {"plain map", p2("}(" + KV + "u"), R"({"k": 7})"},
        {"empty payload", "", "{}"},
        {"no 0x80", "}(" + KV + "u.", "{}"},
        {"class called without arguments", p2(GLOBAL_X + ")R(" + KV + "u"), R"({"k": 7})"},
        {"class called with a map", p2(GLOBAL_X + "}(" + KV + "u\x85R"), R"({"k": 7})"},
        {"class called with pairs", p2(GLOBAL_X + "](X\x01\x00\x00\x00" "aK\x01\x86X\x01\x00\x00\x00" "aK\x02\x86" "e\x85R"s),
         R"({"a": 2})"},
        {"class called with an int", p2(GLOBAL_X + "K\x01\x85R"), "{}"},
        {"class called with two arguments", p2(GLOBAL_X + "}(" + KV + "u}\x86R"), "{}"},
        {"class called with a bad pair", p2(GLOBAL_X + "K\x01\x85\x85\x85R"), "{}"},
        {"class called with an unhashable key", p2(GLOBAL_X + "](]K\x01" "aK\x02\x86" "e\x85R"), "{}"},
        {"an int called", p2("}X\x01\x00\x00\x00kK\x01)Rs"s), "{}"},
        {"NEWOBJ ignores its arguments", p2(GLOBAL_X + "K\x01K\x02\x86\x81(" + KV + "u"), R"({"k": 7})"},
        {"NEWOBJ_EX ignores its arguments", p2(GLOBAL_X + "K\x01\x85}\x92(" + KV + "u"), R"({"k": 7})"},
        {"NEWOBJ of an int", p2("K\x01)\x81"), "{}"},
        {"BUILD with None", p2(GLOBAL_X + ")\x81Nb(" + KV + "u"), R"({"k": 7})"},
        {"BUILD with a state", p2(GLOBAL_X + ")\x81}b(" + KV + "u"), "{}"},
        {"INST without arguments", "\x80\x02(igame\nX\n(" + KV + "u.", R"({"k": 7})"},
        {"INST with two arguments", "\x80\x02(" + KV + "igame\nX\n.", "{}"},
        {"OBJ with a map", "\x80\x02(" + GLOBAL_X + "}(" + KV + "uo.", R"({"k": 7})"},
        {"STACK_GLOBAL", p2("X\x01\x00\x00\x00mX\x01\x00\x00\x00n\x93)R("s + KV + "u"), R"({"k": 7})"},
        {"persistent id", p2("}X\x01\x00\x00\x00kX\x01\x00\x00\x00kQs"s), "{}"},
        {"extension code", p2("}X\x01\x00\x00\x00k\x82\x01s"s), "{}"},
        {"protocol 5", "\x80\x05}(" + KV + "u.", R"({"k": 7})"},
        {"protocol 6", "\x80\x06}(" + KV + "u.", "{}"},
        {"8-bit string in ASCII", p2("}U\x01kU\x02oks"), R"({"k": "ok"})"},
        {"8-bit string above 0x7F", p2("}U\x01kU\x02\xC3\xA9s"), "{}"},
        {"a map inside itself", p2("}q\x00X\x01\x00\x00\x00sh\x00s"s), R"({"s": null})"},
        {"a class never called", p2("}X\x01\x00\x00\x00" "c"s + GLOBAL_X + "s"), R"({"c": null})"},
    };
    // A class called with nothing, with one map or with one list of pairs gives that map, and a
    // repeated key keeps its last value. Any other call, a BUILD with a real state, a persistent
    // id, an extension code, protocol 6, or an 8-bit string above 0x7F fails the whole block. A
    // map stored inside itself and a class never called become null.
    for (const Case& c : cases) {
        EXPECT_EQ(r2::_parse_setup(c.payload), Json::parse(c.expected)) << c.name;
    }
}

TEST(ParseSetup, SearchesEach0x80InTheFirst64Bytes) {
    std::string good = p2("}(" + KV + "u");
    struct Case {
        const char* name;
        std::string payload;
        bool found;
    };
    // Only a 0x80 in the first 64 bytes is tried, each in turn until one reads to a map. Protocol
    // 7 is refused, a pickle that reads to an int is passed over, 0x80 0x80 reads as protocol 128,
    // and a start at 64 is never tried.
    std::vector<Case> cases = {
        {"at 0", good, true},
        {"false start with protocol 7", "\x80\x07garbage" + good, true},
        {"false start that reads to an int", "\x80\x02K\x05." + good, true},
        {"false start inside the pickle's header", "\x00\x80"s + good, true},
        {"real start at 63", std::string(63, 'x') + good, true},
        {"real start at 64", std::string(64, 'x') + good, false},
        {"false starts only", std::string(70, '\x80'), false},
    };
    for (const Case& c : cases) {
        Json got = r2::_parse_setup(c.payload);
        EXPECT_EQ(got, (c.found ? Json{{"k", 7}} : Json::object())) << c.name;
    }
}

TEST(ParseSetup, EveryTruncationGivesAnEmptyMap) {
    std::string pickle = python_pickle("{'avgMmr': 1500, 'mmType': 1, 'playerWaitTimes': {1: 2.5}}", 2);
    ASSERT_FALSE(r2::_parse_setup(pickle).empty());
    // Each proper prefix lacks at least the final stop opcode and must give an empty object, never
    // a partly read map.
    for (size_t cut = 0; cut < pickle.size(); ++cut) {
        EXPECT_EQ(r2::_parse_setup(pickle.substr(0, cut)), Json::object()) << "cut at " << cut;
    }
}

TEST(ParseSetup, SharedPartsCannotExpandWithoutBound) {
    // Each level is a pair of the level below (memo 0), 60 levels: 2^60 leaves when expanded.
    std::string body = "]q\x00"s;
    for (int i = 0; i < 60; ++i) {
        body += "h\x00h\x00\x86q\x00"s;
    }
    std::string payload = p2("}X\x01\x00\x00\x00k"s + body + "s");
    // Expanding every reference separately would take 2^60 steps; the expected empty object shows
    // the conversion gives up and the whole block fails.
    EXPECT_EQ(r2::_parse_setup(payload), Json::object());
    // Nesting beyond what the conversion follows fails the same way.
    std::string deep = "}X\x01\x00\x00\x00k"s;
    // 500 empty lists are pushed, and 499 appends fold each into the one below, leaving a single
    // list nested 500 deep as the value of "k".
    for (int i = 0; i < 500; ++i) {
        deep += "]";
    }
    for (int i = 0; i < 499; ++i) {
        deep += "a";
    }
    EXPECT_EQ(r2::_parse_setup(p2(deep + "s")), Json::object());
}

// ---- maps ----

TEST(Maps, NormKey) {
    // Letters are lowercased, each space becomes an underscore, and other symbols are dropped, so
    // two spaces give two underscores and nothing is trimmed.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"Winter Malinovka", "winter_malinovka"}, {"Dynasty's Pearl", "dynastys_pearl"},
        {"Mt. Hope", "mt_hope"},                  {"Canal", "canal"},
        {"", ""},                                 {"A  B", "a__b"},
    };
    for (const auto& [name, key] : cases) {
        EXPECT_EQ(r2::_norm_key(name), key) << name;
    }
}

TEST(Maps, ResolveMapKey) {
    TempDir dir;
    // Only canal, rockfield, karieri_custom and mines have pictures, named map_<key>.jpg; a key is
    // returned only when its picture exists in the folder.
    for (const char* key : {"canal", "rockfield", "karieri_custom", "mines"}) {
        test_support::write_text(dir / ("map_"s + key + ".jpg"), "jpeg");
    }
    struct Case {
        std::optional<int64_t> id;
        std::optional<std::string> code;
        std::optional<std::string> expected;
    };
    // A known id with a picture wins over the code. An unknown id, none at all, or an id whose key
    // has no picture falls through to the code, which is matched regardless of case and through
    // aliases such as "rudniki". An empty code, a path-like code or no input gives nothing.
    std::vector<Case> cases = {
        {21, std::nullopt, "canal"},
        {21, "rock", "canal"},
        {999999, "rock", "rockfield"},
        {999999, "ROCK", "rockfield"},
        {std::nullopt, "Rock", "rockfield"},
        {std::nullopt, "rudniki", "mines"},
        {std::nullopt, "karieri", std::nullopt},  // alias "copperfield" has no picture
        {std::nullopt, "Karieri_Custom", "karieri_custom"},
        {19, std::nullopt, std::nullopt},        // "winter_malinovka" has no picture
        {19, "rudniki", "mines"},
        {std::nullopt, "", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "../map_canal", std::nullopt},
    };
    for (const Case& c : cases) {
        // The view points into the case's own string, which stays alive for the call.
        std::optional<std::string_view> code;
        if (c.code) {
            code = *c.code;
        }
        EXPECT_EQ(r2::resolve_map_key(c.id, code, dir.path()), c.expected)
            << (c.id ? *c.id : -1) << " " << c.code.value_or("-");
    }
    // A folder that does not exist gives nothing, even for a known id.
    EXPECT_EQ(r2::resolve_map_key(21, std::nullopt, dir / "missing"), std::nullopt);
}

TEST(Maps, Calibration) {
    r2::MapCalib canal = r2::map_calib("canal");
    EXPECT_EQ(canal.cx, 0.499);
    EXPECT_EQ(canal.cy, 0.497);
    EXPECT_EQ(canal.hx, 0.44);
    EXPECT_EQ(canal.hy, 0.436);
    EXPECT_EQ(r2::map_calib("copperfield").hy, 0.342);
    EXPECT_EQ(r2::map_calib("himmelsdorf").cx, 0.436);
    EXPECT_EQ(r2::MAP_CALIB.size(), 16u);
    // The table holds 16 keys; no key, an empty key or an unknown one gives the default 0.5, 0.5,
    // 0.44, 0.44.
    for (std::optional<std::string_view> key : {std::optional<std::string_view>(), std::optional<std::string_view>(""),
                                               std::optional<std::string_view>("atlantis")}) {
        r2::MapCalib got = r2::map_calib(key);
        EXPECT_EQ(got.cx, 0.5);
        EXPECT_EQ(got.cy, 0.5);
        EXPECT_EQ(got.hx, 0.44);
        EXPECT_EQ(got.hy, 0.44);
    }
    // map_calib_json writes the four fields as a JSON object under the same names.
    EXPECT_EQ(r2::map_calib_json(r2::map_calib("mines")), Json::parse(R"({"cx":0.496,"cy":0.493,"hx":0.396,"hy":0.406})"));
}

}  // namespace

// ---- a simulated battle against what the simulator wrote ----

namespace sim {

// Everything compare checks, gathered in one pass over the packets. Samples and turret rows are
// keyed by the entity id as text so they line up with the keys of the truth file's JSON objects.
struct Decoded {
    size_t packets = 0;
    double max_time = 0;
    std::optional<std::string> setup_payload;
    std::vector<uint32_t> creation_order;
    std::map<uint32_t, std::vector<std::string>> names;
    std::map<std::string, std::vector<std::array<double, 4>>> samples;
    std::map<std::string, std::vector<std::array<double, 2>>> turret;
    std::vector<std::array<double, 3>> aim;
    std::vector<std::tuple<double, uint32_t, uint32_t>> shots;  // t, shooter, projectile
    std::map<uint32_t, std::pair<double, double>> impacts;
    std::vector<std::tuple<double, uint32_t, uint32_t, int>> damage;
    std::vector<std::tuple<double, uint32_t, int, int>> crits;
    std::vector<std::array<double, 2>> reloads;
};

// Walks every packet of the member's stream and hands each type to its decoder, dropping payloads
// that fail; an event is decoded once for its header and again for its body, by code.
Decoded decode(std::string_view member) {
    Decoded d;
    for (const r2::Packet& p : r2::_iter_packets(r2::packet_stream(member))) {
        ++d.packets;
        // Packet times of 100000 or more do not count toward the duration.
        if (p.time > d.max_time && p.time < 100000) {
            d.max_time = p.time;
        }
        // Only the first type-0 packet's payload is kept as the setup block.
        if (p.type == 0 && !d.setup_payload) {
            d.setup_payload = std::string(p.payload);
        } else if (p.type == r2::_T_SPAWN) {
            if (auto s = r2::decode_spawn(p.payload)) {
                d.creation_order.push_back(s->entity_id);
                d.names[s->entity_id] = s->names;
            }
        } else if (p.type == r2::_T_POS) {
            if (auto pos = r2::decode_position(p.payload)) {
                d.samples[std::to_string(pos->entity_id)].push_back({p.time, pos->x, pos->z, pos->hull_yaw});
            }
        } else if (p.type == r2::_T_TURRET) {
            if (auto t = r2::decode_turret(p.payload)) {
                d.turret[std::to_string(t->entity_id)].push_back({p.time, t->angle});
            }
        } else if (p.type == r2::_T_AIM) {
            if (auto a = r2::decode_aim(p.payload)) {
                d.aim.push_back({p.time, a->x, a->z});
            }
        } else if (p.type == r2::_T_EVENT) {
            auto e = r2::decode_event(p.payload);
            if (!e) {
                continue;
            }
            if (e->code == r2::_EVT_SHOT) {
                if (auto s = r2::decode_shot(e->body)) {
                    // A shot without a projectile is recorded with projectile 0.
                    d.shots.emplace_back(p.time, s->shooter, s->projectile.value_or(0));
                }
            } else if (e->code == r2::_EVT_PROJECTILE) {
                if (auto i = r2::decode_impact(e->body)) {
                    // Impacts are keyed by projectile, so a later impact of the same projectile
                    // replaces the earlier one.
                    d.impacts[i->projectile] = {i->x, i->z};
                }
            } else if (e->code == r2::_EVT_DAMAGE) {
                if (auto dm = r2::decode_damage(e->body)) {
                    d.damage.emplace_back(p.time, dm->attacker, dm->target, dm->points);
                }
            } else if (e->code == r2::_EVT_CRIT) {
                if (auto c = r2::decode_crit(e->body)) {
                    d.crits.emplace_back(p.time, c->target, c->module, c->severity);
                }
            } else if (e->code == r2::_EVT_GUN) {
                if (auto g = r2::decode_gun_state(e->body)) {
                    d.reloads.push_back({p.time, g->reload});
                }
            }
        }
    }
    return d;
}

template <typename T>
std::vector<T> sorted(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Checks one simulated replay against the truth JSON written beside it. Readability comes first,
// then member size, packet count, duration, setup keys, spawns and names, then positions, turret
// angles, aim, shots, impacts, damage, crits and reloads.
void compare(const fs::path& replay, const Json& truth) {
    auto member = r2::read_data_stream(replay);
    const Json& expected = truth["expected"];
    // Readability must match the truth, and an unreadable replay ends the check there.
    ASSERT_EQ(member.has_value(), expected["readable"].get<bool>());
    if (!member) {
        return;
    }
    EXPECT_EQ(member->size(), truth["stream"]["member_size"].get<size_t>());
    Decoded d = decode(*member);
    EXPECT_EQ(d.packets, expected["packets_yielded"].get<size_t>());
    // The largest in-range packet time, rounded half to even at one decimal, must equal the
    // truth's duration.
    EXPECT_EQ(core::round_half_even(d.max_time, 1), expected["duration"].get<double>());

    ASSERT_TRUE(d.setup_payload);
    Json setup = r2::_parse_setup(*d.setup_payload);
    for (const char* key : {"avgMmr", "mmType", "battleLevel", "playerWaitTimes"}) {
        EXPECT_EQ(setup[key], truth["setup"][key]) << key;
    }

    EXPECT_EQ(d.creation_order, truth["creation_order"].get<std::vector<uint32_t>>());
    for (const Json& entity : truth["entities"]) {
        auto eid = entity["eid"].get<uint32_t>();
        // operator[] inserts an empty list for an entity that never spawned, so has() then simply
        // fails for it.
        const auto& names = d.names[eid];
        auto has = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); };
        EXPECT_TRUE(has(entity["stream_nickname"].get<std::string>())) << eid;
        // A clan tag that is not a string counts as empty, and tags under two characters are not
        // checked because names shorter than 2 are never extracted.
        std::string clan = entity["clan_tag"].is_string() ? entity["clan_tag"].get<std::string>() : "";
        if (clan.size() >= 2) {
            EXPECT_TRUE(has(clan)) << eid << " " << clan;
        }
    }

    // The same number of entities must have positions, and each one's samples must match exactly:
    // time, x, z and yaw.
    EXPECT_EQ(d.samples.size(), truth["samples"].size());
    for (const auto& [eid, points] : truth["samples"].items()) {
        EXPECT_EQ(d.samples[eid], (points.get<std::vector<std::array<double, 4>>>())) << eid;
    }
    for (const auto& [eid, samples] : truth["turret"].items()) {
        const auto& got = d.turret[eid];
        ASSERT_EQ(got.size(), samples.size()) << eid;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i][0], samples[i][0].get<double>());
            // Times must match exactly, while angles may differ by up to 1e-9.
            EXPECT_NEAR(got[i][1], samples[i][1].get<double>(), 1e-9);
        }
    }
    EXPECT_EQ(d.aim, (truth["aim"].get<std::vector<std::array<double, 3>>>()));

    std::vector<std::tuple<double, uint32_t, uint32_t>> shots;
    for (const Json& s : truth["shots"]) {
        shots.emplace_back(s["t"].get<double>(), s["shooter"].get<uint32_t>(), s["projectile"].get<uint32_t>());
        // An impact is checked only if the truth has one and it came no later than the last packet
        // time, since a cut stream can end first.
        if (s["impact"].is_array() && s["impact_t"].get<double>() <= d.max_time) {
            auto it = d.impacts.find(s["projectile"].get<uint32_t>());
            ASSERT_NE(it, d.impacts.end());
            EXPECT_EQ(it->second.first, s["impact"][0].get<double>());
            EXPECT_EQ(it->second.second, s["impact"][1].get<double>());
        }
    }
    std::vector<std::tuple<double, uint32_t, uint32_t>> shots_in_stream;
    for (const auto& s : shots) {
        // Shots after the last packet time cannot be in the stream, so they are dropped from the
        // expected list.
        if (std::get<0>(s) <= d.max_time) {
            shots_in_stream.push_back(s);
        }
    }
    EXPECT_EQ(sorted(d.shots), sorted(shots_in_stream));

    std::vector<std::tuple<double, uint32_t, uint32_t, int>> damage;
    for (const Json& h : truth["damage"]) {
        // Only recorded hits are expected, and a hit marked duplicate is expected twice, because
        // each damage event found is reported.
        if (!h["recorded"].get<bool>()) {
            continue;
        }
        auto row = std::make_tuple(h["t"].get<double>(), h["attacker"].get<uint32_t>(), h["target"].get<uint32_t>(),
                                   h["points"].get<int>());
        damage.push_back(row);
        if (h["duplicate"].get<bool>()) {
            damage.push_back(row);
        }
    }
    EXPECT_EQ(sorted(d.damage), sorted(damage));

    std::vector<std::tuple<double, uint32_t, int, int>> crits;
    for (const Json& c : truth["crits"]) {
        // A module hit is written with its hit; hits the stream does not show take theirs along.
        bool shown = std::any_of(truth["damage"].begin(), truth["damage"].end(), [&](const Json& h) {
            return h["recorded"].get<bool>() && h["t"] == c["t"] && h["target"] == c["target"];
        });
        if (!shown) {
            continue;
        }
        crits.emplace_back(c["t"].get<double>(), c["target"].get<uint32_t>(), c["module"].get<int>(),
                           c["severity"].get<int>());
    }
    EXPECT_EQ(sorted(d.crits), sorted(crits));

    std::vector<std::array<double, 2>> reloads;
    for (const Json& g : truth["gun_states"]) {
        int state = g[1].get<int>();
        double reload = g[2].get<double>();
        // Mirrors decode_gun_state's filter: only states 0 and 3 with a reload strictly between 1
        // and 60.
        if ((state == 0 || state == 3) && reload > 1.0 && reload < 60.0) {
            reloads.push_back({g[0].get<double>(), reload});
        }
    }
    // At least one reload must survive the filter; otherwise the comparison below would pass with
    // nothing checked.
    EXPECT_FALSE(reloads.empty());
    EXPECT_EQ(d.reloads, reloads);
}

}  // namespace sim

TEST(SimulatedBattle, DecodesWhatTheSimulatorWrote) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
    };
    // Two whole battles with different endings, durations and options, then three built with a
    // --broken kind: truncated, no-member and bad-magic.
    std::vector<Case> cases = {
        {{"--seed", "1", "--ending", "clutch", "--duration", "120"}},
        {{"--seed", "2", "--ending", "plain", "--duration", "90", "--author-rate", "60"}},
        {{"--seed", "3", "--broken", "truncated", "--duration", "90"}},
        {{"--seed", "4", "--broken", "no-member", "--duration", "90"}},
        {{"--seed", "5", "--broken", "bad-magic", "--duration", "90"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        fs::path replay = dir / ("sim" + std::to_string(n) + ".wotbreplay");
        // n is incremented only here, so the replay and truth files of one case share the same
        // number.
        fs::path truth = dir / ("sim" + std::to_string(n++) + ".json");
        std::vector<std::string> args = {"battle-sim", "--out", replay.string(), "--truth", truth.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        test_support::forge(args);
        // Each case is traced by its seed and by its ending or broken kind, which are args[1] and
        // args[3].
        SCOPED_TRACE(c.args[1] + " " + c.args[3]);
        sim::compare(replay, Json::parse(core::read_file(truth)));
    }
}
