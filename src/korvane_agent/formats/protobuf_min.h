#pragma once
// A schema-less reader of the protobuf wire format.
//
// Grammar of a message, as read here:
//   message    := field*
//   field      := key:varint value
//   key        := field_number << 3 | wire_type
//   value      := varint                       (wire type 0, VARINT)
//               | byte{8}                      (1, I64: not interpreted)
//               | length:varint byte{length}   (2, LEN)
//               | byte{4}                      (5, I32: not interpreted)
//   varint     := 1 to 10 bytes, 7 bits each, least significant group first
// A fixed-size or LEN value cut short by the end of the input is taken as the shorter value and
// ends the message without error; only an input that ends inside a varint fails. Groups (3, 4)
// and the wire types 6 and 7 fail.
//
// Every occurrence of every field is kept, in input order. The getters read the FIRST occurrence
// (not the last, as protobuf itself would): the battle record's values depend on that.
//
// Byte-string values are views into the input: a Message must not outlive the bytes it was decoded
// from. Stateless and re-entrant.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane_agent::protobuf_min {

enum WireType : uint8_t { VARINT = 0, I64 = 1, LEN = 2, SGROUP = 3, EGROUP = 4, I32 = 5 };

// The decoding failure; its message is one of the four texts of the wire format's faults.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Occurrence {
    WireType wire_type;
    uint64_t varint = 0;     // VARINT only
    std::string_view bytes;  // I64, LEN, I32: a view into the input
};

struct FieldValue {
    uint64_t number;
    Occurrence value;
};

struct Message {
    std::map<uint64_t, std::vector<Occurrence>> fields;
};

// Calls `emit(FieldValue)` for each field in input order. Throws DecodeError.
template <typename Emit>
void iter_fields(std::string_view data, Emit&& emit);

// The whole message, or DecodeError (never a partial message).
Message decode(std::string_view data);

// When the first occurrence holds a byte string where an integer is read (or the reverse), the
// getter returns its default: an integer is never taken as a length.
uint64_t get_uint(const Message& msg, uint64_t field, uint64_t fallback = 0);
int64_t get_int(const Message& msg, uint64_t field, int64_t fallback = 0);
std::optional<std::string> get_str(const Message& msg, uint64_t field, std::optional<std::string> fallback = {});
std::optional<double> get_float(const Message& msg, uint64_t field, std::optional<double> fallback = {});
std::optional<Message> get_msg(const Message& msg, uint64_t field);
std::vector<Message> get_msgs(const Message& msg, uint64_t field);
bool has(const Message& msg, uint64_t field);

// The occurrences of `field` (empty when absent).
const std::vector<Occurrence>& occurrences(const Message& msg, uint64_t field);

// One varint at data[pos]; advances pos. Throws DecodeError ("обрезанный varint",
// "varint длиннее 10 байт"). Bits beyond the 64th are dropped.
uint64_t read_varint(std::string_view data, size_t& pos);

// ---- implementation of the template ----

[[noreturn]] void fail_wire_type(unsigned wire_type);

template <typename Emit>
void iter_fields(std::string_view data, Emit&& emit) {
    size_t pos = 0;
    const size_t end = data.size();
    while (pos < end) {
        uint64_t key = read_varint(data, pos);
        uint64_t number = key >> 3;
        auto wire_type = static_cast<unsigned>(key & 7);
        Occurrence occ{static_cast<WireType>(wire_type), 0, {}};
        size_t take = 0;
        switch (wire_type) {
            case VARINT: occ.varint = read_varint(data, pos); break;
            case I64: take = 8; break;
            case I32: take = 4; break;
            case LEN: {
                uint64_t declared = read_varint(data, pos);
                // Compared before any arithmetic: a huge length just means "the rest".
                take = declared > end - pos ? end - pos : static_cast<size_t>(declared);
                break;
            }
            default: fail_wire_type(wire_type);
        }
        if (wire_type != VARINT) {
            take = take > end - pos ? end - pos : take;
            occ.bytes = data.substr(pos, take);
            pos += take;
        }
        emit(FieldValue{number, occ});
    }
}

}  // namespace korvane_agent::protobuf_min
