// Taking "data.wotreplay" out of the container and cutting it into packets and payloads.

#include "korvane_agent/formats/replay_2d/packets.h"

#include <optional>
#include <utility>

#include "core/bytes.h"
#include "korvane_agent/formats/archive.h"
#include "korvane_agent/formats/replay_parser.h"

namespace korvane_agent::replay_2d {

namespace fs = std::filesystem;

namespace {

constexpr double TWO_PI = 2 * _TURRET_OFFSET;

using core::f32_at;
using core::u16_at;
using core::u32_at;
using core::u8_at;

}  // namespace

// The member is read here rather than through the container reader: that one fails a file with a
// message, while a replay page without a packet stream is an ordinary case that yields nothing.
std::optional<std::string> read_data_stream(const fs::path& path) {
    archive::Archive zip = archive::Archive::open(path);
    std::optional<uint64_t> index = zip.locate(replay_parser::DATA_NAME);
    if (!index) {
        return std::nullopt;
    }
    archive::MemberRead member = zip.read(*index, _DATA_MAX_SIZE, archive::Archive::Reserve::declared);
    if (member.status != archive::MemberRead::Status::ok) {
        return std::nullopt;  // unreadable, damaged, or larger than any real stream
    }
    if (member.content.size() < 12 || u32_at(member.content, 0) != _MAGIC) {
        return std::nullopt;
    }
    return std::move(member.content);
}

std::string_view packet_stream(std::string_view member) {
    if (member.size() < 12) {
        return {};
    }
    uint64_t start = 12 + static_cast<uint64_t>(u32_at(member, 8));
    if (start > member.size()) {
        return {};
    }
    return member.substr(static_cast<size_t>(start));
}

// ---- packets ----

PacketRange::iterator& PacketRange::iterator::operator++() {
    size_t offset = m_next;
    size_t total = m_stream.size();
    if (m_done || total - offset < 12) {
        m_done = true;
        return *this;
    }
    uint32_t size = u32_at(m_stream, offset);
    // `size` is at most 2^32 - 1 and offsets are below the stream's length, so on a 64-bit size_t
    // the sum cannot wrap; the first test also keeps a 32-bit build from wrapping.
    if (size > total || size > total - offset - 12) {
        m_done = true;
        return *this;
    }
    m_packet.type = u32_at(m_stream, offset + 4);
    m_packet.time = f32_at(m_stream, offset + 8);
    m_packet.payload = m_stream.substr(offset + 12, size);
    m_next = offset + 12 + size;
    return *this;
}

PacketRange::iterator PacketRange::begin() const {
    iterator it(m_stream, false);
    ++it;
    return it;
}

PacketRange _iter_packets(std::string_view stream) { return PacketRange(stream); }

// ---- payloads ----

std::optional<Spawn> decode_spawn(std::string_view payload) {
    if (payload.size() < _SPAWN_MIN_SIZE) {
        return std::nullopt;
    }
    return Spawn{u32_at(payload, 0), _extract_names(payload)};
}

std::optional<Position> decode_position(std::string_view payload) {
    if (payload.size() != _POS_SIZE) {
        return std::nullopt;
    }
    Position p;
    p.entity_id = u32_at(payload, 0);
    p.x = f32_at(payload, 12);
    p.y = f32_at(payload, 16);
    p.z = f32_at(payload, 20);
    p.hull_yaw = f32_at(payload, _POS_HULL_YAW);
    return p;
}

std::optional<Aim> decode_aim(std::string_view payload) {
    if (payload.size() != _AIM_SIZE) {
        return std::nullopt;
    }
    return Aim{f32_at(payload, _AIM_X_OFF), f32_at(payload, _AIM_Z_OFF)};
}

std::optional<Turret> decode_turret(std::string_view payload) {
    if (payload.size() < _TURRET_MIN_SIZE || payload.size() > _TURRET_MAX_SIZE || u32_at(payload, 4) != _TURRET_A) {
        return std::nullopt;
    }
    // The angle is a fraction of a full turn in the packet's last two bytes, whatever its length.
    return Turret{u32_at(payload, 0), u16_at(payload, payload.size() - 2) / 65536.0 * TWO_PI};
}

std::optional<Event> decode_event(std::string_view payload) {
    if (payload.size() < _EVENT_HEADER) {
        return std::nullopt;
    }
    uint32_t length = u32_at(payload, 8);
    return Event{u32_at(payload, 4), payload.substr(_EVENT_HEADER, length)};
}

std::optional<Damage> decode_damage(std::string_view body) {
    if (body.size() < _DMG_OFF + 2) {
        return std::nullopt;
    }
    return Damage{u32_at(body, 0), u32_at(body, 4), u16_at(body, _DMG_OFF)};
}

std::optional<Crit> decode_crit(std::string_view body) {
    if (body.size() < 11 || u8_at(body, 8) != 1) {
        return std::nullopt;
    }
    return Crit{u32_at(body, 0), u8_at(body, 9), u8_at(body, 10)};
}

std::optional<Shot> decode_shot(std::string_view body) {
    if (body.size() < 4) {
        return std::nullopt;
    }
    Shot shot{u32_at(body, 0), std::nullopt};
    if (body.size() >= 8) {
        shot.projectile = u32_at(body, 4);
    }
    return shot;
}

std::optional<Impact> decode_impact(std::string_view body) {
    if (body.size() < 16) {
        return std::nullopt;
    }
    return Impact{u32_at(body, 0), f32_at(body, 4), f32_at(body, 12)};
}

std::optional<GunState> decode_gun_state(std::string_view body) {
    if (body.size() < 9) {
        return std::nullopt;
    }
    uint8_t state = u8_at(body, 4);
    if (state != 0 && state != 3) {
        return std::nullopt;
    }
    double reload = f32_at(body, 5);
    // Written so that NaN is refused too.
    if (!(reload > _RELOAD_MIN && reload < _RELOAD_MAX)) {
        return std::nullopt;
    }
    return GunState{u32_at(body, 0), reload};
}

// ---- names ----

std::vector<std::string> _extract_names(std::string_view payload) {
    std::vector<std::string> names;
    for (size_t i = 0; i < payload.size(); ++i) {
        size_t n = u8_at(payload, i);
        if (n < 2 || n > 24 || n > payload.size() - i - 1) {
            continue;
        }
        std::string_view run = payload.substr(i + 1, n);
        bool usable = true;
        bool letter = false;
        for (char c : run) {
            if (c < '0' || c > 'z' || c == '\\') {
                usable = false;
                break;
            }
            letter = letter || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        }
        if (usable && letter) {
            names.emplace_back(run);
        }
    }
    return names;
}

}  // namespace korvane_agent::replay_2d
