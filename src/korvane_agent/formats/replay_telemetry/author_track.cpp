// The author's track: the pickle skip, the second framing of the packet stream, the sample filter,
// the owner's choice and the thinning of the path.

#include "korvane_agent/formats/replay_telemetry/author_track.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "core/bytes.h"
#include "core/text.h"
#include "korvane_agent/formats/pickle_opcodes.h"
#include "korvane_agent/formats/replay_2d/packets.h"

namespace korvane_agent::replay_telemetry {

namespace {

using core::f32_at;
using core::u32_at;
using core::u64_at;

// ---- the pickle skip ----

using pickle::Arg;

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
        const Arg arg = pickle::arg_of(static_cast<unsigned char>(body[pos++]));
        const size_t width = pickle::arg_width(arg);
        bool ok = true;
        switch (arg) {
            case Arg::unknown:
                return -1;
            case Arg::stop:
                return static_cast<int64_t>(pos);
            case Arg::none:
                break;
            case Arg::fixed1:
            case Arg::fixed2:
            case Arg::fixed4:
            case Arg::fixed8:
                ok = skip(pos, total, width);
                break;
            case Arg::count1:
            case Arg::count4:
            case Arg::count8:
                ok = skip(pos, total, width) && skip(pos, total, core::little_endian(body.substr(pos - width, width)));
                break;
            case Arg::count4_signed:
                ok = skip(pos, total, 4) && u32_at(body, pos - 4) < 0x80000000u &&
                     skip(pos, total, u32_at(body, pos - 4));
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
