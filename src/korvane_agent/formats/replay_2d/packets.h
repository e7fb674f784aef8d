#pragma once
// The replay's packet stream ("data.wotreplay"): taking it out of the container, cutting it into
// packets, the payload layouts of the packet types and event codes the 2D reconstruction uses,
// the player names inside entity-creation packets, the battle's setup block (a pickle in the
// first type-0 packet), and the tables that tie a battle to a map picture.
//
// The format is the game client's own recording and nobody promises it stays put, so nothing here
// raises on bad input: a container that cannot be read gives nothing, a damaged stream ends at
// the damage with everything before it intact, a payload of the wrong size is simply not decoded,
// and an unreadable setup block gives an empty map. All functions are stateless and the tables
// constant, so any number of threads may decode replays at once.
//
// Packets and event bodies are views into the caller's buffer: nothing is copied while walking a
// stream of several megabytes, and the views live as long as that buffer.

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace korvane_agent::replay_2d {

using core::Json;

// ---- the member and its packets ----

inline constexpr uint32_t _MAGIC = 0x12345678;

inline constexpr uint32_t _T_SETUP = 0;
inline constexpr uint32_t _T_SPAWN = 5;
inline constexpr uint32_t _T_TURRET = 7;
inline constexpr uint32_t _T_EVENT = 8;
inline constexpr uint32_t _T_POS = 10;
inline constexpr uint32_t _T_AIM = 39;

inline constexpr size_t _SPAWN_MIN_SIZE = 101;  // smaller creation packets are objects and bases
inline constexpr size_t _POS_SIZE = 49;
inline constexpr size_t _AIM_SIZE = 28;
inline constexpr size_t _POS_HULL_YAW = 36;
inline constexpr size_t _AIM_X_OFF = 0;
inline constexpr size_t _AIM_Z_OFF = 16;
inline constexpr size_t _TURRET_MIN_SIZE = 13;
inline constexpr size_t _TURRET_MAX_SIZE = 15;
inline constexpr uint32_t _TURRET_A = 2;
inline constexpr double _TURRET_OFFSET = 3.14159265358979323846;
inline constexpr size_t _EVENT_HEADER = 12;

inline constexpr uint32_t _EVT_DAMAGE = 8;
inline constexpr size_t _DMG_OFF = 18;
inline constexpr uint32_t _EVT_GUN = 13;
inline constexpr uint32_t _EVT_PROJECTILE = 20;
inline constexpr uint32_t _EVT_SHOT = 29;
inline constexpr uint32_t _EVT_CRIT = 38;

// Reload times outside this open interval are the client's placeholders, not reloads.
inline constexpr double _RELOAD_MIN = 1.0;
inline constexpr double _RELOAD_MAX = 60.0;

// A "data.wotreplay" member larger than this is not read. A long battle records a few megabytes;
// the cap keeps a crafted archive from making one page request allocate gigabytes.
inline constexpr uint64_t _DATA_MAX_SIZE = 64ull << 20;

// The whole "data.wotreplay" member of the replay container at `path`, header included, or
// nothing when the file is not a readable ZIP archive, lacks the member, the member is larger
// than _DATA_MAX_SIZE, shorter than 12 bytes, or does not start with _MAGIC (little-endian).
std::optional<std::string> read_data_stream(const std::filesystem::path& path);

// The packet stream inside a member: everything after the 12-byte header and the meta block of
// the length given at offset 8. Empty when the member is shorter than 12 bytes or the meta block
// runs past its end. A view into `member`.
std::string_view packet_stream(std::string_view member);

struct Packet {
    uint32_t type = 0;
    double time = 0;           // the f32 of the packet header, exactly
    std::string_view payload;  // a view into the stream
};

// A lazy walk over the packets of a stream, for use in a range-for. It ends quietly where the
// stream ends inside a header or a packet announces more payload than remains.
class PacketRange {
public:
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Packet;
        using difference_type = std::ptrdiff_t;
        using pointer = const Packet*;
        using reference = const Packet&;

        iterator() = default;
        const Packet& operator*() const { return m_packet; }
        const Packet* operator->() const { return &m_packet; }
        iterator& operator++();
        void operator++(int) { ++*this; }
        bool operator==(const iterator& other) const { return m_done == other.m_done && (m_done || m_next == other.m_next); }

    private:
        friend class PacketRange;
        iterator(std::string_view stream, bool done) : m_stream(stream), m_done(done) {}
        std::string_view m_stream;
        size_t m_next = 0;  // offset of the packet after the current one
        bool m_done = true;
        Packet m_packet;
    };

    explicit PacketRange(std::string_view stream) : m_stream(stream) {}
    iterator begin() const;
    iterator end() const { return iterator(m_stream, true); }

private:
    std::string_view m_stream;
};

// The packets of `stream` (the packet stream, not the whole member), in order.
PacketRange _iter_packets(std::string_view stream);

// ---- payload layouts; each gives nothing when the payload or body does not fit ----

// Type 5, above 100 bytes: a player tank's entity and its name candidates.
struct Spawn {
    uint32_t entity_id = 0;
    std::vector<std::string> names;  // _extract_names of the payload
};
std::optional<Spawn> decode_spawn(std::string_view payload);

