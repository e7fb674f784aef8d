// The author's track: the pickle skip against what CPython's pickle writes at every protocol (the
// end offsets come from pickletools, not from us), the second framing of the body on hand-made
// bytes at and beside each acceptance limit, the sample filter, the path rules, the container
// checks, and simulated battles whose expected track comes from the simulator's own model.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "core/fs.h"
#include "core/text.h"
#include "korvane_agent/formats/replay_2d/packets.h"
#include "korvane_agent/formats/replay_telemetry/author_track.h"
#include "support/forge.h"
#include "support/zip_writer.h"

namespace rt = korvane_agent::replay_telemetry;
namespace fs = std::filesystem;
using core::Json;
using namespace std::string_literals;
using test_support::TempDir;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

std::string le32(uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    return out;
}

std::string le64(uint64_t v) { return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32)); }

std::string f32(double v) {
    float f = static_cast<float>(v);
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return le32(bits);
}

std::string from_hex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// A protocol-2 pickle of an empty dict: PROTO 2, EMPTY_DICT, BINPUT 0, STOP.
const std::string PICKLE = "\x80\x02}q\x00."s;

// First and third words of all 0xFF make every misaligned reading of a header see a length far
// above the limit (or, one byte early, 7423 bytes, more than these bodies hold), so only the
// intended base can frame a body.
std::string frame(const std::string& payload, uint32_t first = 0xFFFFFFFF) {
    return le32(first) + le32(static_cast<uint32_t>(payload.size())) + le32(0xFFFFFFFF) + payload;
}

std::string sample(double t, uint64_t key, double x, double y, double z) {
    return f32(t) + le32(0) + le64(key) + f32(x) + f32(y) + f32(z);
}

// 28 bytes that are no sample (the time is NaN), so they count as frames and nothing else.
const std::string NOT_A_SAMPLE(28, '\xFF');

struct Pt {
    double t, x, z;
};

// A body: the pickle, then `frames` frames: the samples of `key` first, then fillers.
std::string body_of(const std::vector<std::string>& payloads, size_t at_least = 101) {
    std::string body = PICKLE;
    for (const std::string& p : payloads) {
        body += frame(p);
    }
    for (size_t i = payloads.size(); i < at_least; ++i) {
        body += frame(NOT_A_SAMPLE);
    }
    return body;
}

std::string body_of_track(const std::vector<Pt>& points, uint64_t key = 7) {
    std::vector<std::string> payloads;
    for (const Pt& p : points) {
        payloads.push_back(sample(p.t, key, p.x, 5.0, p.z));
    }
    return body_of(payloads);
}

// The points of a track as [t, x, z] triples.
std::vector<std::array<double, 3>> points_of(const Json& track) {
    std::vector<std::array<double, 3>> out;
    for (const Json& p : track["points"]) {
        out.push_back({p[0].get<double>(), p[1].get<double>(), p[2].get<double>()});
    }
    return out;
}

using test_support::write_zip;

std::string member_with(const std::string& header, const std::string& body) {
    return le32(0x12345678) + le32(0) + le32(static_cast<uint32_t>(header.size())) + header + body;
}

// ---- the pickle skip ----

// Pickles written by CPython at protocols 0 to 5, plus hand-made streams for the opcodes CPython 3
// no longer writes (8-bit strings, INST, OBJ, DUP, the 8-byte-length forms it uses only past
// 4 GiB). For each, pickletools gives the offset just after STOP and the opcodes it contains;
// "opcodes" lists every opcode pickletools knows.
const char* PICKLE_CASES = R"PY(
import collections, copyreg, io, json, pickle, pickletools, sys

class Plain:
    pass

class WithNewArgsEx:
    def __new__(cls, *args, **kwargs):
        return object.__new__(cls)
    def __getnewargs_ex__(self):
        return ((1,), {"k": 2})

class Persistent(pickle.Pickler):
    def persistent_id(self, obj):
        return obj[4:] if isinstance(obj, str) and obj.startswith("pid:") else None

def dumps(value, protocol, pickler=pickle.Pickler, **kwargs):
    out = io.BytesIO()
    pickler(out, protocol, **kwargs).dump(value)
    return out.getvalue()

