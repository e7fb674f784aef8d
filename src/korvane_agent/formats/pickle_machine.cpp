/*
 * Runs a pickle stream opcode by opcode against a value stack, a mark stack and a memo. It builds
 * plain Values in the Machine's arena and leaves class lookup, calls, object creation and BUILD to
 * a ClassPolicy. Machine::load makes a fresh Reader for each call. Reader::step decodes one
 * opcode, reading argument widths from the shared opcode table, and run loops until STOP and
 * returns what is on top. Dicts, sets and frozensets drop duplicate members through key_form, a
 * text form under which equal Python keys match. Errors found in the stream are thrown as
 * PickleError, whose FailureKind separates malformed input from type and text errors.
 */
#include "korvane_agent/formats/pickle_machine.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "core/bytes.h"
#include "core/text.h"
#include "korvane_agent/formats/pickle_opcodes.h"

namespace korvane_agent::pickle {

// Every error raised from this file's parsing goes through here, so the FailureKind travels with
// the message to the caller.
void fail(FailureKind kind, const std::string& message) { throw PickleError(kind, message); }

// Builds digits least significant first and prepends each one, so -42 gives magnitude 42, then
// "2", "42", and finally "-42".
std::string decimal_text(__int128 value) {
    bool negative = value < 0;
    // The negation is done in unsigned arithmetic, so the most negative 128-bit value still yields
    // its magnitude, 2^127.
    unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
    std::string digits;
    // do/while so that zero still yields the single digit "0".
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude != 0);
    return negative ? "-" + digits : digits;
}

// Both integer kinds report "int", since the split between them is only how much of the value is
// kept.
const char* kind_name(const Value& value) {
    switch (value.kind) {
        case Kind::none: return "NoneType";
        case Kind::boolean: return "bool";
        case Kind::integer:
        case Kind::big_integer: return "int";
        case Kind::floating: return "float";
        case Kind::bytes: return "bytes";
        case Kind::text: return "str";
        case Kind::tuple: return "tuple";
        case Kind::list: return "list";
        case Kind::dict: return "dict";
        case Kind::set: return "set";
        case Kind::frozenset: return "frozenset";
        // Messages name a callable and a map class after the Python types a built-in function and
        // a class would have.
        case Kind::callable: return "builtin_function_or_method";
        case Kind::map_class: return "type";
    }
    return "object";
}

// Default for policies that do not override NEWOBJ; it always throws, so a stream with NEWOBJ or
// NEWOBJ_EX fails as malformed.
Value* ClassPolicy::new_object(Machine&, Value*, Value*) {
    fail(FailureKind::malformed, "pickle: создание объектов (NEWOBJ) не поддерживается");
}

// Default BUILD handler; like new_object it always throws, so only a policy that overrides it lets
// BUILD through.
void ClassPolicy::build(Machine&, Value*, Value*) {
    fail(FailureKind::malformed, "pickle: BUILD не поддерживается");
}

// A deque keeps existing elements in place when it grows at the end, so every Value* handed out
// stays valid until the Machine is destroyed, including results of earlier loads.
Value* Machine::make(Kind kind) {
    Value& value = m_arena.emplace_back();
    value.kind = kind;
    return &value;
}

// The text is stored as given without a UTF-8 check; the Reader checks stream text before calling
// this.
Value* Machine::make_text(std::string utf8) {
    Value* value = make(Kind::text);
    value->data = std::move(utf8);
    return value;
}

Value* Machine::make_bytes(std::string raw) {
    Value* value = make(Kind::bytes);
    value->data = std::move(raw);
    return value;
}

