#pragma once
// Little-endian numbers read out of bytes that the reader does not own: the one byte reader of
// the decoders.
//
// ByteCursor walks forward through a view. Every read first asks whether enough bytes are left,
// with one comparison that cannot underflow (`n <= size - pos`, where pos never passes size); a
// read that does not fit returns nothing and leaves the cursor where it was.
//
// The *_at functions read at a fixed offset through a cursor. Decoders check a record's length
// before they pick its fields, so these normally read inside the bytes; a read that would run
// past the end gives 0 instead of touching memory outside the view.
//
// Thread safety: a cursor is a value used by one thread; the bytes must outlive it.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace core {

// The unsigned number whose little-endian bytes are `raw` (at most 8 of them).
inline uint64_t little_endian(std::string_view raw) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < raw.size() && i < 8; ++i) {
        value |= static_cast<uint64_t>(static_cast<unsigned char>(raw[i])) << (8 * i);
    }
    return value;
}

class ByteCursor {
public:
    // A cursor at `pos` (or at the end when `pos` lies past it).
    explicit ByteCursor(std::string_view bytes, std::size_t pos = 0)
        : m_bytes(bytes), m_pos(pos < bytes.size() ? pos : bytes.size()) {}

    std::size_t pos() const { return m_pos; }
    std::size_t remaining() const { return m_bytes.size() - m_pos; }
    // Whether `n` more bytes are there: the one bounds check every read goes through.
    bool has(uint64_t n) const { return n <= remaining(); }

    // Moves past `n` bytes; false (and no move) when fewer are left.
    bool skip(uint64_t n) {
        if (!has(n)) {
            return false;
        }
        m_pos += static_cast<std::size_t>(n);
        return true;
    }

    // The next `n` bytes, moving past them.
    std::optional<std::string_view> take(uint64_t n) {
        if (!has(n)) {
            return std::nullopt;
        }
        std::string_view out = m_bytes.substr(m_pos, static_cast<std::size_t>(n));
        m_pos += static_cast<std::size_t>(n);
        return out;
    }

    std::optional<uint8_t> u8() { return read<uint8_t>(1); }
    std::optional<uint16_t> u16() { return read<uint16_t>(2); }
    std::optional<uint32_t> u32() { return read<uint32_t>(4); }
    std::optional<uint64_t> u64() { return read<uint64_t>(8); }
    // A 32-bit IEEE float, widened.
    std::optional<double> f32() {
        std::optional<uint32_t> bits = u32();
        if (!bits) {
            return std::nullopt;
        }
        return static_cast<double>(std::bit_cast<float>(*bits));
    }

private:
    template <typename T>
    std::optional<T> read(std::size_t width) {
        std::optional<std::string_view> raw = take(width);
        if (!raw) {
            return std::nullopt;
        }
        return static_cast<T>(little_endian(*raw));
    }

    std::string_view m_bytes;
    std::size_t m_pos;
};

inline uint8_t u8_at(std::string_view bytes, std::size_t offset) { return ByteCursor(bytes, offset).u8().value_or(0); }
inline uint16_t u16_at(std::string_view bytes, std::size_t offset) {
    return ByteCursor(bytes, offset).u16().value_or(0);
}
inline uint32_t u32_at(std::string_view bytes, std::size_t offset) {
    return ByteCursor(bytes, offset).u32().value_or(0);
}
inline uint64_t u64_at(std::string_view bytes, std::size_t offset) {
    return ByteCursor(bytes, offset).u64().value_or(0);
}
inline double f32_at(std::string_view bytes, std::size_t offset) {
    return ByteCursor(bytes, offset).f32().value_or(0.0);
}

}  // namespace core