copyreg.add_extension("collections", "OrderedDict", 1)
copyreg.add_extension("collections", "Counter", 300)
copyreg.add_extension("collections", "deque", 70000)
obj = Plain()
obj.a = [1, "x"]
shared = [str(i) * 2 for i in range(300)]
recursive = ([],)
recursive[0].append(recursive)
values = {
    "ints": [0, 1, 255, 256, 65535, 65536, -1, 2**31, -2**31 - 1, 2**63, -2**70, 2**2100],
    "floats": [1.5, -0.0, 1e300, float("inf")],
    "text": ["abc", "текст", "x" * 300, "a.b\nc"],
    "bytes": [b"\x00\xff", b"y" * 300, bytearray(b"ab")],
    "singletons": [None, True, False],
    "tuples": [(), (1,), (1, 2), (1, 2, 3), (1, 2, 3, 4)],
    "containers": [{"k": [1, {2: 3}], "j": None}, {1, 2}, frozenset({"f"}), [[]]],
    "shared": [shared, shared, shared[-1], {"d": 1}],
    "recursive": recursive,
    "classes": [collections.OrderedDict, collections.Counter, collections.deque, Plain],
    "objects": [obj, collections.OrderedDict(a=1), WithNewArgsEx()],
    "big": list(range(20000)),
}
cases = []
for name, value in values.items():
    for protocol in range(6):
        cases.append((f"{name}_p{protocol}", dumps(value, protocol)))
for protocol in range(6):
    cases.append((f"persistent_p{protocol}", dumps(["pid:abc", "plain"], protocol, Persistent)))
cases.append(("out_of_band_p5", dumps([pickle.PickleBuffer(b"ro"), pickle.PickleBuffer(bytearray(b"rw"))], 5,
                                      buffer_callback=lambda buffer: False)))
cases.append(("hand_string8", b"(S'a.b'\nT\x03\x00\x00\x00a.bU\x02.\nl."))
cases.append(("hand_inst_obj_dup", b"(i__main__\nPlain\n(c__main__\nPlain\noN2\x94."))
cases.append(("hand_8byte_lengths", b"\x8d\x02\x00\x00\x00\x00\x00\x00\x00h.\x8e\x01\x00\x00\x00\x00\x00\x00\x00.\x86."))
cases.append(("hand_newline_args", b"I12\nL-3L\nF0.5\nV.\n\x8c\x01.g0\np1\nP.\n0\x8a\x01.\x8b\x01\x00\x00\x00..\x88."))
out = {"opcodes": sorted(ord(op.code) for op in pickletools.opcodes), "cases": []}
for name, data in cases:
    ops, end = set(), None
    for op, _, pos in pickletools.genops(io.BytesIO(data)):
        ops.add(ord(op.code))
        if op.name == "STOP":
            end = pos + 1
    out["cases"].append({"name": name, "hex": data.hex(), "end": end, "ops": sorted(ops)})
sys.stdout.write(json.dumps(out))
)PY";

const Json& pickle_cases() {
    static Json cases = [] {
        auto result = test_support::run_shell("python3 -c " + test_support::shell_quote(PICKLE_CASES));
        EXPECT_EQ(result.status, 0) << result.err;
        return Json::parse(result.out);
    }();
    return cases;
}

