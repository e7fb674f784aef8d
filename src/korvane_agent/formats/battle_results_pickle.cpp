// The battle-results file: one pickle stream whose value is (arena id, message bytes).
//
// Writers spell the message in five ways: a byte-string opcode (protocol 3 and later), an 8-bit
// string opcode, a text opcode holding one character per byte, the call _codecs.encode(text,
// "latin1"), and bytes() for an empty message. Only those two calls are allowed; any other class
// reference ends the reading before anything is looked up.
//
// The stream is read twice at most: first with 8-bit strings as byte strings; if that fails by
// type (encode given bytes) or by text decoding, once more with 8-bit strings as Latin-1 text.
// Every other failure ends the file at once.

#include <cmath>

#include "core/text.h"
#include "korvane_agent/formats/pickle_machine.h"
#include "korvane_agent/formats/replay_parser.h"

namespace korvane_agent::replay_parser {

namespace {

using pickle::FailureKind;
using pickle::Kind;
using pickle::Value;

constexpr std::string_view ENCODE_CALL = "encode";
constexpr std::string_view BYTES_CALL = "bytes";

// The allowed globals: (_codecs, encode), (builtins, bytes), (__builtin__, bytes).
class BattleResultsPolicy final : public pickle::ClassPolicy {
public:
    Value* find_class(pickle::Machine& machine, const std::string& module, const std::string& name) override {
        std::string_view call;
        if (module == "_codecs" && name == "encode") {
            call = ENCODE_CALL;
        } else if ((module == "builtins" || module == "__builtin__") && name == "bytes") {
            call = BYTES_CALL;
        } else {
            pickle::fail(FailureKind::forbidden, "запрещённый global " + module + "." + name);
        }
        Value* callable = machine.make(Kind::callable);
        callable->data = call;
        return callable;
    }

    Value* call(pickle::Machine& machine, Value* callable, Value* args) override {
        if (callable->kind != Kind::callable) {
            type_error(std::string("'") + pickle::kind_name(*callable) + "' object is not callable");
        }
        if (args->kind != Kind::tuple) {
            type_error("аргументы вызова должны быть кортежем");
        }
        const auto& items = args->items;
        if (callable->data == BYTES_CALL) {
            if (items.empty()) {
                return machine.make_bytes({});
            }
            if (items.size() == 1 && items[0]->kind == Kind::bytes) {
                return machine.make_bytes(items[0]->data);
            }
            type_error("bytes(): неподдерживаемые аргументы");
        }
        if (items.size() != 2 || items[1]->kind != Kind::text) {
            type_error("encode(): ожидались текст и имя кодировки");
        }
        if (items[0]->kind != Kind::text) {
            type_error(std::string("encode() argument 1 must be str, not ") + pickle::kind_name(*items[0]));
        }
        return machine.make_bytes(encode(items[0]->data, items[1]->data));
    }

private:
    [[noreturn]] static void type_error(const std::string& message) {
        pickle::fail(FailureKind::type, "pickle: " + message);
    }

    static std::string encode(const std::string& text, const std::string& encoding) {
        std::string name = core::to_lower_ascii(encoding);
        if (name == "utf-8" || name == "utf8") {
            return text;
        }
        if (name != "latin1" && name != "latin-1" && name != "latin_1" && name != "iso-8859-1" && name != "iso8859-1") {
            pickle::fail(FailureKind::malformed, "pickle: неподдерживаемая кодировка " + encoding);
        }
        return to_latin1(text);
    }

public:
    // Text to bytes one character per byte; a character above U+00FF fails the file.
    static std::string to_latin1(const std::string& utf8) {
        std::string out;
        out.reserve(utf8.size());
        for (size_t i = 0; i < utf8.size(); ++i) {
            auto c = static_cast<unsigned char>(utf8[i]);
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
            } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
                out.push_back(static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F)));
            } else {
                throw ReplayParseError("символ вне диапазона latin-1 в сообщении battle_results");
            }
        }
        return out;
    }
};

constexpr __int128 MIN_ID = -(static_cast<__int128>(1) << 63);
constexpr __int128 MAX_ID = (static_cast<__int128>(1) << 64) - 1;

[[noreturn]] void bad_arena_id(const std::string& why) {
    throw ReplayParseError("неверный arena_unique_id: " + why);
}

// The arena id as exact decimal text; every value of the signed and unsigned 64-bit ranges.
std::string arena_id_text(const Value& value) {
    __int128 id = 0;
    switch (value.kind) {
        case Kind::integer:
        case Kind::boolean: id = value.integer; break;
        case Kind::floating:
            if (!std::isfinite(value.floating) || value.floating <= -0x1p64 || value.floating >= 0x1p64) {
                bad_arena_id("число вне диапазона");
            }
            id = static_cast<__int128>(std::trunc(value.floating));
            break;
        case Kind::text: {
            // Decimal digits with an optional sign, as int() of the text would take them.
            std::string_view text = value.data;
            while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) {
                text.remove_prefix(1);
            }
            while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) {
                text.remove_suffix(1);
            }
            size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
            if (i == text.size()) {
                bad_arena_id("не число");
            }
            for (size_t k = i; k < text.size(); ++k) {
                if (text[k] < '0' || text[k] > '9') {
                    bad_arena_id("не число");
                }
                id = id * 10 + (text[k] - '0');
                if (id > MAX_ID) {
                    bad_arena_id("число вне диапазона");  // stops long before 128 bits could overflow
                }
            }
            if (text[0] == '-') {
                id = -id;
            }
            break;
        }
        case Kind::big_integer: bad_arena_id("число вне диапазона");
        default: bad_arena_id(std::string("ожидалось целое, получено ") + pickle::kind_name(value));
    }
    if (id < MIN_ID || id > MAX_ID) {
        bad_arena_id("число вне диапазона");
    }
    return pickle::decimal_text(id);
}

}  // namespace

UnpickledResults _unpickle_dat(std::string_view data) {
    BattleResultsPolicy policy;
    pickle::String8 modes[] = {pickle::String8::bytes, pickle::String8::latin1};
    for (pickle::String8 mode : modes) {
        pickle::Machine machine(policy, mode);
        Value* value = nullptr;
        try {
            value = machine.load(data);
        } catch (const pickle::PickleError& failure) {
            if (failure.kind() == FailureKind::type || failure.kind() == FailureKind::text) {
                continue;  // the other reading may take it
            }
            throw;
        }
        if ((value->kind != Kind::tuple && value->kind != Kind::list) || value->items.size() != 2) {
            throw ReplayParseError(std::string("ожидался кортеж из 2 элементов, получено ") + pickle::kind_name(*value));
        }
        UnpickledResults out;
        out.arena_unique_id = arena_id_text(*value->items[0]);
        const Value& message = *value->items[1];
        if (message.kind == Kind::bytes) {
            out.message = message.data;
        } else if (message.kind == Kind::text) {
            out.message = BattleResultsPolicy::to_latin1(message.data);
        } else {
            throw ReplayParseError(std::string("ожидались байты сообщения, получено ") + pickle::kind_name(message));
        }
        return out;
    }
    throw ReplayParseError("не удалось распаковать pickle battle_results.dat");
}

}  // namespace korvane_agent::replay_parser
