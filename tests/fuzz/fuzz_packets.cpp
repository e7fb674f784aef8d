// Fuzz target: the packet stream of a replay, from the member's header to every payload layout.
//
// The input is read twice: as a whole "data.wotreplay" member (header, meta block, packets) and
// as a bare packet stream. Every packet is handed to every decoder whatever its type, so each
// layout sees payloads of every length. Nothing here may throw: the decoders promise to stop
// quietly on bad data. A crash, sanitizer report, hang, exception or failed check is a finding.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/bytes.h"
#include "korvane_agent/formats/replay_2d/packets.h"

namespace r2 = korvane_agent::replay_2d;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

bool inside(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void names(std::string_view payload) {
    for (const std::string& name : r2::_extract_names(payload)) {
        check(name.size() >= 2 && name.size() <= 24);
        bool letter = false;
        for (char c : name) {
            check(c >= '0' && c <= 'z' && c != '\\');
            letter = letter || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        }
        check(letter);
    }
}

void body(std::string_view event) {
    if (auto d = r2::decode_damage(event)) {
        check(event.size() >= 20);
    }
    if (auto c = r2::decode_crit(event)) {
        check(event.size() >= 11);
    }
    if (auto s = r2::decode_shot(event)) {
        check(s->projectile.has_value() == (event.size() >= 8));
    }
    if (auto i = r2::decode_impact(event)) {
        check(event.size() >= 16);
    }
    if (auto g = r2::decode_gun_state(event)) {
        check(g->reload > r2::_RELOAD_MIN && g->reload < r2::_RELOAD_MAX);
    }
}

void payload(std::string_view p) {
    if (auto s = r2::decode_spawn(p)) {
        check(p.size() > 100);
    }
    names(p.substr(0, 4096));  // the scan is linear; a prefix keeps long payloads quick
    if (r2::decode_position(p)) {
        check(p.size() == r2::_POS_SIZE);
    }
    if (r2::decode_aim(p)) {
        check(p.size() == r2::_AIM_SIZE);
    }
    if (auto t = r2::decode_turret(p)) {
        check(t->angle >= 0 && t->angle < 2 * r2::_TURRET_OFFSET);
    }
    if (auto e = r2::decode_event(p)) {
        check(inside(e->body, p));
        check(e->body.data() == p.data() + r2::_EVENT_HEADER);
        body(e->body);
    }
    body(p);
}

void stream(std::string_view s) {
    size_t expected_offset = 0;
    size_t count = 0;
    for (const r2::Packet& packet : r2::_iter_packets(s)) {
        // Packets follow each other without gaps, each inside the stream.
        check(inside(packet.payload, s));
        check(packet.payload.data() == s.data() + expected_offset + 12);
        expected_offset += 12 + packet.payload.size();
        payload(packet.payload);
        ++count;
    }
    // The walk stops only where the next packet does not fit.
    size_t rest = s.size() - expected_offset;
    if (rest >= 12) {
        check(core::u32_at(s, expected_offset) > rest - 12);
    }
    (void)count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view packets = r2::packet_stream(input);
    check(packets.empty() || inside(packets, input));
    stream(packets);
    stream(input);
    return 0;
}
