// The battle's setup block: a pickle inside the first type-0 packet.
//
// The client writes a few bytes of its own before the pickle, and those bytes may themselves hold
// 0x80 (the PROTO opcode), so each 0x80 among the first 64 bytes is tried as a start until one
// reads to a map. The block's values are plain data, but the client's writer names its own
// classes for some of them; those are read as plain maps, whatever module and name they give, so
// that nothing the stream names is ever looked up or run.

#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "core/json.h"
#include "korvane_agent/formats/pickle_machine.h"
#include "korvane_agent/formats/replay_2d/packets.h"

namespace korvane_agent::replay_2d {

namespace {

namespace pk = korvane_agent::pickle;
using pk::FailureKind;
using pk::Kind;
using pk::Value;

constexpr size_t SEARCH_WINDOW = 64;
constexpr int MAX_DEPTH = 100;
constexpr size_t MAX_KEY_TEXT = 1 << 12;

[[noreturn]] void refuse(const std::string& why) { pk::fail(FailureKind::type, "setup: " + why); }

// Whether a value can be a map key: lists, maps and sets cannot, nor tuples holding them.
bool hashable(const Value& v, int depth) {
    if (depth > MAX_DEPTH) {
        return false;
    }
    switch (v.kind) {
        case Kind::list:
        case Kind::dict:
        case Kind::set: return false;
        case Kind::tuple:
            for (const Value* item : v.items) {
                if (!hashable(*item, depth + 1)) {
                    return false;
                }
            }
            return true;
        default: return true;
    }
}

// Every class is the plain map type: calling it builds a map from a map or from key-value pairs,
// creating an instance gives an empty map, and an instance takes no state but None.
class PlainMaps final : public pk::ClassPolicy {
public:
    Value* find_class(pk::Machine& machine, const std::string&, const std::string&) override {
        return machine.make(Kind::map_class);
    }

    Value* call(pk::Machine& machine, Value* callable, Value* args) override {
        if (callable->kind != Kind::map_class) {
            refuse(std::string("'") + pk::kind_name(*callable) + "' object is not callable");
        }
        if (args->kind != Kind::tuple) {
            refuse("call arguments are not a tuple");
        }
        Value* map = machine.make(Kind::dict);
        if (args->items.empty()) {
            return map;
        }
        if (args->items.size() != 1) {
            refuse("a map takes at most one argument");
        }
        Value* source = args->items[0];
        if (source->kind == Kind::dict) {
            map->entries = source->entries;
            return map;
        }
        if (source->kind != Kind::tuple && source->kind != Kind::list && source->kind != Kind::set &&
            source->kind != Kind::frozenset) {
            refuse(std::string("cannot build a map from '") + pk::kind_name(*source) + "'");
        }
        for (Value* pair : source->items) {
            if ((pair->kind != Kind::tuple && pair->kind != Kind::list) || pair->items.size() != 2) {
                refuse("a map element is not a key-value pair");
            }
            if (!hashable(*pair->items[0], 0)) {
                refuse(std::string("unhashable type: '") + pk::kind_name(*pair->items[0]) + "'");
            }
            // Repeated keys are folded when the map becomes JSON, the later value winning.
            map->entries.emplace_back(pair->items[0], pair->items[1]);
        }
        return map;
    }

    Value* new_object(pk::Machine& machine, Value* cls, Value*) override {
        if (cls->kind != Kind::map_class) {
            refuse(std::string("'") + pk::kind_name(*cls) + "' is not a class");
        }
        return machine.make(Kind::dict);
    }

    void build(pk::Machine&, Value* object, Value* state) override {
        if (state->kind != Kind::none) {
            refuse("an instance state other than None");
        }
        (void)object;
    }
};

// Turns the machine's values into JSON. Streams can share parts through the memo, so a short
// stream may stand for a tree far larger than itself: every value made counts against a budget
// set by the payload's length, and exceeding it fails the attempt like any malformed stream.
class ToJson {
public:
    explicit ToJson(size_t budget) : m_budget(budget) {}

    Json value(const Value& v, int depth) {
        spend(depth);
        switch (v.kind) {
            case Kind::none: return nullptr;
            case Kind::boolean: return v.integer != 0;
            case Kind::integer: return integer(v.integer);
            case Kind::big_integer: {
                if (v.data.empty()) {
                    return nullptr;  // the machine keeps only the kind of integers beyond 128 bits
                }
                return std::strtod(v.data.c_str(), nullptr);
            }
            case Kind::floating: return v.floating;
            case Kind::bytes: return latin1(v.data);
            case Kind::text: return v.data;
            case Kind::tuple:
            case Kind::list:
            case Kind::set:
            case Kind::frozenset: {
                Json array = Json::array();
                if (!enter(v)) {
                    return nullptr;
                }
                for (const Value* item : v.items) {
                    array.push_back(value(*item, depth + 1));
                }
                leave(v);
                return array;
            }
            case Kind::dict: {
                Json object = Json::object();
                if (!enter(v)) {
                    return nullptr;
                }
                auto& pairs = static_cast<std::vector<std::pair<const std::string, Json>>&>(
                    object.get_ref<Json::object_t&>());
                std::unordered_map<std::string, size_t> index;
                for (const auto& [key, item] : v.entries) {
                    std::string name = key_text(*key);
                    Json converted = value(*item, depth + 1);
                    auto [it, inserted] = index.emplace(name, pairs.size());
                    if (inserted) {
                        pairs.emplace_back(std::move(name), std::move(converted));
                    } else {
                        pairs[it->second].second = std::move(converted);
                    }
                }
                leave(v);
                return object;
            }
            case Kind::callable:
            case Kind::map_class: return nullptr;
        }
        return nullptr;
    }

private:
    size_t m_budget;
    std::unordered_set<const Value*> m_path;  // containers being converted, to cut cycles