namespace {

// Nesting limit for key_form's recursion into tuples and frozensets; a deeper key fails as
// malformed.
constexpr int max_key_depth = 64;
// Tuples can share memoized parts, so a key of a few bytes can stand for a tree of 2^depth
// nodes; a key's text form is capped so such a stream fails instead of hanging.
constexpr size_t max_key_form = 1 << 16;

// Prefixes "pickle: " and throws a malformed failure; [[noreturn]] lets the opcode switch end a
// case on it without a break.
[[noreturn]] void malformed(const std::string& what) { fail(FailureKind::malformed, "pickle: " + what); }

[[noreturn]] void truncated() { malformed("данные обрезаны"); }

// Returns false when the text is not an optional sign followed by at least one digit. On success,
// out holds the value, and overflow says whether the digits went past 2^127 - 1, in which case out
// holds only the prefix accumulated before that point.
bool parse_decimal(std::string_view text, __int128& out, bool& overflow) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) {
        return false;
    }
    // 2^127 - 1, the largest positive __int128, built from an unsigned shift to avoid a signed
    // shift overflow.
    constexpr __int128 max = static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1);
    __int128 value = 0;
    overflow = false;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        int digit = text[i] - '0';
        // value > (max - digit) / 10 is the test for value * 10 + digit exceeding max, done
        // without computing the product. Once overflow is set, the remaining digits are still
        // checked as digits but no longer added in.
        if (overflow || value > (max - digit) / 10) {
            overflow = true;  // beyond 127 bits: only the kind is kept
        } else {
            value = value * 10 + digit;
        }
    }
    // A negative result therefore stops at -(2^127 - 1). Text that would reach -2^127 is reported
    // as overflow.
    out = negative ? -value : value;
    return true;
}

// Python's escape decoding of a quoted protocol-0 STRING argument.
std::string escape_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        // A lone trailing backslash has nothing to escape and fails the whole STRING.
        if (++i == s.size()) {
            malformed("строка STRING кончается обратной чертой");
        }
        char e = s[i];
        switch (e) {
            // Backslash-newline is a line continuation: both characters are dropped.
            case '\n': break;
            case '\\': out.push_back('\\'); break;
            case '\'': out.push_back('\''); break;
            case '"': out.push_back('"'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 't': out.push_back('\t'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 'v': out.push_back('\v'); break;
            case 'a': out.push_back('\a'); break;
            case 'x': {
                auto hex = [](char h) -> int {
                    if (h >= '0' && h <= '9') return h - '0';
                    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                    return -1;
                };
                // \x needs exactly two hex digits; the bounds checks make a short tail count as a
                // bad digit instead of reading past the view.
                int hi = i + 1 < s.size() ? hex(s[i + 1]) : -1;
                int lo = i + 2 < s.size() ? hex(s[i + 2]) : -1;
                if (hi < 0 || lo < 0) {
                    malformed("неверная \\x-последовательность в STRING");
                }
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                break;
            }
            default:
                // Octal escapes take one to three digits, and the value is masked to a byte, so
                // \777 (511) yields 0xFF.
                if (e >= '0' && e <= '7') {
                    int value = e - '0';
                    for (int k = 0; k < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++k) {
                        value = value * 8 + (s[++i] - '0');
                    }
                    out.push_back(static_cast<char>(value & 0xFF));
                } else {
                    // An unrecognised escape is kept as written, backslash included, so "\q" stays
                    // two characters.
                    out.push_back('\\');
                    out.push_back(e);
                }
        }
    }
    return out;
}

// Python's raw-unicode-escape decoding of a protocol-0 UNICODE argument: Latin-1 bytes, with
// \uXXXX and \UXXXXXXXX escapes.
std::string raw_unicode_escape_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == 'u' || s[i + 1] == 'U')) {
            size_t digits = s[i + 1] == 'u' ? 4 : 8;
            // The escape needs the backslash, the letter and 4 or 8 hex digits inside the
            // argument; otherwise it is a text failure, not a malformed one.
            if (i + 2 + digits > s.size()) {
                fail(FailureKind::text, "pickle: обрезанная \\u-последовательность в UNICODE");
            }
            uint32_t cp = 0;
            for (size_t k = 0; k < digits; ++k) {
                char h = s[i + 2 + k];
                int v = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                        : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
                if (v < 0) {
                    fail(FailureKind::text, "pickle: неверная \\u-последовательность в UNICODE");
                }
                cp = cp * 16 + static_cast<uint32_t>(v);
            }
            // Values above U+10FFFF and UTF-16 surrogates cannot be written as valid UTF-8, so
            // they are refused, keeping the resulting text valid.
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                fail(FailureKind::text, "pickle: недопустимый символ в UNICODE");
            }
            core::append_utf8(out, cp);
            // Skips the letter and the digits; the loop's ++i then steps past them.
            i += 1 + digits;
        } else {
            // Every other byte is taken as a Latin-1 code point, so 0xE9 becomes the two UTF-8
            // bytes of U+00E9.
            core::append_utf8(out, c);
        }
    }
    return out;
}

