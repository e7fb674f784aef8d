#pragma once
// The key hash of the history views: keys of one kind of object and their slots. Internal to
// state/ (the history views' readers).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvane_agent::state::history {

// Keys of one kind of object and their slots; a key's slot is its index in `names`. A player
// object alone has some forty keys and a store ten thousand battles of fourteen players, so the
// look-up is one table probe and one comparison.
template <std::size_t N>
class Keys {
public:
    explicit constexpr Keys(std::array<std::string_view, N> names) : m_names(names) {
        m_table.fill(EMPTY);
        for (std::size_t i = 0; i < N; ++i) {
            int16_t& entry = m_table[hash(names[i])];
            entry = entry == EMPTY ? static_cast<int16_t>(i) : SHARED;
        }
    }
    // The slot of `key`, or -1.
    int find(std::string_view key) const {
        int16_t entry = m_table[hash(key)];
        if (entry >= 0) {
            return m_names[static_cast<std::size_t>(entry)] == key ? entry : -1;
        }
        if (entry == SHARED) {
            for (std::size_t i = 0; i < N; ++i) {
                if (m_names[i] == key) {
                    return static_cast<int>(i);
                }
            }
        }
        return -1;
    }

private:
    static constexpr int16_t EMPTY = -1;
    static constexpr int16_t SHARED = -2;
    static constexpr std::size_t hash(std::string_view k) {
        if (k.empty()) {
            return 0;
        }
        auto c = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(k[i])); };
        return (k.size() * 7 + c(0) * 3 + c(k.size() / 2) * 5 + c(k.size() - 1)) & 255;
    }

    std::array<std::string_view, N> m_names;
    std::array<int16_t, 256> m_table{};
};

}  // namespace korvane_agent::state::history