    void spend(int depth) {
        if (depth > MAX_DEPTH) {
            refuse("nested too deep");
        }
        if (m_budget == 0) {
            refuse("expands beyond its size");
        }
        --m_budget;
    }

    bool enter(const Value& v) { return m_path.insert(&v).second; }
    void leave(const Value& v) { m_path.erase(&v); }

    static Json integer(__int128 n) {
        if (n >= INT64_MIN && n <= INT64_MAX) {
            return static_cast<int64_t>(n);
        }
        if (n > 0 && n <= static_cast<__int128>(UINT64_MAX)) {
            return static_cast<uint64_t>(n);
        }
        return static_cast<double>(n);
    }

    static std::string latin1(const std::string& raw) {
        std::string out;
        out.reserve(raw.size());
        for (char c : raw) {
            auto b = static_cast<unsigned char>(c);
            if (b < 0x80) {
                out.push_back(c);
            } else {
                out.push_back(static_cast<char>(0xC0 | (b >> 6)));
                out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
            }
        }
        return out;
    }

    // A map key as JSON object text. Numbers that are equal as keys (1, 1.0, True) give the same
    // decimal text, so maps keyed by account ids read back as integers.
    std::string key_text(const Value& key) {
        switch (key.kind) {
            case Kind::text: return key.data;
            case Kind::boolean:
            case Kind::integer: return pk::decimal_text(key.integer);
            case Kind::big_integer:
                if (!key.data.empty()) {
                    return key.data;
                }
                break;
            case Kind::floating:
                if (std::isfinite(key.floating) && key.floating == std::trunc(key.floating)) {
                    char buf[400];
                    std::snprintf(buf, sizeof buf, "%.0f", key.floating);
                    return buf[0] == '-' && buf[1] == '0' && buf[2] == '\0' ? "0" : buf;
                }
                break;
            default: break;
        }
        std::string out;
        render(key, out, 0);
        return out;
    }

    // A Python-like rendering of a key that is not text or an integer; none of these forms reads
    // as an integer.
    void render(const Value& v, std::string& out, int depth) {
        if (depth > MAX_DEPTH || out.size() > MAX_KEY_TEXT) {
            refuse("map key too large");
        }
        switch (v.kind) {
            case Kind::none: out += "None"; return;
            case Kind::boolean: out += v.integer != 0 ? "True" : "False"; return;
            case Kind::integer: out += pk::decimal_text(v.integer); return;
            case Kind::big_integer: out += v.data.empty() ? "<int>" : v.data; return;
            case Kind::floating:
                if (std::isnan(v.floating)) {
                    out += "nan";
                } else if (std::isinf(v.floating)) {
                    out += v.floating < 0 ? "-inf" : "inf";
                } else {
                    std::string text = core::format_double(v.floating);
                    out += text;
                }
                return;
            case Kind::text: out += "'" + v.data + "'"; return;
            case Kind::bytes: {
                out += "b'";
                for (char c : v.data) {
                    auto b = static_cast<unsigned char>(c);
                    if (b >= 0x20 && b < 0x7F && b != '\\' && b != '\'') {
                        out.push_back(c);
                    } else {
                        char buf[8];
                        std::snprintf(buf, sizeof buf, "\\x%02x", b);
                        out += buf;
                    }
                }
                out += "'";
                return;
            }
            case Kind::tuple:
            case Kind::frozenset:
            case Kind::list:
            case Kind::set: {
                bool tuple = v.kind == Kind::tuple;
                out += tuple ? "(" : v.kind == Kind::frozenset ? "frozenset({" : v.kind == Kind::list ? "[" : "{";
                for (size_t i = 0; i < v.items.size(); ++i) {
                    if (i != 0) {
                        out += ", ";
                    }
                    render(*v.items[i], out, depth + 1);
                }
                if (tuple && v.items.size() == 1) {
                    out += ",";
                }
                out += tuple ? ")" : v.kind == Kind::frozenset ? "})" : v.kind == Kind::list ? "]" : "}";
                return;
            }
            case Kind::dict: out += "{...}"; return;
            case Kind::callable:
            case Kind::map_class: out += "<class 'dict'>"; return;
        }
    }
};

}  // namespace

Json _parse_setup(std::string_view payload) {
    size_t window = std::min(payload.size(), SEARCH_WINDOW);
    for (size_t start = 0; start < window; ++start) {
        if (static_cast<unsigned char>(payload[start]) != 0x80) {
            continue;
        }
        std::string_view stream = payload.substr(start);
        try {
            PlainMaps policy;
            pk::Machine machine(policy, pk::String8::ascii);
            const Value* top = machine.load(stream);
            if (top->kind != Kind::dict) {
                continue;
            }
            return ToJson(4 * stream.size() + 256).value(*top, 0);
        } catch (const std::exception&) {
            // Not the real start of the pickle, or a damaged one: try the next 0x80.
        }
    }
    return Json::object();
}

}  // namespace korvane_agent::replay_2d