// Type 10, exactly 49 bytes.
struct Position {
    uint32_t entity_id = 0;
    double x = 0, y = 0, z = 0;
    double hull_yaw = 0;  // radians; a direction θ points along (sin θ, cos θ) in the (x, z) plane
};
std::optional<Position> decode_position(std::string_view payload);

// Type 39, exactly 28 bytes; an aim point belongs to the recording player and names no entity.
struct Aim {
    double x = 0, z = 0;
};
std::optional<Aim> decode_aim(std::string_view payload);

// Type 7, 13 to 15 bytes with sub-kind _TURRET_A.
struct Turret {
    uint32_t entity_id = 0;
    double angle = 0;  // relative to the hull, radians in [0, 2π)
};
std::optional<Turret> decode_turret(std::string_view payload);

// Type 8, at least 12 bytes: the event code and its body (cut at the end of the payload when the
// stated length is longer).
struct Event {
    uint32_t code = 0;
    std::string_view body;  // a view into the payload
};
std::optional<Event> decode_event(std::string_view payload);

// The bodies of the event codes that are decoded.
struct Damage {  // _EVT_DAMAGE, at least 20 bytes
    uint32_t attacker = 0;
    uint32_t target = 0;
    uint16_t points = 0;
};
std::optional<Damage> decode_damage(std::string_view body);

struct Crit {  // _EVT_CRIT, at least 11 bytes with byte 8 equal to 1
    uint32_t target = 0;
    uint8_t module = 0;    // 31 engine, 32 ammunition rack, 33 fuel tank, 34 tracks, 35 gun, 36 turret
    uint8_t severity = 0;  // 1 damaged, 2 destroyed
};
std::optional<Crit> decode_crit(std::string_view body);

struct Shot {  // _EVT_SHOT, at least 4 bytes
    uint32_t shooter = 0;
    std::optional<uint32_t> projectile;  // when the body has at least 8 bytes
};
std::optional<Shot> decode_shot(std::string_view body);

struct Impact {  // _EVT_PROJECTILE, at least 16 bytes
    uint32_t projectile = 0;
    double x = 0, z = 0;
};
std::optional<Impact> decode_impact(std::string_view body);

struct GunState {  // _EVT_GUN, at least 9 bytes with byte 4 equal to 0 or 3
    uint32_t entity_id = 0;
    double reload = 0;  // seconds, strictly between _RELOAD_MIN and _RELOAD_MAX
};
// Also gives nothing when the reload time lies outside (_RELOAD_MIN, _RELOAD_MAX).
std::optional<GunState> decode_gun_state(std::string_view body);

// ---- names and setup ----

// Every length-prefixed run of 2 to 24 bytes in "0".."z" without a backslash and with at least
// one ASCII letter, tried at every byte position (runs may overlap), in order of position.
std::vector<std::string> _extract_names(std::string_view payload);

// The setup map of a type-0 payload: the first pickle that starts at a 0x80 byte within the first
// 64 bytes and reads to a map. Every class in it reads as a plain map. An empty object when no
// start position gives a map.
//
// As JSON: text keys stay as they are; integer keys (booleans count as 0 and 1, floats holding an
// integer as that integer) become decimal text, so maps keyed by account id read back as numbers;
// other keys become a Python-like rendering ("None", "(1, 2)", "b'..'") that never reads as an
// integer. Of keys that render alike the later value wins in the first one's place. Integers
// beyond 64 bits become doubles, byte strings Latin-1 text, tuples and sets arrays, and a class
// that was never called null. A map nested in itself reads as null at the point of the cycle; a
// value nested deeper than 100 levels, or a stream whose shared parts would expand to more than
// a few values per payload byte, makes that attempt fail.
Json _parse_setup(std::string_view payload);

// ---- map pictures ----

// A map name as a key: lower case, blanks as "_", without "'" and ".".
std::string _norm_key(std::string_view name);

struct CodenameAlias {
    std::string_view code_name;
    std::string_view key;
};
extern const std::vector<CodenameAlias> _CODENAME_ALIAS;

struct MapCalib {
    double cx = 0.5, cy = 0.5, hx = 0.44, hy = 0.44;
};
inline constexpr MapCalib MAP_CALIB_DEFAULT{0.5, 0.5, 0.44, 0.44};

struct MapCalibRow {
    std::string_view key;
    MapCalib calib;
};
extern const std::vector<MapCalibRow> MAP_CALIB;

// The first of the candidates (the normalised MAP_IDS name of `map_id`, then the lower-case code
// name or its alias) whose picture "map_<key>.jpg" exists in `images_dir`.
std::optional<std::string> resolve_map_key(std::optional<int64_t> map_id, std::optional<std::string_view> code_name,
                                           const std::filesystem::path& images_dir);

// The calibration row of `key`; MAP_CALIB_DEFAULT when the key is absent, empty or unknown.
MapCalib map_calib(std::optional<std::string_view> key);
// The same row as {cx, cy, hx, hy}.
Json map_calib_json(const MapCalib& calib);

}  // namespace korvane_agent::replay_2d
