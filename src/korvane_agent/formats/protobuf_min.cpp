/*
 * Decodes protobuf wire-format bytes without a schema and reads typed values from the result.
 * iter_fields walks the input, read_varint supplies keys, values and lengths, and fail_wire_type
 * ends the walk on an unsupported type. decode gathers every occurrence into a Message keyed by
 * field number. Each getter looks up the first occurrence through occurrences and falls back when
 * it is missing or of the wrong kind. get_msg and get_msgs decode nested bytes again, so they can
 * throw DecodeError.
 */
#include "korvane_agent/formats/protobuf_min.h"

#include <cmath>
#include <cstring>

#include "core/bytes.h"
#include "core/text.h"

namespace korvane_agent::protobuf_min {

// Builds the value seven bits per byte, low group first, and stops at the first byte with the high
// bit clear. For example, 0xAC 0x02 gives 0x2C plus 0x02 << 7 = 256, so 300, and pos moves two
// bytes on.
uint64_t read_varint(std::string_view data, size_t& pos) {
    uint64_t value = 0;
    for (unsigned count = 0;; ++count) {
        if (pos >= data.size()) {
            throw DecodeError("обрезанный varint");
        }
        auto byte = static_cast<unsigned char>(data[pos++]);
        if (count < 10) {
            unsigned shift = 7 * count;
            // The tenth byte holds only bit 63; anything above it is dropped.
            value |= shift < 64 ? static_cast<uint64_t>(byte & 0x7F) << shift : 0;
        }
        if ((byte & 0x80) == 0) {
            return value;
        }
        // A tenth byte that still sets the continuation bit throws, so at most ten bytes are ever
        // consumed.
        if (count == 9) {
            throw DecodeError("varint длиннее 10 байт");
        }
    }
}

// Types 3 and 4 get the groups message, and 6 and 7 get the numbered one; both paths throw.
void fail_wire_type(unsigned wire_type) {
    if (wire_type == SGROUP || wire_type == EGROUP) {
        throw DecodeError("группы (deprecated) не поддерживаются");
    }
    throw DecodeError("неизвестный wire type " + std::to_string(wire_type));
}

Message decode(std::string_view data) {
    Message msg;
    // Each occurrence is appended under its number, so repeats keep input order, while the
    // std::map orders field numbers ascending.
    iter_fields(data, [&](const FieldValue& field) { msg.fields[field.number].push_back(field.value); });
    return msg;
}

const std::vector<Occurrence>& occurrences(const Message& msg, uint64_t field) {
    // The static empty list gives absent fields a reference that stays valid. A found list is
    // valid only while msg lives unchanged.
    static const std::vector<Occurrence> none;
    auto it = msg.fields.find(field);
    return it == msg.fields.end() ? none : it->second;
}

namespace {

const Occurrence* first(const Message& msg, uint64_t field) {
    const auto& list = occurrences(msg, field);
    return list.empty() ? nullptr : &list.front();
}

}  // namespace

uint64_t get_uint(const Message& msg, uint64_t field, uint64_t fallback) {
    const Occurrence* occ = first(msg, field);
    return occ != nullptr && occ->wire_type == VARINT ? occ->varint : fallback;
}

int64_t get_int(const Message& msg, uint64_t field, int64_t fallback) {
    const Occurrence* occ = first(msg, field);
    // Two's complement: values of 2^63 and above are negative, as int32/int64 fields carry them.
    return occ != nullptr && occ->wire_type == VARINT ? static_cast<int64_t>(occ->varint) : fallback;
}

std::optional<std::string> get_str(const Message& msg, uint64_t field, std::optional<std::string> fallback) {
    const Occurrence* occ = first(msg, field);
    // LEN, I64 and I32 values all pass as text. Invalid UTF-8 is rewritten, not refused.
    if (occ == nullptr || occ->wire_type == VARINT) {
        return fallback;
    }
    if (core::is_valid_utf8(occ->bytes)) {
        return std::string(occ->bytes);
    }
    return core::utf8_replace_invalid(occ->bytes);
}

std::optional<double> get_float(const Message& msg, uint64_t field, std::optional<double> fallback) {
    const Occurrence* occ = first(msg, field);
    // Only a 4-byte value qualifies, read as f32 and widened, so an 8-byte I64 falls back.
    if (occ == nullptr || occ->wire_type == VARINT || occ->bytes.size() != 4) {
        return fallback;
    }
    return core::f32_at(occ->bytes, 0);
}

std::optional<Message> get_msg(const Message& msg, uint64_t field) {
    const Occurrence* occ = first(msg, field);
    if (occ == nullptr) {
        return std::nullopt;
    }
    if (occ->wire_type == VARINT) {
        return Message{};  // an integer is never taken as a message: read as empty
    }
    // I64 and I32 bytes are decoded as a nested message as well. Malformed bytes throw DecodeError
    // out of this getter.
    return decode(occ->bytes);
}

std::vector<Message> get_msgs(const Message& msg, uint64_t field) {
    std::vector<Message> out;
    for (const Occurrence& occ : occurrences(msg, field)) {
        // Unlike get_msg, only LEN occurrences are taken; VARINT and fixed-size ones are skipped.
        if (occ.wire_type == LEN) {
            out.push_back(decode(occ.bytes));
        }
    }
    return out;
}

bool has(const Message& msg, uint64_t field) { return !occurrences(msg, field).empty(); }

}  // namespace korvane_agent::protobuf_min
