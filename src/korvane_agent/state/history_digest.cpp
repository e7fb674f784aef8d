// A battle's digest: what the journal and the insights take of one payload, computed once when the
// battle is stored, so that a view reads a few hundred bytes per battle instead of parsing its
// whole payload on every call. The facts are kept in a small binary form of our own: every JSON
// value keeps its exact type (an unsigned integer stays unsigned, a double keeps its bits), and
// reading it back is a walk over bytes with no text to parse.

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "korvane_agent/state/history_view.h"

namespace korvane_agent::state::history {

namespace {

// The tag byte written before each value in the facts form. The stored bytes carry these numbers,
// so reordering or inserting a tag changes how bytes already written decode. FactsReader::value
// treats any byte outside this list as bad.
enum Tag : uint8_t { t_null, t_false, t_true, t_int, t_uint, t_double, t_string, t_array, t_object };

// Builds the facts form by appending to one string; take() moves the bytes out, leaving the writer
// empty.
class FactsWriter {
public:
    void byte(uint8_t b) { m_out.push_back(static_cast<char>(b)); }
    // Seven bits per byte, low bits first, the high bit set on every byte but the last. For
    // example, 300 is written as 0xAC 0x02: 300 & 0x7f is 0x2C, which gets the 0x80 flag, and 300
    // >> 7 is 2.
    void count(uint64_t n) {
        while (n >= 0x80) {
            byte(static_cast<uint8_t>(n | 0x80));
            n >>= 7;
        }
        byte(static_cast<uint8_t>(n));
    }
    // A text is its byte length as a count, then the raw bytes with no terminator.
    void text(std::string_view s) {
        count(s.size());
        m_out.append(s);
    }
    // Copies the value's bytes as the host lays them out, so a double keeps its exact bits. The
    // reader takes them back with the same memcpy.
    template <typename T>
    void fixed(T v) {
        char bytes[sizeof(T)];
        std::memcpy(bytes, &v, sizeof(T));
        m_out.append(bytes, sizeof(T));
    }
    // Walks the value recursively, so each array element and object member gets its own tag.
    // Object members come out in the JSON library's iteration order.
    void value(const Json& v) {
        switch (v.type()) {
            case Json::value_t::boolean:
                byte(v.get<bool>() ? t_true : t_false);
                return;
            case Json::value_t::number_integer:
                byte(t_int);
                fixed(v.get<int64_t>());
                return;
            case Json::value_t::number_unsigned:
                byte(t_uint);
                fixed(v.get<uint64_t>());
                return;
            case Json::value_t::number_float:
                byte(t_double);
                fixed(v.get<double>());
                return;
            case Json::value_t::string:
                byte(t_string);
                text(v.get_ref<const std::string&>());
                return;
            case Json::value_t::array:
                byte(t_array);
                count(v.size());
                for (const Json& element : v) {
                    value(element);
                }
                return;
            case Json::value_t::object:
                byte(t_object);
                count(v.size());
                for (auto it = v.begin(); it != v.end(); ++it) {
                    text(it.key());
                    value(it.value());
                }
                return;
            default:  // null; a parsed payload holds no other kind
                byte(t_null);
                return;
        }
    }
    // The nickname and clan tag go through value() rather than text(), so a null stays distinct
    // from an empty text.
    void person(const BattleFacts::Person& p) {
        text(p.account_id);
        value(p.nickname);
        value(p.clan_tag);
    }
    std::string take() { return std::move(m_out); }

private:
    std::string m_out;
};

// Reads what FactsWriter wrote; any read past the end or unknown tag sets `bad` and reads zeros.
class FactsReader {
public:
    explicit FactsReader(std::string_view bytes) : m_bytes(bytes) {}
    bool bad() const { return m_bad; }
    bool done() const { return m_at == m_bytes.size(); }

