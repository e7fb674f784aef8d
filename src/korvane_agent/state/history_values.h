#pragma once
// Small value helpers shared by the journal and the insights. Internal to state/.

#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/text.h"
#include "korvane_agent/state/history_view.h"

namespace korvane_agent::state::history {

using core::truthy;

// A number's value for comparisons and sums; anything else counts as 0 (true as 1).
inline double num(const Json& v) {
    if (v.is_number()) {
        return v.get<double>();
    }
    if (v.is_boolean()) {
        return v.get<bool>() ? 1.0 : 0.0;
    }
    return 0.0;
}

// The value or 0 when it is missing.
inline Json or_zero(const Json& v) { return v.is_null() ? Json(0) : v; }

// An id as the text the views key and answer it by: text as it is, a number in decimal.
using core::text_of;

inline double round1(double x) { return core::round_half_even(x, 1); }
inline int64_t round0(double x) { return static_cast<int64_t>(core::round_half_even(x, 0)); }

// The win rate in percent to one decimal; 0.0 without battles.
inline double win_rate(int64_t wins, int64_t battles) {
    return battles == 0 ? 0.0 : round1(100.0 * static_cast<double>(wins) / static_cast<double>(battles));
}

// A running sum that stays an integer until a double joins it.
class Total {
public:
    void add(const Json& v) {
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
            add_double(static_cast<double>(v.get<uint64_t>()));
        } else if (v.is_number_integer() || v.is_boolean()) {
            int64_t x = v.is_boolean() ? (v.get<bool>() ? 1 : 0) : v.get<int64_t>();
            if (m_double) {
                m_d += static_cast<double>(x);
            } else if (int64_t sum = 0; __builtin_add_overflow(m_i, x, &sum)) {
                // Past 64 bits the sum goes on as a double rather than wrapping round.
                add_double(static_cast<double>(x));
            } else {
                m_i = sum;
            }
        } else if (v.is_number_float()) {
            add_double(v.get<double>());
        }
    }
    void add_double(double x) {
        if (!m_double) {
            m_double = true;
            m_d = static_cast<double>(m_i);
        }
        m_d += x;
    }
    double value() const { return m_double ? m_d : static_cast<double>(m_i); }
    bool is_double() const { return m_double; }
    int64_t integer() const { return m_i; }
    Json json() const { return m_double ? Json(m_d) : Json(m_i); }

private:
    bool m_double = false;
    int64_t m_i = 0;
    double m_d = 0.0;
};

inline const Player* find_me(const BattleView& b) {
    const Json& acc = b.author[a_account_id];
    for (const Player& p : b.players) {
        if (p[p_account_id] == acc) {
            return &p;
        }
    }
    return nullptr;
}

inline const Json& field_of(const Player* me, int key) {
    static const Json null_value;
    return me != nullptr ? (*me)[key] : null_value;
}

// The map's name, or `prefix` and its id when the record has no name, or null.
inline Json map_name_or(const BattleView& b, const char* prefix) {
    const Json& name = b.battle[b_map_name];
    if (core::truthy(name)) {
        return name;
    }
    const Json& id = b.battle[b_map_id];
    if (core::truthy(id)) {
        return prefix + text_of(id);
    }
    return nullptr;
}

}  // namespace korvane_agent::state::history