// Little-endian two's-complement integer of any length (LONG1, LONG4).
Value* decode_long(Machine& machine, std::string_view bytes) {
    // An empty argument is how pickle writes zero, and a fresh integer Value already holds 0.
    Value* value = machine.make(Kind::integer);
    if (bytes.empty()) {
        return value;
    }
    // The sign comes from the top bit of the last (most significant) byte.
    bool negative = (static_cast<unsigned char>(bytes.back()) & 0x80) != 0;
    unsigned char fill = negative ? 0xFF : 0x00;
    size_t significant = bytes.size();
    // Pure sign-extension bytes beyond the 16th are dropped. For example, 17 bytes ending in 0x00
    // shrink to 16 if the 17th is the only filler.
    while (significant > 16 && static_cast<unsigned char>(bytes[significant - 1]) == fill) {
        --significant;
    }
    // More than 16 meaningful bytes cannot fit in __int128, so only the big_integer kind is
    // recorded, with no digits kept.
    if (significant > 16) {
        value->kind = Kind::big_integer;  // beyond 128 bits: only its kind is kept
        return value;
    }
    // Starts from all ones for a negative number so the bytes not given stay sign-extended. For
    // example, a single 0xFF gives -1, and 0x80 0x00 gives +128.
    unsigned __int128 bits = negative ? ~static_cast<unsigned __int128>(0) : 0;
    for (size_t i = 0; i < significant; ++i) {
        bits &= ~(static_cast<unsigned __int128>(0xFF) << (8 * i));
        bits |= static_cast<unsigned __int128>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    }
    value->integer = static_cast<__int128>(bits);
    // With exactly 16 bytes left, the top bit of the 16th byte must agree with the stream's sign.
    // In 00×15, 0x80, 0x00 the 17th byte is trimmed, and 0x80 would read as negative, so the value
    // is marked big_integer.
    if (significant == 16 && negative != (value->integer < 0)) {
        value->kind = Kind::big_integer;
    }
    return value;
}

// A text form of a hashable value, equal for values Python treats as equal keys.
void key_form(const Value& v, std::string& out, int depth) {
    // Checked on entry to every node, so both deep nesting and a wide tree built from shared memo
    // entries stop once the form passes 64 KiB.
    if (depth > max_key_depth || out.size() > max_key_form) {
        malformed("слишком большой ключ словаря");
    }
    switch (v.kind) {
        case Kind::none: out += "n"; return;
        // Booleans share the integer form, so True and 1 are the same key, as in Python.
        case Kind::boolean:
        case Kind::integer: out += "i" + decimal_text(v.integer); return;
        case Kind::floating:
            // A finite whole float below 1e30 in magnitude is written as an integer, so 2.0 and 2
            // share the key "i2". Other floats use the exact hex form from %a.
            if (std::isfinite(v.floating) && v.floating == std::trunc(v.floating) && std::fabs(v.floating) < 1e30) {
                Value as_int;
                as_int.kind = Kind::integer;
                as_int.integer = static_cast<__int128>(v.floating);
                key_form(as_int, out, depth);
            } else {
                char buf[40];
                std::snprintf(buf, sizeof buf, "f%a", v.floating);
                out += buf;
            }
            return;
        // The length prefix keeps contents from being mistaken for structure: "a,b" is "s3:a,b",
        // which no tuple's form can produce.
        case Kind::text: out += "s" + std::to_string(v.data.size()) + ":" + v.data; return;
        case Kind::bytes: out += "b" + std::to_string(v.data.size()) + ":" + v.data; return;
        case Kind::tuple:
        case Kind::frozenset:
            // Members are written in their stored order, inside a prefix that keeps tuples and
            // frozensets apart.
            out += v.kind == Kind::tuple ? "t(" : "z(";
            for (const Value* item : v.items) {
                key_form(*item, out, depth + 1);
                out += ",";
            }
            out += ")";
            return;
        // These kinds are keyed by the Value's address, so two such keys match only when they are
        // the same object in the arena.
        case Kind::callable:
        case Kind::map_class:
        case Kind::big_integer: {
            char buf[32];
            std::snprintf(buf, sizeof buf, "p%p", static_cast<const void*>(&v));
            out += buf;
            return;
        }
        // Lists, dicts and sets cannot be keys, and this raises a type failure with Python's
        // wording.
        default: fail(FailureKind::type, std::string("pickle: unhashable type: '") + kind_name(v) + "'");
    }
}

