// The author's track: the pickle skip, the second framing of the packet stream, the sample filter,
// the owner's choice and the thinning of the path.

#include "korvane_agent/formats/replay_telemetry/author_track.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "core/text.h"
#include "korvane_agent/formats/replay_2d/packets.h"

namespace korvane_agent::replay_telemetry {

namespace {

uint32_t u32_at(std::string_view bytes, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    }
    return value;
}

uint64_t u64_at(std::string_view bytes, size_t offset) {
    return static_cast<uint64_t>(u32_at(bytes, offset)) | static_cast<uint64_t>(u32_at(bytes, offset + 4)) << 32;
}

double f32_at(std::string_view bytes, size_t offset) {
    uint32_t bits = u32_at(bytes, offset);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// ---- the pickle skip ----

// What follows each opcode of pickle protocols 0 to 5, as far as skipping it goes.
enum class Arg : uint8_t {
    unknown,     // not an opcode: the walk fails
    none,        // no argument
    stop,        // STOP: the pickle ends after this byte
    fixed1,      // BININT1, BINGET, BINPUT, PROTO, EXT1
    fixed2,      // BININT2, EXT2
    fixed4,      // BININT, LONG_BINGET, LONG_BINPUT, EXT4
    fixed8,      // BINFLOAT, FRAME (the frame's opcodes follow and are walked like any others)
    count1,      // a 1-byte length, then that many bytes
    count4,      // an unsigned 4-byte length
    count4_signed,  // a signed 4-byte length; a negative one is a broken pickle
    count8,      // an 8-byte length
    line,        // text up to and including a newline
    two_lines,   // module and name, each ending in a newline
};

constexpr std::array<Arg, 256> make_opcode_table() {
    std::array<Arg, 256> table{};  // Arg::unknown
    for (unsigned char op : std::string_view("(012NQRabde}lo]st)u\x81\x85\x86\x87\x88\x89\x8f\x90\x91\x92\x93\x94\x97\x98")) {
        table[op] = Arg::none;
    }
    table['.'] = Arg::stop;
    for (unsigned char op : std::string_view("Khq\x80\x82")) {
        table[op] = Arg::fixed1;
    }
    table['M'] = Arg::fixed2;
    table[0x83] = Arg::fixed2;
    for (unsigned char op : std::string_view("Jjr\x84")) {
        table[op] = Arg::fixed4;
    }
    table['G'] = Arg::fixed8;
    table[0x95] = Arg::fixed8;
    for (unsigned char op : std::string_view("UC\x8a\x8c")) {  // SHORT_BINSTRING, SHORT_BINBYTES, LONG1,
        table[op] = Arg::count1;                               // SHORT_BINUNICODE
    }
    table['X'] = Arg::count4;  // BINUNICODE
    table['B'] = Arg::count4;  // BINBYTES
    table['T'] = Arg::count4_signed;   // BINSTRING
    table[0x8b] = Arg::count4_signed;  // LONG4
    for (unsigned char op : std::string_view("\x8d\x8e\x96")) {  // BINUNICODE8, BINBYTES8, BYTEARRAY8
        table[op] = Arg::count8;
    }
    for (unsigned char op : std::string_view("FILSVPgp")) {  // FLOAT, INT, LONG, STRING, UNICODE, PERSID, GET, PUT
        table[op] = Arg::line;
    }
    table['c'] = Arg::two_lines;  // GLOBAL
    table['i'] = Arg::two_lines;  // INST
    return table;
}

constexpr std::array<Arg, 256> OPCODES = make_opcode_table();

// Moves `pos` past `n` bytes when they are there.
bool skip(size_t& pos, size_t total, uint64_t n) {
    if (n > total - pos) {  // pos <= total, so the difference cannot wrap, and n is never added first
        return false;
    }
    pos += static_cast<size_t>(n);
    return true;
}

bool skip_line(std::string_view body, size_t& pos) {
    size_t newline = body.find('\n', pos);
    if (newline == std::string_view::npos) {
        return false;
    }
    pos = newline + 1;
    return true;
}

// ---- the walk over frames ----

// The frames from `base`, or nothing when this base does not frame the body to its end.
bool walk_frames(std::string_view body, size_t base, std::vector<Frame>& frames) {
    frames.clear();
    size_t total = body.size();
    // Real streams average well above 32 bytes per frame; one allocation instead of a dozen
    // regrowths that copy megabytes of views.
    frames.reserve(total / 32);
    size_t pos = base;
    while (total - pos >= 12) {
        size_t length = u32_at(body, pos + 4);
        if (length > _FRAME_MAX_LENGTH || length > total - pos - 12) {
            break;
        }
        frames.push_back({u32_at(body, pos), body.substr(pos + 12, length)});
        pos += 12 + length;
    }
    // `pos` never passes `total`, so `total - pos` is the distance left to the end.
    return total - pos <= _END_SLACK && frames.size() >= _FRAMES_REQUIRED;
}

// The sample filter, inlined into the walk over every frame.
inline std::optional<Sample> read_sample(std::string_view payload) {
    if (payload.size() < _SAMPLE_MIN_SIZE) {
        return std::nullopt;
    }
    Sample s{f32_at(payload, 0), u64_at(payload, 8), f32_at(payload, 16), f32_at(payload, 20), f32_at(payload, 24)};
    bool plausible = s.time >= 0 && s.time < 3600 && s.x > -800 && s.x < 800 && s.z > -800 && s.z < 800 &&
                     s.y > -60 && s.y < 320 && (std::fabs(s.x) > 1 || std::fabs(s.z) > 1);
    if (!plausible) {
        return std::nullopt;
    }
    return s;
}

// ---- the owner's samples and the path ----

struct Point {
    double t, x, z;
};

struct Entity {
    std::vector<Point> samples;
};

// The samples of the entity with the most kept samples; among equals, the one whose first kept
// sample came earliest in the stream.
std::vector<Point> owner_samples(const std::vector<Frame>& frames) {
    std::vector<Entity> entities;  // in order of their first kept sample
    std::unordered_map<uint64_t, size_t> index;
    uint64_t last_key = 0;
    size_t last_index = SIZE_MAX;
    for (const Frame& frame : frames) {
        std::optional<Sample> s = read_sample(frame.payload);
        if (!s) {
            continue;
        }
        // Most samples in a row belong to the same few tanks; skip the hash for a repeat.
        if (last_index == SIZE_MAX || s->key != last_key) {
            auto [it, fresh] = index.try_emplace(s->key, entities.size());
            if (fresh) {
                entities.emplace_back();
            }
            last_key = s->key;
            last_index = it->second;
        }
        entities[last_index].samples.push_back({s->time, s->x, s->z});
    }
    size_t best = SIZE_MAX;
    for (size_t i = 0; i < entities.size(); ++i) {
        if (best == SIZE_MAX || entities[i].samples.size() > entities[best].samples.size()) {
            best = i;
        }
    }
    return best == SIZE_MAX ? std::vector<Point>{} : std::move(entities[best].samples);
}

// The samples a drawing needs: at least 0.25 s apart and never more than 45 m from the previous
// kept one. A skipped sample does not become the reference, so one wild jump does not drag the
// path along.
std::vector<Point> thin_in_time_and_space(std::vector<Point> samples) {
    std::stable_sort(samples.begin(), samples.end(), [](const Point& a, const Point& b) {
        if (a.t != b.t) {
            return a.t < b.t;
        }
        if (a.x != b.x) {
            return a.x < b.x;
        }
        return a.z < b.z;
    });
    std::vector<Point> kept;
    double last_t = -9.0;
    const Point* last = nullptr;
    for (const Point& p : samples) {
        if (p.t - last_t < _MIN_STEP_S) {
            continue;
        }
        if (last != nullptr && std::hypot(p.x - last->x, p.z - last->z) > _MAX_JUMP_M) {
            continue;
        }
        kept.push_back(p);
        last_t = p.t;
        last = &p;
    }
    return kept;
}

}  // namespace

int64_t _stream_start(std::string_view body) {
    size_t at = body.find("\x80\x02", 0, 2);
    if (at == std::string_view::npos) {
        return -1;
    }
    size_t total = body.size();
    size_t pos = at;
    while (pos < total) {
        Arg arg = OPCODES[static_cast<unsigned char>(body[pos++])];
        bool ok = true;
        switch (arg) {
            case Arg::unknown:
                return -1;
            case Arg::stop:
                return static_cast<int64_t>(pos);
            case Arg::none:
                break;
            case Arg::fixed1:
                ok = skip(pos, total, 1);
                break;
            case Arg::fixed2:
                ok = skip(pos, total, 2);
                break;
            case Arg::fixed4:
                ok = skip(pos, total, 4);
                break;
            case Arg::fixed8:
                ok = skip(pos, total, 8);
                break;
            case Arg::count1:
                ok = skip(pos, total, 1) && skip(pos, total, static_cast<unsigned char>(body[pos - 1]));
                break;
            case Arg::count4:
                ok = skip(pos, total, 4) && skip(pos, total, u32_at(body, pos - 4));
                break;
            case Arg::count4_signed:
                ok = skip(pos, total, 4) && u32_at(body, pos - 4) < 0x80000000u &&
                     skip(pos, total, u32_at(body, pos - 4));
                break;
            case Arg::count8:
                ok = skip(pos, total, 8) && skip(pos, total, u64_at(body, pos - 8));
                break;
            case Arg::line:
                ok = skip_line(body, pos);
                break;
            case Arg::two_lines:
                ok = skip_line(body, pos) && skip_line(body, pos);
                break;
        }
        if (!ok) {
            return -1;
        }
    }
    return -1;
}

std::vector<Frame> _iter_packets(std::string_view body, size_t start) {
    std::vector<Frame> frames;
    // The filler between the pickle and the first frame differs between client versions; these
    // are the offsets seen in practice, most common first.
    if (start > body.size()) {
        return frames;
    }
    for (int delta : {0, 1, 2, -1, 3}) {
        if (delta < 0 && start == 0) {
            continue;  // that base would lie before the body
        }
        size_t base = delta < 0 ? start - 1 : start + static_cast<size_t>(delta);
        if (base <= body.size() && walk_frames(body, base, frames)) {
            return frames;
        }
    }
    return {};
}

std::optional<Sample> _sample(std::string_view payload) { return read_sample(payload); }

std::optional<core::Json> _track_from_body(std::string_view body, size_t limit) {
    if (limit == 0) {
        return std::nullopt;
    }
    int64_t start = _stream_start(body);
    if (start < 0) {
        return std::nullopt;
    }
    std::vector<Frame> frames = _iter_packets(body, static_cast<size_t>(start));
    std::vector<Point> points = thin_in_time_and_space(owner_samples(frames));
    if (points.size() < _POINTS_REQUIRED) {
        return std::nullopt;
    }
    if (points.size() > limit) {
        // The step is the fraction count / limit as a double and each index its product with i
        // cut to an integer, so the first point is always kept and the picks spread evenly.
        double step = static_cast<double>(points.size()) / static_cast<double>(limit);
        std::vector<Point> picked;
        picked.reserve(limit);
        for (size_t i = 0; i < limit; ++i) {
            picked.push_back(points[static_cast<size_t>(static_cast<double>(i) * step)]);
        }
        points = std::move(picked);
    }
    core::Json out_points = core::Json::array();
    double min_x = 0, min_z = 0, max_x = 0, max_z = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        double t = core::round_half_even(points[i].t, 2);
        double x = core::round_half_even(points[i].x, 1);
        double z = core::round_half_even(points[i].z, 1);
        out_points.push_back(core::Json::array({t, x, z}));
        if (i == 0) {
            min_x = max_x = x;
            min_z = max_z = z;
        } else {
            min_x = std::min(min_x, x);
            max_x = std::max(max_x, x);
            min_z = std::min(min_z, z);
            max_z = std::max(max_z, z);
        }
    }
    double duration = out_points.back()[0].get<double>();
    core::Json track = core::Json::object();
    track["points"] = std::move(out_points);
    track["bounds"] = core::Json::array({min_x, min_z, max_x, max_z});
    track["duration"] = duration;
    return track;
}

std::optional<core::Json> author_track(const std::filesystem::path& path, size_t limit) {
    std::optional<std::string> member = replay_2d::read_data_stream(path);  // checks the magic
    if (!member || member->size() < 16) {
        return std::nullopt;
    }
    uint64_t body_start = 12 + static_cast<uint64_t>(u32_at(*member, 8));
    if (body_start > member->size()) {
        return std::nullopt;  // the header text runs past the end: no body at all
    }
    return _track_from_body(std::string_view(*member).substr(static_cast<size_t>(body_start)), limit);
}

}  // namespace korvane_agent::replay_telemetry