TEST(StreamStart, EndsJustAfterStopForEveryProtocolAndOpcode) {
    const Json& all = pickle_cases();
    std::set<int> seen;
    for (const Json& c : all["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        std::string pickle = from_hex(c["hex"].get<std::string>());
        size_t end = c["end"].get<size_t>();
        // A PROTO 2 in front makes the first 80 02 of the body; the pickle's own PROTO follows.
        std::string body = "\x80\x02"s + pickle + "\x00\x80\x02\xFF tail"s;
        EXPECT_EQ(rt::_stream_start(body), static_cast<int64_t>(2 + end));
        for (const Json& op : c["ops"]) {
            seen.insert(op.get<int>());
        }
        // Every cut before the STOP ends the walk without a start. Long pickles are cut at a
        // stride and at every one of their last bytes.
        std::string whole = "\x80\x02"s + pickle.substr(0, end);
        for (size_t n = 0; n < whole.size(); n += whole.size() > 4096 ? 97 : 1) {
            ASSERT_EQ(rt::_stream_start(std::string_view(whole).substr(0, n)), -1) << "cut at " << n;
        }
        for (size_t n = whole.size() > 64 ? whole.size() - 64 : 0; n < whole.size(); ++n) {
            ASSERT_EQ(rt::_stream_start(std::string_view(whole).substr(0, n)), -1) << "cut at " << n;
        }
    }
    // The cases exercise every opcode there is, so the table above misses none of them.
    std::set<int> every;
    for (const Json& op : all["opcodes"]) {
        every.insert(op.get<int>());
    }
    EXPECT_EQ(seen, every);
    EXPECT_EQ(every.size(), 68u);
}

TEST(StreamStart, EveryByteThatIsNoOpcodeFailsTheWalk) {
    std::set<int> known;
    for (const Json& op : pickle_cases()["opcodes"]) {
        known.insert(op.get<int>());
    }
    for (int b = 0; b < 256; ++b) {
        if (known.count(b) != 0) {
            continue;
        }
        std::string body = "\x80\x02"s + static_cast<char>(b) + "N."s;
        EXPECT_EQ(rt::_stream_start(body), -1) << "byte " << b;
    }
}

TEST(StreamStart, HandMadeBodies) {
    struct Case {
        const char* what;
        std::string body;
        int64_t start;
    };
    const std::vector<Case> cases = {
        {"empty body", "", -1},
        {"no 80 02 anywhere", "\x80\x03N.\x80"s, -1},
        {"80 02 as the last two bytes", "ab\x80\x02"s, -1},
        {"STOP right after PROTO", "\x80\x02."s, 3},
        {"the first 80 02 counts, not an earlier 80 03", "xy\x80\x03\x80\x02N.\x80\x02."s, 8},
        {"a STOP inside an argument is not the end", "\x80\x02X\x01\x00\x00\x00.N."s, 10},
        {"INT without its newline", "\x80\x02I12"s, -1},
        {"GLOBAL with one line only", "\x80\x02" "cmodule\nname"s, -1},
        {"GLOBAL with both lines", "\x80\x02" "cmodule\nname\n."s, 16},
        {"BINUNICODE length one past the end", "\x80\x02X\x02\x00\x00\x00."s, -1},
        {"BINUNICODE length 2^32 - 1", "\x80\x02X\xFF\xFF\xFF\xFF."s, -1},
        {"BINSTRING with a negative length", "\x80\x02T\xFF\xFF\xFF\xFF."s, -1},
        {"BINBYTES8 length 2^64 - 1 must not wrap", "\x80\x02\x8e"s + le64(~0ull) + "N."s, -1},
        {"BINUNICODE8 length 2^63", "\x80\x02\x8d"s + le64(1ull << 63) + "N."s, -1},
        {"BYTEARRAY8 length that wraps to 1 when added", "\x80\x02\x96"s + le64(~0ull - 10) + "N."s, -1},
        {"FRAME argument cut", "\x80\x02\x95\x01\x00."s, -1},
        {"LONG4 of length 1", "\x80\x02\x8b\x01\x00\x00\x00\x05."s, 9},
        {"truncated BININT2", "\x80\x02M\x01"s, -1},
        {"PROTO cut off", "\x80\x02\x80"s, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rt::_stream_start(c.body), c.start) << c.what;
    }
}

// ---- the second framing ----

struct Framed {
    std::string body;
    size_t start;
    size_t first_frame;  // offset of the first real frame
};

// The pickle, `filler` bytes of 0xFF (or, for -1, the frames starting on the STOP byte), then
// `count` frames of 28 bytes.
Framed framed_body(int filler, size_t count) {
    Framed f;
    f.start = PICKLE.size();
    if (filler < 0) {
        f.body = PICKLE.substr(0, PICKLE.size() - 1);
    } else {
        f.body = PICKLE + std::string(static_cast<size_t>(filler), '\xFF');
    }
    f.first_frame = f.body.size();
    for (size_t i = 0; i < count; ++i) {
        std::string fr = frame(sample(1.0 + i, 9, 10, 5, 10), 0xFFFFFF00u | static_cast<uint32_t>(i & 0xFF));
        if (filler < 0 && i == 0) {
            fr[0] = '.';  // this frame's first byte doubles as the pickle's STOP
        }
        f.body += fr;
    }
    return f;
}

TEST(AuthorFrames, TriesTheFiveBasesInOrder) {
    for (int filler : {0, 1, 2, 3, -1}) {
        SCOPED_TRACE("filler " + std::to_string(filler));
        Framed f = framed_body(filler, 120);
        ASSERT_EQ(rt::_stream_start(f.body), static_cast<int64_t>(f.start));
        std::vector<rt::Frame> frames = rt::_iter_packets(f.body, f.start);
        ASSERT_EQ(frames.size(), 120u);
        for (size_t i = 0; i < frames.size(); ++i) {
            uint32_t first = 0xFFFFFF00u | static_cast<uint32_t>(i & 0xFF);
            if (filler < 0 && i == 0) {
                first = 0xFFFFFF2Eu;
            }
            EXPECT_EQ(frames[i].first_word, first);
            // A view into the body at the frame's payload, not a copy.
            EXPECT_EQ(frames[i].payload.data(), f.body.data() + f.first_frame + i * 40 + 12);
            EXPECT_EQ(frames[i].payload.size(), 28u);
        }
    }
}

TEST(AuthorFrames, FramesParseFromStartPlusTwoOnly) {
    // Bases start and start + 1 fail on the filler; start + 2 frames the body.
    Framed f = framed_body(2, 101);
    auto frames = rt::_iter_packets(f.body, f.start);
    ASSERT_EQ(frames.size(), 101u);
    EXPECT_EQ(frames[0].payload.data(), f.body.data() + f.start + 2 + 12);
    ASSERT_TRUE(rt::_track_from_body(f.body).has_value());
}

TEST(AuthorFrames, AcceptanceLimits) {
    struct Case {
        const char* what;
        size_t frames;
        std::string tail;
        size_t expected;
    };
    const std::vector<Case> cases = {
        {"exactly 100 frames", 100, "", 0},
        {"101 frames", 101, "", 101},
        {"11 bytes left: too short for a header", 101, std::string(11, '\0'), 101},
        {"12 bytes left whose length runs past the end", 101, le32(0) + le32(1) + le32(0), 101},
        {"16 bytes left", 101, std::string(16, '\xFF'), 101},
        {"17 bytes left", 101, std::string(17, '\xFF'), 0},
        {"length 500000 with its payload", 101, frame(std::string(500000, '\xFF')), 102},
        {"length 500001 with its payload stops the walk", 101, frame(std::string(500001, '\xFF')), 0},
    };
    for (const Case& c : cases) {
        Framed f = framed_body(0, c.frames);
        f.body += c.tail;
        EXPECT_EQ(rt::_iter_packets(f.body, f.start).size(), c.expected) << c.what;
    }
}

TEST(AuthorFrames, BasesOutsideTheBody) {
    // Frames from offset 0: the base before it is skipped, not read.
    std::string body;
    for (int i = 0; i < 101; ++i) {
        body += frame(NOT_A_SAMPLE);
    }
    EXPECT_EQ(rt::_iter_packets(body, 0).size(), 101u);
    EXPECT_TRUE(rt::_iter_packets(body, body.size()).empty());
    EXPECT_TRUE(rt::_iter_packets(body, body.size() + 1).empty());
    EXPECT_TRUE(rt::_iter_packets(body, std::numeric_limits<size_t>::max()).empty());
    EXPECT_TRUE(rt::_iter_packets("", 0).empty());
}

// ---- samples and the path ----

TEST(Sample, Filter) {
    struct Case {
        double t, x, y, z;
        bool kept;
    };
    const std::vector<Case> cases = {
        {0.0, 10, 5, 10, true},       {3599.9, 10, 5, 10, true},    {3600, 10, 5, 10, false},
        {-0.001, 10, 5, 10, false},   {1, 799.9, 5, 0, true},       {1, 800, 5, 0, false},
        {1, -800, 5, 0, false},       {1, 0, 5, 799.9, true},       {1, 0, 5, -800, false},
        {1, 10, -59.9, 10, true},     {1, 10, -60, 10, false},      {1, 10, 319.9, 10, true},
        {1, 10, 320, 10, false},      {1, 1, 5, -1, false},         {1, 0, 5, 0, false},
        {1, 1.0001, 5, 0, true},      {1, 0, 5, -1.0001, true},     {NaN, 10, 5, 10, false},
        {1, NaN, 5, 10, false},       {1, 10, NaN, 10, false},      {1, 10, 5, NaN, false},
        {Inf, 10, 5, 10, false},      {1, -Inf, 5, 10, false},
    };
    for (const Case& c : cases) {
        auto s = rt::_sample(sample(c.t, 0x0000000100000002ull, c.x, c.y, c.z));
        EXPECT_EQ(s.has_value(), c.kept) << c.t << " " << c.x << " " << c.y << " " << c.z;
        if (s) {
            EXPECT_EQ(s->key, 0x0000000100000002ull);
            EXPECT_EQ(s->time, static_cast<float>(c.t));
            EXPECT_EQ(s->x, static_cast<float>(c.x));
            EXPECT_EQ(s->z, static_cast<float>(c.z));
        }
    }
    std::string p = sample(1, 1, 10, 5, 10);
    EXPECT_FALSE(rt::_sample(p.substr(0, 27)).has_value());
    EXPECT_TRUE(rt::_sample(p + "longer payloads are read too").has_value());
}

// n samples from t = 1 s and x = x0, every 0.5 s and `dx` metres along x, at z = -50.
std::vector<Pt> straight(size_t n, double dx = 1.0, double x0 = 100.0) {
    std::vector<Pt> out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back({1.0 + 0.5 * static_cast<double>(i), x0 + dx * static_cast<double>(i), -50.0});
    }
    return out;
}