// Holds the state of one load: the position in the data, the value stack, the mark stack, the memo
// and the key indexes. Machine::load makes a new one for each call and discards it afterwards.
class Reader {
public:
    Reader(Machine& machine, ClassPolicy& policy, String8 string8, std::string_view data)
        : m_machine(machine), m_policy(policy), m_string8(string8), m_data(data) {}

    Value* run(size_t* consumed);

private:
    Machine& m_machine;
    ClassPolicy& m_policy;
    String8 m_string8;
    std::string_view m_data;
    size_t m_pos = 0;
    // The value stack. Its entries point into the Machine's arena, and the same Value can appear
    // several times through DUP and memo gets.
    std::vector<Value*> m_stack;
    // The stack size at each MARK that is still open. The top mark is the floor that pop and top
    // will not go below.
    std::vector<size_t> m_marks;
    // Memo entries by index. PUT overwrites an index without complaint, and GET of an index never
    // PUT is malformed.
    std::unordered_map<uint64_t, Value*> m_memo;
    // Key index of every dict and set built so far, so that a repeated key replaces in O(1).
    std::unordered_map<const Value*, std::unordered_map<std::string, size_t>> m_keys;

    // Compares the count with the bytes remaining before slicing, so a huge declared length fails
    // as truncated without any allocation or overflow of m_pos + count.
    std::string_view take(uint64_t count) {
        if (count > m_data.size() - m_pos) {
            truncated();
        }
        std::string_view out = m_data.substr(m_pos, static_cast<size_t>(count));
        m_pos += static_cast<size_t>(count);
        return out;
    }

    uint64_t little_endian(size_t count) { return core::little_endian(take(count)); }

    // The number that follows a fixed-width opcode, as wide as the opcode table says.
    uint64_t fixed(unsigned char op) { return little_endian(arg_width(arg_of(op))); }

    // The bytes that follow a counted opcode's length; `name` names it when the length is
    // negative.
    std::string_view counted(unsigned char op, const char* name) {
        const Arg arg = arg_of(op);
        uint64_t count = little_endian(arg_width(arg));
        // A 4-byte length with its top bit set is negative for BINSTRING and LONG4 and is refused.
        // For the unsigned count4 opcodes the same bytes are just a large length, which take then
        // finds to be truncated.
        if (arg == Arg::count4_signed && static_cast<int32_t>(static_cast<uint32_t>(count)) < 0) {
            malformed(std::string("отрицательная длина ") + name);
        }
        return take(count);
    }

    // Returns the text before the next newline without the newline and moves past it. A line
    // without a newline means the stream is truncated.
    std::string_view line() {
        size_t end = m_data.find('\n', m_pos);
        if (end == std::string_view::npos) {
            truncated();
        }
        std::string_view out = m_data.substr(m_pos, end - m_pos);
        m_pos = end + 1;
        return out;
    }

    void push(Value* value) { m_stack.push_back(value); }

    Value* pop() {
        // Popping never goes below the latest open mark, so items after a MARK can only leave
        // through pop_mark.
        if (m_stack.size() <= (m_marks.empty() ? 0 : m_marks.back())) {
            malformed("стек пуст");
        }
        Value* top = m_stack.back();
        m_stack.pop_back();
        return top;
    }

