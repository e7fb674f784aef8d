// Fuzz target: the author track's own reading of a body, from the pickle skip to the finished path.
//
// The input is the body (what follows the member's header text). The pickle skip, the five-base
// frame walk and the sample filter run on it, each checked against what it promises, and then the
// whole track is built with a point limit taken from the input's last byte. Nothing here may
// throw. A crash, sanitizer report, hang, exception or failed check is a finding.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "korvane_agent/formats/replay_telemetry/author_track.h"

namespace rt = korvane_agent::replay_telemetry;
using core::u32_at;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// The frames of an accepted walk follow each other without gaps from a base near `start`, and the
// walk ends within 16 bytes of the body's end.
void frames(std::string_view body, size_t start) {
    std::vector<rt::Frame> got = rt::_iter_packets(body, start);
    if (got.empty()) {
        return;
    }
    check(got.size() >= rt::_FRAMES_REQUIRED);
    size_t base = static_cast<size_t>(got.front().payload.data() - body.data()) - 12;
    check(base + 1 >= start && base <= start + 3);
    size_t pos = base;
    for (const rt::Frame& f : got) {
        check(f.payload.data() == body.data() + pos + 12);
        check(f.first_word == u32_at(body, pos));
        check(f.payload.size() == u32_at(body, pos + 4) && f.payload.size() <= rt::_FRAME_MAX_LENGTH);
        pos += 12 + f.payload.size();
        check(pos <= body.size());
        if (auto s = rt::_sample(f.payload)) {
            check(f.payload.size() >= rt::_SAMPLE_MIN_SIZE);
            check(s->time >= 0 && s->time < 3600 && std::fabs(s->x) < 800 && std::fabs(s->z) < 800);
            check(s->y > -60 && s->y < 320 && (std::fabs(s->x) > 1 || std::fabs(s->z) > 1));
        }
    }
    check(body.size() - pos <= rt::_END_SLACK);
}

void track(std::string_view body, size_t limit) {
    auto result = rt::_track_from_body(body, limit);
    if (!result) {
        return;
    }
    const core::Json& points = (*result)["points"];
    check(points.size() >= rt::_POINTS_REQUIRED && points.size() <= limit);
    double last = -1;
    double min_x = 1e9, min_z = 1e9, max_x = -1e9, max_z = -1e9;
    for (const core::Json& p : points) {
        double t = p[0].get<double>();
        check(t >= last);
        last = t;
        min_x = std::fmin(min_x, p[1].get<double>());
        max_x = std::fmax(max_x, p[1].get<double>());
        min_z = std::fmin(min_z, p[2].get<double>());
        max_z = std::fmax(max_z, p[2].get<double>());
    }
    const core::Json& bounds = (*result)["bounds"];
    check(bounds[0].get<double>() == min_x && bounds[1].get<double>() == min_z);
    check(bounds[2].get<double>() == max_x && bounds[3].get<double>() == max_z);
    check((*result)["duration"].get<double>() == last);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    int64_t start = rt::_stream_start(body);
    if (start >= 0) {
        // The walk ends on a STOP byte after the first 80 02.
        check(start >= 3 && static_cast<size_t>(start) <= size && body[static_cast<size_t>(start) - 1] == '.');
        check(body.find("\x80\x02", 0, 2) + 2 < static_cast<size_t>(start));
        frames(body, static_cast<size_t>(start));
    }
    frames(body, 0);
    // A small limit now and then exercises the thinning; the default otherwise.
    size_t limit = size > 0 && (data[size - 1] & 0x80) != 0 ? 8 + (data[size - 1] & 0x7F) : rt::DEFAULT_POINT_LIMIT;
    track(body, limit);
    return 0;
}