TEST(Track, SevenPointsAreNotATrackEight) {
    EXPECT_FALSE(rt::_track_from_body(body_of_track(straight(7))).has_value());
    auto track = rt::_track_from_body(body_of_track(straight(8)));
    ASSERT_TRUE(track.has_value());
    EXPECT_EQ(core::dump(*track, core::JsonStyle::compact_ascii),
              R"({"points":[[1.0,100.0,-50.0],[1.5,101.0,-50.0],[2.0,102.0,-50.0],[2.5,103.0,-50.0],)"
              R"([3.0,104.0,-50.0],[3.5,105.0,-50.0],[4.0,106.0,-50.0],[4.5,107.0,-50.0]],)"
              R"("bounds":[100.0,-50.0,107.0,-50.0],"duration":4.5})");
    // Seven usable samples among others that the filter drops are still seven.
    std::vector<std::string> payloads;
    for (const Pt& p : straight(7)) {
        payloads.push_back(sample(p.t, 7, p.x, 5, p.z));
        payloads.push_back(sample(p.t + 0.1, 7, 0.5, 5, 0.5));  // at the origin
    }
    EXPECT_FALSE(rt::_track_from_body(body_of(payloads)).has_value());
}

TEST(Track, ThinnedToTheLimitAtEvenSteps) {
    // 3000 samples, 0.5 s and 0.5 m apart, all kept by the time and distance rules.
    auto track = rt::_track_from_body(body_of_track(straight(3000, 0.5, -700.0)));
    ASSERT_TRUE(track.has_value());
    auto got = points_of(*track);
    ASSERT_EQ(got.size(), 1200u);
    const std::vector<double> first_indices = {0, 2, 5, 7, 10, 12, 15};
    for (size_t i = 0; i < first_indices.size(); ++i) {
        EXPECT_EQ(got[i][0], 1.0 + 0.5 * first_indices[i]) << i;
    }
    for (size_t i = 0; i < got.size(); ++i) {
        double index = std::floor(static_cast<double>(i) * 2.5);
        ASSERT_EQ(got[i], (std::array<double, 3>{1.0 + 0.5 * index, -700.0 + 0.5 * index, -50.0})) << i;
    }
    // Bounds and duration are those of the points kept (the last is index 2997), not of the path.
    EXPECT_EQ((*track)["bounds"], Json::parse("[-700.0, -50.0, 798.5, -50.0]"));
    EXPECT_EQ((*track)["duration"].get<double>(), 1499.5);

    // A smaller limit; exactly the limit is left alone.
    auto small = rt::_track_from_body(body_of_track(straight(20)), 8);
    ASSERT_TRUE(small.has_value());
    auto picked = points_of(*small);
    ASSERT_EQ(picked.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(picked[i][1], 100.0 + std::floor(static_cast<double>(i) * 2.5));
    }
    EXPECT_EQ(points_of(*rt::_track_from_body(body_of_track(straight(20)), 20)).size(), 20u);
    EXPECT_FALSE(rt::_track_from_body(body_of_track(straight(20)), 0).has_value());
}