    Value* top() {
        if (m_stack.size() <= (m_marks.empty() ? 0 : m_marks.back())) {
            malformed("стек пуст");
        }
        return m_stack.back();
    }

    // Returns the items above the latest mark in stack order, then removes them and the mark.
    std::vector<Value*> pop_mark() {
        if (m_marks.empty()) {
            malformed("нет MARK");
        }
        size_t mark = m_marks.back();
        m_marks.pop_back();
        std::vector<Value*> items(m_stack.begin() + static_cast<std::ptrdiff_t>(mark), m_stack.end());
        m_stack.resize(mark);
        return items;
    }

    Value* sequence(Kind kind, std::vector<Value*> items) {
        Value* value = m_machine.make(kind);
        value->items = std::move(items);
        return value;
    }

    Value* text(std::string_view raw) {
        if (!core::is_valid_utf8(raw)) {
            fail(FailureKind::text, "pickle: текст не в UTF-8");
        }
        return m_machine.make_text(std::string(raw));
    }

    // How 8-bit STRING/BINSTRING data is represented depends on the String8 mode the Machine was
    // built with.
    Value* string8(std::string raw) {
        switch (m_string8) {
            case String8::bytes: return m_machine.make_bytes(std::move(raw));
            case String8::ascii:
                for (char c : raw) {
                    if (static_cast<unsigned char>(c) > 0x7F) {
                        fail(FailureKind::text, "pickle: 8-битная строка не в ASCII");
                    }
                }
                return m_machine.make_text(std::move(raw));
            // Each byte becomes the code point of the same number, so the UTF-8 result is at most
            // twice the input's size.
            case String8::latin1: {
                std::string utf8;
                utf8.reserve(raw.size() * 2);
                for (char c : raw) {
                    core::append_utf8(utf8, static_cast<unsigned char>(c));
                }
                return m_machine.make_text(std::move(utf8));
            }
        }
        return nullptr;
    }

    // Digits beyond 127 bits give a big_integer whose decimal text is kept in data, while the
    // integer field holds only a partial value.
    Value* integer_from_line(std::string_view text) {
        __int128 parsed = 0;
        bool overflow = false;
        if (!parse_decimal(text, parsed, overflow)) {
            malformed("неверное целое в потоке");
        }
        Value* value = m_machine.make(overflow ? Kind::big_integer : Kind::integer);
        value->integer = parsed;
        if (overflow) {
            value->data = std::string(text);
        }
        return value;
    }

    // Stores the current top without popping it. PUT on an empty stack, or with nothing above the
    // open mark, is malformed.
    void memo_put(uint64_t index) { m_memo[index] = top(); }

    void memo_get(uint64_t index) {
        auto it = m_memo.find(index);
        if (it == m_memo.end()) {
            malformed("нет записи memo " + std::to_string(index));
        }
        push(it->second);
    }

    // The decimal index after protocol-0 PUT and GET. Signs are accepted by parse_decimal, but a
    // negative or overflowing index is refused here.
    uint64_t line_index() {
        __int128 parsed = 0;
        bool overflow = false;
        std::string_view text = line();
        if (!parse_decimal(text, parsed, overflow) || overflow || parsed < 0) {
            malformed("неверный индекс memo");
        }
        return static_cast<uint64_t>(parsed);
    }

    // Shared by DICT, SETITEM and SETITEMS.
    void set_item(Value* dict, Value* key, Value* item) {
        if (dict->kind != Kind::dict) {
            malformed("SETITEM не для словаря");
        }
        std::string form;
        key_form(*key, form, 0);
        auto& index = m_keys[dict];
        // m_keys maps each dict's key forms to positions in entries. An insert adds a pair at the
        // end, keeping insertion order.
        auto [it, inserted] = index.emplace(std::move(form), dict->entries.size());
        if (inserted) {
            dict->entries.emplace_back(key, item);
        } else {
            // A repeated key keeps its first key object and position and only takes the new value,
            // as a Python dict does.
            dict->entries[it->second].second = item;
        }
    }

