#pragma once
// The path the recording player's own tank drove, taken from the replay's "data.wotreplay".
//
// This reader frames the member differently from the 2D timeline's packet walk
// (replay_2d/packets.h) and the two must stay apart. The member as read here:
//
//   member  := u32 magic 0x12345678 | u32 size (unused) | u32 M | M bytes header text | body
//   body    := pickle (from the first 80 02, walked to its STOP) | filler 0..3 bytes | frame*
//   frame   := u32 first word | u32 length L (<= 500000) | u32 unused | L bytes payload
//   sample  := payload of >= 28 bytes: f32 time @0 | u64 entity key @8 | f32 x @16, y @20, z @24
//
// Where the frames begin is not written anywhere: the walk is tried from five offsets around the
// pickle's end and a walk counts only when it frames more than 100 frames and stops within 16
// bytes of the body's end. Any payload of 28 bytes or more is read as a sample; the range filter
// throws away what is not a plausible position, and the entity written most often is taken for
// the recording player's tank.
//
// Nothing here raises on bad input: every unreadable container, stream or pickle gives nothing.
// The functions keep no state; any number of threads may call them at once. Frames are views into
// the caller's buffer and live as long as it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace korvane_agent::replay_telemetry {

inline constexpr size_t DEFAULT_POINT_LIMIT = 1200;

inline constexpr size_t _FRAME_MAX_LENGTH = 500000;  // a longer length word ends the walk
inline constexpr size_t _FRAMES_REQUIRED = 101;      // a walk must take more than 100 frames…
inline constexpr size_t _END_SLACK = 16;             // …and stop at most this far from the end
inline constexpr size_t _SAMPLE_MIN_SIZE = 28;
inline constexpr size_t _POINTS_REQUIRED = 8;  // a shorter track is not worth drawing
inline constexpr double _MIN_STEP_S = 0.25;    // samples closer in time than this are dropped
inline constexpr double _MAX_JUMP_M = 45.0;    // a sample farther from the last kept one is a glitch

// The track of the replay container at `path`: an object {"points": [[t, x, z], …], "bounds":
// [min x, min z, max x, max z], "duration": t of the last point}, times rounded to 2 decimals and
// coordinates to 1 (half to even on the exact double), 8 to `limit` points ascending in time.
// Nothing when the container or its member cannot be read, the member is shorter than 16 bytes or
// has the wrong magic, the setup pickle cannot be walked, no base offset frames the body, or fewer
// than 8 points survive the filters. A `limit` of 0 also gives nothing.
std::optional<core::Json> author_track(const std::filesystem::path& path, size_t limit = DEFAULT_POINT_LIMIT);

// The same on a body already in memory (the member after its header text).
std::optional<core::Json> _track_from_body(std::string_view body, size_t limit = DEFAULT_POINT_LIMIT);

// Offset just after the STOP opcode of the pickle that begins at the first 80 02 of `body`, or -1
// when there is no 80 02, an opcode is unknown (protocols 0 to 5), or the body ends before STOP.
// Only argument lengths are read; no value is built.
int64_t _stream_start(std::string_view body);

struct Frame {
    uint32_t first_word = 0;
    std::string_view payload;  // a view into the body
};

// The frames of the first base among start, start + 1, start + 2, start - 1 and start + 3 whose
// walk takes more than 100 frames and stops within 16 bytes of the end; empty when none does.
// Bases before 0 or past the end are not tried.
std::vector<Frame> _iter_packets(std::string_view body, size_t start);

struct Sample {
    double time = 0;
    uint64_t key = 0;
    double x = 0, y = 0, z = 0;
};

// A frame payload read as a position sample: nothing when it is shorter than 28 bytes or fails
// the plausibility filter (0 <= time < 3600, |x| and |z| below 800, -60 < y < 320, and not within
// 1 m of the origin on both axes). NaN fails every comparison and so is dropped.
std::optional<Sample> _sample(std::string_view payload);

}  // namespace korvane_agent::replay_telemetry