TEST(Track, TimeAndDistanceRules) {
    struct Case {
        const char* what;
        std::vector<Pt> samples;
        std::vector<double> kept_times;  // in addition to the 8 trailing points every case has
    };
    const std::vector<Case> cases = {
        {"0.2 s after the last kept one: skipped; the next compared with the kept one",
         {{1.0, 10, 10}, {1.2, 11, 10}, {1.3, 12, 10}},
         {1.0, 1.3}},
        {"0.24 s after a kept one is still too close", {{1.0, 10, 10}, {1.24, 11, 10}, {1.25, 12, 10}}, {1.0, 1.25}},
        {"a jump farther than 45 m is skipped and does not move the reference",
         {{1.0, 10, 10}, {2.0, 60, 10}, {3.0, 54.9, 10}},
         {1.0, 3.0}},
        {"exactly 45 m is kept", {{1.0, 10, 10}, {2.0, 55, 10}}, {1.0, 2.0}},
        {"distance in the x-z plane: 3-4-5 scaled", {{1.0, 10, 10}, {2.0, 37, 46.1}, {3.0, 37, 46}}, {1.0, 3.0}},
        {"after a jump every later far sample is skipped", {{1.0, 10, 10}, {2.0, 100, 10}, {3.0, 101, 10}}, {1.0}},
        {"stream order does not matter: sorted by time", {{3.0, 12, 10}, {1.0, 10, 10}, {2.0, 11, 10}}, {1.0, 2.0, 3.0}},
        {"equal times: the smaller x first, then z",
         {{1.0, 12, 10}, {1.0, 11, 12}, {1.0, 11, 11}, {2.0, 11, 10}},
         {1.0, 2.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Pt> all = c.samples;
        // Eight more points close to the first kept one, late enough to follow every case.
        for (int i = 0; i < 8; ++i) {
            all.push_back({10.0 + i, 10.0, 10.0 + i});
        }
        auto track = rt::_track_from_body(body_of_track(all));
        ASSERT_TRUE(track.has_value());
        auto got = points_of(*track);
        std::vector<double> times;
        for (size_t i = 0; i + 8 < got.size(); ++i) {
            times.push_back(got[i][0]);
        }
        std::vector<double> expected;
        for (double t : c.kept_times) {
            expected.push_back(core::round_half_even(static_cast<float>(t), 2));
        }
        EXPECT_EQ(times, expected);
        if (std::string(c.what).rfind("equal times", 0) == 0) {
            EXPECT_EQ(got[0][1], 11.0);
            EXPECT_EQ(got[0][2], 11.0);
        }
    }
}

TEST(Track, RoundsHalfToEvenOnTheExactValue) {
    // 1.125 and 2.375 are exact in binary: ties go to the even digit. 0.35f is slightly below
    // 0.35, so it rounds down although the decimal looks like a tie.
    std::vector<Pt> pts = {{1.125, 2.25, 0.35}, {2.375, -2.25, 10.05}, {3.0, 2.75, -0.25}};
    for (int i = 0; i < 8; ++i) {
        pts.push_back({10.0 + i, 2.0, 1.5});
    }
    auto track = rt::_track_from_body(body_of_track(pts));
    ASSERT_TRUE(track.has_value());
    auto got = points_of(*track);
    EXPECT_EQ(got[0], (std::array<double, 3>{1.12, 2.2, 0.3}));
    EXPECT_EQ(got[1], (std::array<double, 3>{2.38, -2.2, 10.1}));  // 10.05f is a little above 10.05
    EXPECT_EQ(got[2], (std::array<double, 3>{3.0, 2.8, -0.2}));
    EXPECT_EQ((*track)["bounds"], Json::array({-2.2, -0.2, 2.8, 10.1}));
    EXPECT_EQ((*track)["duration"].get<double>(), 17.0);
}

TEST(Track, OwnerIsTheEntityWithMostSamples) {
    auto payloads_for = [](uint64_t key, size_t n, double x0) {
        std::vector<std::string> out;
        for (size_t i = 0; i < n; ++i) {
            out.push_back(sample(1.0 + static_cast<double>(i), key, x0 + static_cast<double>(i), 5, 20));
        }
        return out;
    };
    auto interleave = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Entity 1 << 40 has more samples, although entity 2 comes first.
    auto track = rt::_track_from_body(body_of(interleave(payloads_for(2, 9, 100), payloads_for(1ull << 40, 10, 300))));
    ASSERT_TRUE(track.has_value());
    EXPECT_EQ(points_of(*track)[0][1], 300.0);
    // Equal counts: the entity whose first kept sample came first in the stream.
    track = rt::_track_from_body(body_of(interleave(payloads_for(2, 10, 100), payloads_for(1ull << 40, 10, 300))));
    ASSERT_TRUE(track.has_value());
    EXPECT_EQ(points_of(*track)[0][1], 100.0);
    // Samples the filter drops do not count: entity 5 has more frames but fewer kept samples.
    std::vector<std::string> noisy = payloads_for(3, 9, 100);
    for (int i = 0; i < 12; ++i) {
        noisy.push_back(sample(2.0 + i, 5, 0.5, 5, 0.5));
    }
    noisy.push_back(sample(50, 5, 200, 5, 200));
    track = rt::_track_from_body(body_of(noisy));
    ASSERT_TRUE(track.has_value());
    EXPECT_EQ(points_of(*track)[0][1], 100.0);
}

// ---- the container ----

TEST(AuthorTrack, ContainerChecks) {
    TempDir dir;
    std::string body = body_of_track(straight(10));
    std::string good = member_with("arena 1 client 10.8", body);
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> members;
        bool present;
    };
    const std::vector<Case> cases = {
        {"a good member", {{"meta.json", "{}"}, {"data.wotreplay", good}}, true},
        {"no member", {{"meta.json", "{}"}}, false},
        {"magic big-endian", {{"data.wotreplay", "\x12\x34\x56\x78"s + good.substr(4)}}, false},
        {"15 bytes", {{"data.wotreplay", good.substr(0, 15)}}, false},
        {"16 bytes", {{"data.wotreplay", member_with("", "\x80\x02N.")}}, false},
        {"header length past the end", {{"data.wotreplay", le32(0x12345678) + le32(0) + le32(1000) + body}}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        fs::path path = dir / ("r" + std::to_string(n++) + ".wotbreplay");
        write_zip(path, c.members);
        EXPECT_EQ(rt::author_track(path).has_value(), c.present) << c.what;
    }
    test_support::write_text(dir / "not_a_zip.wotbreplay", good);
    EXPECT_FALSE(rt::author_track(dir / "not_a_zip.wotbreplay").has_value());
    EXPECT_FALSE(rt::author_track(dir / "missing.wotbreplay").has_value());
}

// ---- simulated battles ----

TEST(AuthorTrack, SimulatedBattlesGiveTheSimulatorsTrack) {
    TempDir dir;
    const std::vector<std::vector<std::string>> cases = {
        {"--seed", "1", "--ending", "clutch", "--duration", "120"},
        {"--seed", "2", "--ending", "plain", "--duration", "90", "--author-rate", "60"},
        {"--seed", "3", "--broken", "truncated", "--duration", "90"},
        {"--seed", "4", "--broken", "no-member", "--duration", "90"},
        {"--seed", "5", "--broken", "bad-magic", "--duration", "90"},
        // About 1500 points after the 0.25 s rule: thinned to 1200.
        {"--seed", "6", "--ending", "plain", "--duration", "400", "--author-rate", "60"},
    };
    int n = 0;
    bool thinned = false;
    for (const auto& args : cases) {
        fs::path replay = dir / ("sim" + std::to_string(n) + ".wotbreplay");
        fs::path truth_path = dir / ("sim" + std::to_string(n++) + ".json");
        std::vector<std::string> all = {"battle-sim", "--out", replay.string(), "--truth", truth_path.string()};
        all.insert(all.end(), args.begin(), args.end());
        test_support::forge(all);
        SCOPED_TRACE(args[1] + " " + args[3]);
        Json expected = Json::parse(core::read_file(truth_path))["expected"]["author_track"];
        auto track = rt::author_track(replay);
        ASSERT_EQ(track.has_value(), expected["available"].get<bool>());
        if (!track) {
            continue;
        }
        EXPECT_EQ(*track, expected["result"]);
        EXPECT_EQ(core::dump(*track, core::JsonStyle::compact_ascii),
                  core::dump(expected["result"], core::JsonStyle::compact_ascii));
        thinned = thinned || expected["points"].size() > 1200;
    }
    EXPECT_TRUE(thinned) << "no simulated battle was long enough to be thinned";
}

}  // namespace