    void add_item(Value* set, Value* item) {
        std::string form;
        key_form(*item, form, 0);
        // A member whose key form is already present is dropped. The stored position is not read
        // back for sets.
        if (m_keys[set].emplace(std::move(form), set->items.size()).second) {
            set->items.push_back(item);
        }
    }

    void append(Value* list, Value* item) {
        if (list->kind != Kind::list) {
            malformed("APPEND не для списка");
        }
        list->items.push_back(item);
    }

    // The policy decides whether a module and name pair is allowed and what Value stands for it.
    Value* global(std::string module, std::string name) {
        return m_policy.find_class(m_machine, module, name);
    }

    bool step();
};

// step throws on every error, so run either returns the value STOP finds or never returns at all.
Value* Reader::run(size_t* consumed) {
    while (step()) {
    }
    // The value is taken with pop, so a stream that stops with an open mark and nothing above it
    // fails as malformed.
    Value* result = pop();
    if (consumed != nullptr) {
        *consumed = m_pos;
    }
    return result;
}

// One opcode; false after STOP.
bool Reader::step() {
    if (m_pos >= m_data.size()) {
        truncated();
    }
    // The opcode byte is consumed before dispatch, and m_pos then points at its argument.
    auto op = static_cast<unsigned char>(m_data[m_pos++]);
    switch (op) {
        case PROTO: {
            uint64_t version = fixed(op);
            // Only protocols 0 to 5 are accepted. PROTO may also appear later in the stream and is
            // checked each time.
            if (version > 5) {
                malformed("неподдерживаемый протокол " + std::to_string(version));
            }
            break;
        }
        // The 8-byte frame length is read and ignored. Opcodes inside a frame are read as if it
        // were absent.
        case FRAME: fixed(op); break;  // frames only group opcodes; nothing to do
        case STOP: return false;
        case MARK: m_marks.push_back(m_stack.size()); break;
        case POP:
            // When nothing has been pushed since the last MARK, POP removes that mark instead of a
            // value.
            if (!m_marks.empty() && m_stack.size() == m_marks.back()) {
                m_marks.pop_back();  // POP right after MARK discards the mark, as Python does
            } else {
                pop();
            }
            break;
        case POP_MARK: pop_mark(); break;
        case DUP: push(top()); break;

        case NONE: push(m_machine.make(Kind::none)); break;
        case NEWTRUE:
        case NEWFALSE: {
            Value* b = m_machine.make(Kind::boolean);
            b->integer = op == NEWTRUE;
            push(b);
            break;
        }
        case INT: {
            std::string_view text = line();
            // Protocol 0 writes True and False as INT lines "01" and "00". Any other line, such as
            // "1", is an ordinary integer.
            if (text == "00" || text == "01") {
                Value* b = m_machine.make(Kind::boolean);
                b->integer = text == "01";
                push(b);
            } else {
                push(integer_from_line(text));
            }
            break;
        }
        case LONG: {
            std::string_view text = line();
            // Protocol-0 LONG lines may end in an L suffix, which is removed before parsing.
            if (!text.empty() && text.back() == 'L') {
                text.remove_suffix(1);
            }
            push(integer_from_line(text));
            break;
        }
        case BININT: {
            Value* v = m_machine.make(Kind::integer);
            // BININT is a signed 32-bit value, so the bytes FF FF FF FF give -1.
            v->integer = static_cast<int32_t>(static_cast<uint32_t>(fixed(op)));
            push(v);
            break;
        }
        case BININT1:
        case BININT2: {
            Value* v = m_machine.make(Kind::integer);
            // BININT1 and BININT2 are unsigned, reaching at most 255 and 65535.
            v->integer = static_cast<__int128>(fixed(op));
            push(v);
            break;
        }
        case LONG1: push(decode_long(m_machine, counted(op, "LONG1"))); break;
        case LONG4: push(decode_long(m_machine, counted(op, "LONG4"))); break;
        case FLOAT: {
            std::string text(line());
            char* end = nullptr;
            errno = 0;
            // The conversion must consume the whole line, so "1.5x" or an empty line fails as
            // malformed.
            double parsed = std::strtod(text.c_str(), &end);
            if (text.empty() || end != text.c_str() + text.size()) {
                malformed("неверное число FLOAT");
            }
            Value* v = m_machine.make(Kind::floating);
            v->floating = parsed;
            push(v);
            break;
        }
        case BINFLOAT: {
            std::string_view raw = take(arg_width(arg_of(op)));
            uint64_t bits = 0;
            for (char c : raw) {
                // BINFLOAT is the one big-endian argument, so its bytes are assembled most
                // significant first and then copied bit for bit into the double.
                bits = (bits << 8) | static_cast<unsigned char>(c);  // big-endian
            }
            Value* v = m_machine.make(Kind::floating);
            std::memcpy(&v->floating, &bits, sizeof bits);
            push(v);
            break;
        }

        case STRING: {
            std::string_view quoted = line();
            // The argument needs matching single or double quotes at both ends, and at least the
            // two quotes.
            if (quoted.size() < 2 || quoted.front() != quoted.back() || (quoted.front() != '\'' && quoted.front() != '"')) {
                malformed("аргумент STRING должен быть в кавычках");
            }
            push(string8(escape_decode(quoted.substr(1, quoted.size() - 2))));
            break;
        }
        case BINSTRING:
        case SHORT_BINSTRING: push(string8(std::string(counted(op, "BINSTRING")))); break;
        case BINBYTES:
        case SHORT_BINBYTES:
        case BINBYTES8: push(m_machine.make_bytes(std::string(counted(op, "BINBYTES")))); break;
        case UNICODE: push(m_machine.make_text(raw_unicode_escape_decode(line()))); break;
        case BINUNICODE:
        case SHORT_BINUNICODE:
        case BINUNICODE8: push(text(counted(op, "BINUNICODE"))); break;

        case EMPTY_TUPLE: push(sequence(Kind::tuple, {})); break;
        case TUPLE: push(sequence(Kind::tuple, pop_mark())); break;
        case TUPLE1:
        case TUPLE2:
        case TUPLE3: {
            // The three opcodes are consecutive, so TUPLE2 (0x86) gives 0x86 - 0x85 + 1 = 2.
            size_t count = op - TUPLE1 + 1u;
            std::vector<Value*> items(count);
            // Fills from the back so the first value pushed becomes item 0.
            for (size_t i = count; i-- > 0;) {
                items[i] = pop();
            }
            push(sequence(Kind::tuple, std::move(items)));
            break;
        }
        case EMPTY_LIST: push(sequence(Kind::list, {})); break;
        case LIST: push(sequence(Kind::list, pop_mark())); break;
        case APPEND: {
            Value* item = pop();
            // The item is popped first, and the list stays on the stack below it as the target.
            append(top(), item);
            break;
        }
        case APPENDS: {
            std::vector<Value*> items = pop_mark();
            // The list sits just below the mark, which pop_mark has already closed, so top reaches
            // it.
            Value* list = top();
            for (Value* item : items) {
                append(list, item);
            }
            break;
        }
        case EMPTY_DICT: push(m_machine.make(Kind::dict)); break;
        case DICT: {
            std::vector<Value*> items = pop_mark();
            // Items after the mark alternate key, value, key, value, so an odd count cannot be
            // split into pairs.
            if (items.size() % 2 != 0) {
                malformed("нечётное число элементов DICT");
            }
            Value* dict = m_machine.make(Kind::dict);
            for (size_t i = 0; i < items.size(); i += 2) {
                set_item(dict, items[i], items[i + 1]);
            }
            push(dict);
            break;
        }
        case SETITEM: {
            // The value is on top with the key below it, and the dict stays on the stack.
            Value* item = pop();
            Value* key = pop();
            set_item(top(), key, item);
            break;
        }
        case SETITEMS: {
            std::vector<Value*> items = pop_mark();
            if (items.size() % 2 != 0) {
                malformed("нечётное число элементов SETITEMS");
            }
            Value* dict = top();
            for (size_t i = 0; i < items.size(); i += 2) {
                set_item(dict, items[i], items[i + 1]);
            }
            break;
        }
        case EMPTY_SET: push(m_machine.make(Kind::set)); break;
        case ADDITEMS: {
            std::vector<Value*> items = pop_mark();
            Value* set = top();
            if (set->kind != Kind::set) {
                malformed("ADDITEMS не для множества");
            }
            for (Value* item : items) {
                add_item(set, item);
            }
            break;
        }
        case FROZENSET: {
            std::vector<Value*> items = pop_mark();
            Value* set = m_machine.make(Kind::frozenset);
            for (Value* item : items) {
                add_item(set, item);
            }
            push(set);
            break;
        }

        case PUT: memo_put(line_index()); break;
        case BINPUT:
        case LONG_BINPUT: memo_put(fixed(op)); break;
        // MEMOIZE uses the next index after those already stored: the memo's current size.
        case MEMOIZE: memo_put(m_memo.size()); break;
        case GET: memo_get(line_index()); break;
        case BINGET:
        case LONG_BINGET: memo_get(fixed(op)); break;

        case GLOBAL: {
            std::string module(line());
            std::string name(line());
            push(global(std::move(module), std::move(name)));
            break;
        }
        case STACK_GLOBAL: {
            // The name is on top of the stack and the module is beneath it. Both must be text.
            Value* name = pop();
            Value* module = pop();
            if (name->kind != Kind::text || module->kind != Kind::text) {
                malformed("STACK_GLOBAL требует текстовых имён");
            }
            push(global(module->data, name->data));
            break;
        }
        case REDUCE: {
            // The argument tuple is on top with the callable beneath it. The policy's result
            // replaces both.
            Value* args = pop();
            Value* callable = pop();
            push(m_policy.call(m_machine, callable, args));
            break;
        }
        case INST: {
            std::string module(line());
            std::string name(line());
            // INST's arguments come from the mark, and its class comes from the two lines of the
            // argument.
            Value* args = sequence(Kind::tuple, pop_mark());
            Value* cls = global(std::move(module), std::move(name));
            push(m_policy.call(m_machine, cls, args));
            break;
        }
        case OBJ: {
            std::vector<Value*> items = pop_mark();
            if (items.empty()) {
                malformed("OBJ без класса");
            }
            // The first item after the mark is the class, and the rest become the argument tuple.
            Value* cls = items.front();
            Value* args = sequence(Kind::tuple, std::vector<Value*>(items.begin() + 1, items.end()));
            push(m_policy.call(m_machine, cls, args));
            break;
        }
        case NEWOBJ: {
            Value* args = pop();
            Value* cls = pop();
            push(m_policy.new_object(m_machine, cls, args));
            break;
        }
        case NEWOBJ_EX: {
            // Keyword arguments are popped and dropped; only the positional arguments reach
            // new_object.
            pop();  // keyword arguments
            Value* args = pop();
            Value* cls = pop();
            push(m_policy.new_object(m_machine, cls, args));
            break;
        }
        case BUILD: {
            Value* state = pop();
            // Only the state is popped. The object stays on the stack, and the policy changes it
            // in place.
            m_policy.build(m_machine, top(), state);
            break;
        }

        case PERSID:
        // Each unsupported opcode ends in a call that never returns, so these cases do not fall
        // into the next one.
        case BINPERSID: malformed("внешние ссылки (persistent id) не поддерживаются");
        case EXT1:
        case EXT2:
        case EXT4: malformed("реестр расширений не поддерживается");
        case BYTEARRAY8:
        case NEXT_BUFFER:
        case READONLY_BUFFER: malformed("внешние буферы не поддерживаются");
        default: {
            // "0x" plus two hex digits and the terminator fit in the buffer.
            char buf[8];
            std::snprintf(buf, sizeof buf, "0x%02x", op);
            malformed(std::string("неизвестный опкод ") + buf);
        }
    }
    return true;
}

}  // namespace

// Stack, marks, memo and key indexes start empty on every call, while values made by earlier loads
// stay in the arena and remain valid.
Value* Machine::load(std::string_view data, size_t* consumed) {
    Reader reader(*this, m_policy, m_string8, data);
    return reader.run(consumed);
}

}  // namespace korvane_agent::pickle
