// Taking "data.wotreplay" out of the container and cutting it into packets and payloads.

#include "korvane_agent/formats/replay_2d/packets.h"

#include <cstring>
#include <memory>

#include <zip.h>

#include "korvane_agent/formats/replay_parser.h"

namespace korvane_agent::replay_2d {

namespace fs = std::filesystem;

namespace {

constexpr double TWO_PI = 2 * _TURRET_OFFSET;

uint32_t u32_at(std::string_view bytes, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    }
    return value;
}

uint16_t u16_at(std::string_view bytes, size_t offset) {
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[offset]) |
                                 (static_cast<unsigned char>(bytes[offset + 1]) << 8));
}

double f32_at(std::string_view bytes, size_t offset) {
    uint32_t bits = u32_at(bytes, offset);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

uint8_t u8_at(std::string_view bytes, size_t offset) { return static_cast<unsigned char>(bytes[offset]); }

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct MemberCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

// The member is read here rather than through the container reader: that one fails a file with a
// message, while a replay page without a packet stream is an ordinary case that yields nothing.
std::optional<std::string> read_data_stream(const fs::path& path) {
    int code = 0;
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(path.c_str(), ZIP_RDONLY, &code));
    if (!archive) {
        return std::nullopt;
    }
    zip_int64_t index = zip_name_locate(archive.get(), std::string(replay_parser::DATA_NAME).c_str(), 0);
    if (index < 0) {
        return std::nullopt;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0) {
        return std::nullopt;
    }
    // The declared size is only a hint (a damaged archive may lie); the loop below enforces the cap
    // on what actually arrives.
    if ((stat.valid & ZIP_STAT_SIZE) != 0 && stat.size > _DATA_MAX_SIZE) {
        return std::nullopt;
    }
    std::unique_ptr<zip_file_t, MemberCloser> member(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
    if (!member) {
        return std::nullopt;
    }
    std::string content;
    if ((stat.valid & ZIP_STAT_SIZE) != 0) {
        content.reserve(static_cast<size_t>(stat.size));
    }
    char buffer[1 << 16];
    for (;;) {
        zip_int64_t got = zip_fread(member.get(), buffer, sizeof buffer);
        if (got < 0) {
            return std::nullopt;  // inflating failed or the checksum does not match
        }
        if (got == 0) {
            break;
        }
        content.append(buffer, static_cast<size_t>(got));
        if (content.size() > _DATA_MAX_SIZE) {
            return std::nullopt;
        }
    }
    if (content.size() < 12 || u32_at(content, 0) != _MAGIC) {
        return std::nullopt;
    }
    return content;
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