    // Past the end, this returns 0, which is also t_null, so a truncated value reads as null. The
    // bad flag is what tells the caller it failed.
    uint8_t byte() {
        if (m_at >= m_bytes.size()) {
            m_bad = true;
            return 0;
        }
        return static_cast<uint8_t>(m_bytes[m_at++]);
    }
    // A count takes at most ten bytes (shifts 0 through 63). If the continuation bit is still set
    // after those, the count is bad.
    uint64_t count() {
        uint64_t n = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            uint8_t b = byte();
            n |= static_cast<uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) {
                return n;
            }
        }
        m_bad = true;
        return 0;
    }
    // A length that the rest of the bytes can hold.
    std::size_t length() {
        uint64_t n = count();
        if (n > m_bytes.size() - m_at) {
            m_bad = true;
            return 0;
        }
        return static_cast<std::size_t>(n);
    }
    void text(std::string& out) {
        std::size_t n = length();
        out.assign(m_bytes.substr(m_at, n));
        m_at += n;
    }
    template <typename T>
    T fixed() {
        T v{};
        if (m_bytes.size() - m_at < sizeof(T)) {
            m_bad = true;
            m_at = m_bytes.size();
            return v;
        }
        std::memcpy(&v, m_bytes.data() + m_at, sizeof(T));
        m_at += sizeof(T);
        return v;
    }
    // The depth limit bounds the recursion on bytes not written by FactsWriter, such as a corrupt
    // digest that nests arrays without end.
    void value(Json& out, int depth = 0) {
        if (depth > MAX_DEPTH) {
            m_bad = true;
            return;
        }
        switch (byte()) {
            case t_null:
                out = nullptr;
                return;
            case t_false:
                out = false;
                return;
            case t_true:
                out = true;
                return;
            case t_int:
                out = fixed<int64_t>();
                return;
            case t_uint:
                out = fixed<uint64_t>();
                return;
            case t_double:
                out = fixed<double>();
                return;
            case t_string: {
                std::size_t n = length();
                out = std::string(m_bytes.substr(m_at, n));
                m_at += n;
                return;
            }
            case t_array: {
                out = Json::array();
                // Every element takes a byte at least: a count beyond the bytes left is not ours.
                std::size_t n = length();
                for (std::size_t i = 0; i < n && !m_bad; ++i) {
                    Json element;
                    value(element, depth + 1);
                    out.push_back(std::move(element));
                }
                return;
            }
            case t_object: {
                out = Json::object();
                auto& members = out.get_ref<Json::object_t&>();
                std::size_t n = length();
                std::string key;
                for (std::size_t i = 0; i < n && !m_bad; ++i) {
                    text(key);
                    Json member;
                    value(member, depth + 1);
                    // Written from an object, so the keys are distinct: straight into the list.
                    members.emplace_back(key, std::move(member));
                }
                return;
            }
            default:
                m_bad = true;
                return;
        }
    }
    void person(BattleFacts::Person& p) {
        text(p.account_id);
        value(p.nickname);
        value(p.clan_tag);
    }

private:
    std::string_view m_bytes;
    std::size_t m_at = 0;
    bool m_bad = false;
};

}  // namespace

// The first byte says whether the battle is counted; an uncounted battle is that single byte. The
// field order here must match decode_facts exactly, since the form has no field names.
std::string encode_facts(const BattleFacts& f) {
    FactsWriter w;
    w.byte(f.counted ? 1 : 0);
    if (!f.counted) {
        return w.take();
    }
    w.text(f.owner);
    w.byte(f.result);
    w.value(f.damage);
    w.value(f.spot);
    w.value(f.block);
    w.value(f.track);
    w.count(f.opponents.size());
    for (const BattleFacts::Person& p : f.opponents) {
        w.person(p);
    }
    w.count(f.hits.size());
    for (const BattleFacts::Hit& hit : f.hits) {
        w.text(hit.account_id);
        w.value(hit.damage);
        w.byte(hit.killed ? 1 : 0);
    }
    w.value(f.clutch);
    w.byte(f.platoon ? 1 : 0);
    w.count(f.partners.size());
    for (const BattleFacts::Person& p : f.partners) {
        w.person(p);
    }
    return w.take();
}

// The vectors and clutch are cleared first so that a reused BattleFacts holds no earlier battle's
// entries. The result is true only when no read failed and every byte was consumed, so trailing
// bytes also count as a failure.
bool decode_facts(std::string_view bytes, BattleFacts& f) {
    FactsReader r(bytes);
    f.counted = r.byte() == 1;
    f.opponents.clear();
    f.hits.clear();
    f.partners.clear();
    f.clutch = nullptr;
    // For an uncounted battle, owner, result and the damage values are left as they were; only the
    // cleared fields are reset.
    if (!f.counted) {
        return !r.bad() && r.done();
    }
    r.text(f.owner);
    // A result byte above BattleFacts::other is refused before the cast, so the enum never holds a
    // value outside its range.
    uint8_t result = r.byte();
    if (result > BattleFacts::other) {
        return false;
    }
    f.result = static_cast<BattleFacts::Result>(result);
    r.value(f.damage);
    r.value(f.spot);
    r.value(f.block);
    r.value(f.track);
    // length() caps each list's count at the bytes left, so a corrupt count cannot make these
    // loops grow a vector far past the data. Each loop also stops as soon as a read goes bad.
    for (std::size_t n = r.length(); n > 0 && !r.bad(); --n) {
        r.person(f.opponents.emplace_back());
    }
    for (std::size_t n = r.length(); n > 0 && !r.bad(); --n) {
        BattleFacts::Hit& hit = f.hits.emplace_back();
        r.text(hit.account_id);
        r.value(hit.damage);
        hit.killed = r.byte() == 1;
    }
    r.value(f.clutch);
    f.platoon = r.byte() == 1;
    for (std::size_t n = r.length(); n > 0 && !r.bad(); --n) {
        r.person(f.partners.emplace_back());
    }
    return !r.bad() && r.done();
}

// Computes both halves of a digest from one read of the payload. When the reader cannot read it,
// the digest is returned as constructed, with ok never set to true.
Digest digest_of(PayloadReader& reader, BattleView& view, const std::string& payload) {
    Digest digest;
    if (!reader.read(payload, view)) {
        return digest;
    }
    digest.ok = true;
    digest.journal = journal_tail(view);
    digest.insights = encode_facts(facts_of(view));
    return digest;
}

}  // namespace korvane_agent::state::history
