#pragma once
// The opcodes of pickle protocols 0 to 5 and how each one's argument is written in the stream:
// the one table that the pickle machine reads arguments by and that the author track's pickle
// skip walks with.

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvane_agent::pickle {

enum Op : unsigned char {
    MARK = '(',
    STOP = '.',
    POP = '0',
    POP_MARK = '1',
    DUP = '2',
    FLOAT = 'F',
    INT = 'I',
    BININT = 'J',
    BININT1 = 'K',
    LONG = 'L',
    BININT2 = 'M',
    NONE = 'N',
    PERSID = 'P',
    BINPERSID = 'Q',
    REDUCE = 'R',
    STRING = 'S',
    BINSTRING = 'T',
    SHORT_BINSTRING = 'U',
    UNICODE = 'V',
    BINUNICODE = 'X',
    APPEND = 'a',
    BUILD = 'b',
    GLOBAL = 'c',
    DICT = 'd',
    EMPTY_DICT = '}',
    APPENDS = 'e',
    GET = 'g',
    BINGET = 'h',
    INST = 'i',
    LONG_BINGET = 'j',
    LIST = 'l',
    EMPTY_LIST = ']',
    OBJ = 'o',
    PUT = 'p',
    BINPUT = 'q',
    LONG_BINPUT = 'r',
    SETITEM = 's',
    TUPLE = 't',
    EMPTY_TUPLE = ')',
    SETITEMS = 'u',
    BINFLOAT = 'G',
    PROTO = 0x80,
    NEWOBJ = 0x81,
    EXT1 = 0x82,
    EXT2 = 0x83,
    EXT4 = 0x84,
    TUPLE1 = 0x85,
    TUPLE2 = 0x86,
    TUPLE3 = 0x87,
    NEWTRUE = 0x88,
    NEWFALSE = 0x89,
    LONG1 = 0x8a,
    LONG4 = 0x8b,
    BINBYTES = 'B',
    SHORT_BINBYTES = 'C',
    SHORT_BINUNICODE = 0x8c,
    BINUNICODE8 = 0x8d,
    BINBYTES8 = 0x8e,
    EMPTY_SET = 0x8f,
    ADDITEMS = 0x90,
    FROZENSET = 0x91,
    NEWOBJ_EX = 0x92,
    STACK_GLOBAL = 0x93,
    MEMOIZE = 0x94,
    FRAME = 0x95,
    BYTEARRAY8 = 0x96,
    NEXT_BUFFER = 0x97,
    READONLY_BUFFER = 0x98
};

// What follows an opcode in the stream.
enum class Arg : uint8_t {
    unknown,        // not an opcode
    none,           // no argument
    stop,           // STOP: the pickle ends after this byte
    fixed1,         // a 1-byte little-endian number
    fixed2,         // a 2-byte little-endian number
    fixed4,         // a 4-byte little-endian number
    fixed8,         // 8 bytes (a length or, for BINFLOAT, a big-endian double)
    count1,         // a 1-byte length, then that many bytes
    count4,         // an unsigned 4-byte length, then that many bytes
    count4_signed,  // a signed 4-byte length (a negative one is a broken pickle), then the bytes
    count8,         // an 8-byte length, then that many bytes
    line,           // text up to and including a newline
    two_lines,      // module and name, each ending in a newline
};

constexpr std::array<Arg, 256> make_opcode_args() {
    std::array<Arg, 256> table{};  // Arg::unknown
    for (Op op :
         {MARK,      POP,       POP_MARK,     DUP,     NONE,        BINPERSID,      REDUCE,   APPEND,    BUILD,
          DICT,      APPENDS,   EMPTY_DICT,   LIST,    OBJ,         EMPTY_LIST,     SETITEM,  TUPLE,     EMPTY_TUPLE,
          SETITEMS,  NEWOBJ,    TUPLE1,       TUPLE2,  TUPLE3,      NEWTRUE,        NEWFALSE, EMPTY_SET, ADDITEMS,
          FROZENSET, NEWOBJ_EX, STACK_GLOBAL, MEMOIZE, NEXT_BUFFER, READONLY_BUFFER}) {
        table[op] = Arg::none;
    }
    table[STOP] = Arg::stop;
    for (Op op : {BININT1, BINGET, BINPUT, PROTO, EXT1}) {
        table[op] = Arg::fixed1;
    }
    for (Op op : {BININT2, EXT2}) {
        table[op] = Arg::fixed2;
    }
    for (Op op : {BININT, LONG_BINGET, LONG_BINPUT, EXT4}) {
        table[op] = Arg::fixed4;
    }
    for (Op op : {BINFLOAT, FRAME}) {
        table[op] = Arg::fixed8;
    }
    for (Op op : {SHORT_BINSTRING, SHORT_BINBYTES, LONG1, SHORT_BINUNICODE}) {
        table[op] = Arg::count1;
    }
    for (Op op : {BINUNICODE, BINBYTES}) {
        table[op] = Arg::count4;
    }
    for (Op op : {BINSTRING, LONG4}) {
        table[op] = Arg::count4_signed;
    }
    for (Op op : {BINUNICODE8, BINBYTES8, BYTEARRAY8}) {
        table[op] = Arg::count8;
    }
    for (Op op : {FLOAT, INT, LONG, STRING, UNICODE, PERSID, GET, PUT}) {
        table[op] = Arg::line;
    }
    for (Op op : {GLOBAL, INST}) {
        table[op] = Arg::two_lines;
    }
    return table;
}

inline constexpr std::array<Arg, 256> OPCODE_ARGS = make_opcode_args();

inline constexpr Arg arg_of(unsigned char op) { return OPCODE_ARGS[op]; }

// The width in bytes of a fixed argument, or of the length before a counted one; 0 otherwise.
inline constexpr std::size_t arg_width(Arg arg) {
    switch (arg) {
        case Arg::fixed1:
        case Arg::count1:
            return 1;
        case Arg::fixed2:
            return 2;
        case Arg::fixed4:
        case Arg::count4:
        case Arg::count4_signed:
            return 4;
        case Arg::fixed8:
        case Arg::count8:
            return 8;
        default:
            return 0;
    }
}

}  // namespace korvane_agent::pickle
