#pragma once
// A pickle machine that builds plain data and never runs code.
//
// It reads one stream of the pickle format (protocols 0 to 5) up to its STOP opcode: a value
// stack, a mark stack and a memo. It knows the opcodes that build plain values: None, booleans,
// integers of any width the stream states (kept exactly up to 128 bits), floats, 8-bit strings,
// byte strings, text, tuples, lists, dicts and sets, and the memo. What a class reference
// (GLOBAL, STACK_GLOBAL, INST) stands for and what calling or building it gives is decided by a
// ClassPolicy, so the same machine serves the strict reader of battle results (two allowed calls,
// everything else refused) and the lenient reader of a replay's setup block (every class is a
// plain map). Opcodes that reach outside the stream (persistent ids, the extension registry,
// out-of-band buffers) always fail.
//
// Declared lengths are checked against the bytes that remain before anything is allocated; the
// machine's memory is bounded by the length of the stream. Values live in an arena owned by the
// Machine, so cycles a stream may build (a list appended to itself) cost nothing and leak nothing;
// anything kept must be copied out before the Machine is destroyed.

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvane_agent::pickle {

// Why a reading failed. The battle-results reader gives type and text failures a second reading
// and lets every other failure end the file at once.
enum class FailureKind {
    malformed,  // truncated stream, bad opcode, bad protocol, memo miss, stack underflow...
    forbidden,  // a class reference the policy refuses
    type,       // a call given arguments of a kind it does not take
    text        // a text opcode whose bytes are not valid UTF-8
};

class PickleError : public std::runtime_error {
public:
    PickleError(FailureKind kind, const std::string& message) : std::runtime_error(message), m_kind(kind) {}
    FailureKind kind() const { return m_kind; }

private:
    FailureKind m_kind;
};

enum class Kind { none, boolean, integer, big_integer, floating, bytes, text, tuple, list, dict, set, frozenset, callable, map_class };

struct Value {
    Kind kind = Kind::none;
    __int128 integer = 0;                            // boolean, integer
    double floating = 0;                             // floating
    std::string data;                                // bytes (raw), text (UTF-8), big_integer (decimal); callable: a policy's tag
    std::vector<Value*> items;                       // tuple, list, set, frozenset
    std::vector<std::pair<Value*, Value*>> entries;  // dict, in insertion order
};

// Exact decimal text of an integer value.
std::string decimal_text(__int128 value);

// The Python name of a value's kind ("tuple", "int", "NoneType", ...), for messages.
const char* kind_name(const Value& value);

// How 8-bit strings (STRING, BINSTRING, SHORT_BINSTRING) are read.
enum class String8 {
    bytes,   // as byte strings
    latin1,  // as text, each byte the code point of the same number
    ascii    // as text; a byte above 0x7F fails the reading
};

class Machine;

class ClassPolicy {
public:
    virtual ~ClassPolicy() = default;
    // GLOBAL / STACK_GLOBAL / INST's class: the value the reference stands for, or throw.
    virtual Value* find_class(Machine& machine, const std::string& module, const std::string& name) = 0;
    // REDUCE (and INST / OBJ with their argument tuple): `callable` applied to `args`.
    virtual Value* call(Machine& machine, Value* callable, Value* args) = 0;
    // NEWOBJ / NEWOBJ_EX.
    virtual Value* new_object(Machine& machine, Value* cls, Value* args);
    // BUILD: apply `state` to `object` (left on the stack).
    virtual void build(Machine& machine, Value* object, Value* state);
};

class Machine {
public:
    Machine(ClassPolicy& policy, String8 string8) : m_policy(policy), m_string8(string8) {}
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Reads from data[0] up to STOP and returns the value STOP finds; bytes after STOP are
    // ignored. `consumed`, when given, receives the offset just after STOP. Throws PickleError.
    // The result lives as long as the Machine.
    Value* load(std::string_view data, size_t* consumed = nullptr);

    Value* make(Kind kind);
    Value* make_text(std::string utf8);
    Value* make_bytes(std::string raw);

private:
    ClassPolicy& m_policy;
    String8 m_string8;
    std::deque<Value> m_arena;
};

[[noreturn]] void fail(FailureKind kind, const std::string& message);

}  // namespace korvane_agent::pickle
