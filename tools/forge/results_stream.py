"""Battle-results files: a pickle stream of (arena_id, message).

CPython's pickle writes everything it can write.  What it cannot write any
more (8-bit strings, and a few long/rare opcodes) is made by hand here, and
the hand-made piece is kept as small as possible: for the 8-bit string forms
CPython pickles the value with a text string and only that one opcode is
swapped for an 8-bit string opcode, so arena id, tuple and memo opcodes stay
CPython's own.

What CPython 3.11 writes for the message, by protocol (checked with
pickletools.dis, `pickle.dumps((arena_id, message), protocol)`):

  protocol 0  GLOBAL '_codecs encode', MARK, UNICODE text, UNICODE 'latin1',
              TUPLE, REDUCE; PUT n after each object; the arena id as LONG
              ('L...L\\n') or INT; outer MARK ... TUPLE.  UNICODE carries
              raw-unicode-escape: bytes 0x80-0xff appear as themselves, and
              backslash, \\n, \\r, \\0, \\x1a as \\u005c, \\u000a, \\u000d,
              \\u0000, \\u001a.
  protocol 1  the same with BINPUT, BINUNICODE (UTF-8, 4-byte length).
  protocol 2  PROTO 2, LONG1 / BININT*, the same call, TUPLE2, BINPUTs.
  protocol 3  PROTO 3, SHORT_BINBYTES (< 256 bytes) or BINBYTES, TUPLE2.
  protocol 4  PROTO 4, FRAME, SHORT_BINBYTES / BINBYTES, MEMOIZE, TUPLE2.
  protocol 5  as protocol 4 (the PROTO byte says 5).
  Empty message, protocols 0-2: GLOBAL '__builtin__ bytes' with an empty
  argument tuple (MARK TUPLE at protocol 0, EMPTY_TUPLE after), REDUCE.
  BINBYTES8 / BINUNICODE8 are only written for objects over 4 GiB, so the
  catalogue makes those by hand.
"""

import pickle
import pickletools
import struct

FORMS = ("bytes", "unicode", "string8", "codecs_string8")
# 8-bit string opcodes do not exist past protocol 2 (writers of that era
# stopped at 2), so neither form is offered there.
FORM_PROTOCOLS = {"bytes": range(6), "unicode": range(6),
                  "string8": range(3), "codecs_string8": range(3)}

TEXT_OPS = ("UNICODE", "BINUNICODE", "SHORT_BINUNICODE", "BINUNICODE8")


# --- single opcodes, for the pieces CPython will not write -----------------

def proto(p):
    return b"\x80" + bytes([p])


def frame(body):
    return b"\x95" + struct.pack("<Q", len(body)) + body


def global_(module, name):
    return b"c" + module.encode() + b"\n" + name.encode() + b"\n"


def short_binunicode(text):
    data = text.encode("utf-8")
    return b"\x8c" + bytes([len(data)]) + data


def binunicode(text):
    data = text.encode("utf-8")
    return b"X" + struct.pack("<I", len(data)) + data


def short_binbytes(data):
    return b"C" + bytes([len(data)]) + data


def long1(n):
    data = pickle.encode_long(n)  # CPython's own two's-complement form
    return b"\x8a" + bytes([len(data)]) + data


def long4(n):
    data = pickle.encode_long(n)
    return b"\x8b" + struct.pack("<i", len(data)) + data


TUPLE2, TUPLE1, EMPTY_TUPLE, REDUCE, STOP, MARK, TUPLE = b"\x86", b"\x85", b")", b"R", b".", b"(", b"t"
STACK_GLOBAL, MEMOIZE = b"\x93", b"\x94"


def py2_repr(data):
    """The quoted literal a Python 2 writer puts after STRING ('S')."""
    quote = b'"' if b"'" in data and b'"' not in data else b"'"
    out = bytearray(quote)
    for c in data:
        ch = bytes([c])
        if ch == quote or ch == b"\\":
            out += b"\\" + ch
        elif ch in b"\t\n\r":
            out += {b"\t": b"\\t", b"\n": b"\\n", b"\r": b"\\r"}[ch]
        elif c < 0x20 or c >= 0x7F:
            out += b"\\x%02x" % c
        else:
            out += ch
    return bytes(out + quote)


def string8(data, protocol):
    """8-bit string opcode: STRING at protocol 0, else SHORT_BINSTRING / BINSTRING."""
    if protocol == 0:
        return b"S" + py2_repr(data) + b"\n"
    if len(data) < 256:
        return b"U" + bytes([len(data)]) + data
    return b"T" + struct.pack("<i", len(data)) + data


# --- whole streams -----------------------------------------------------------

def swap_text(stream, text, replacement):
    """Replace the first text opcode whose value is `text` with `replacement`."""
    ops = list(pickletools.genops(stream))
    for i, (op, arg, pos) in enumerate(ops):
        if op.name in TEXT_OPS and arg == text:
            end = ops[i + 1][2]
            return stream[:pos] + replacement + stream[end:]
    raise AssertionError("text opcode not found in CPython's output")


def stream(arena_id, message, protocol=2, form="bytes", tuple_kind="tuple"):
    """Bytes of a battle-results file holding (arena_id, message)."""
    if form not in FORMS:
        raise ValueError(f"unknown form {form!r}; one of {', '.join(FORMS)}")
    if protocol not in FORM_PROTOCOLS[form]:
        raise ValueError(f"form {form} exists only at protocols "
                         f"{min(FORM_PROTOCOLS[form])}..{max(FORM_PROTOCOLS[form])}")
    wrap = list if tuple_kind == "list" else tuple
    text = message.decode("latin-1")
    if form == "bytes":
        return pickle.dumps(wrap((arena_id, message)), protocol)
    if form == "unicode":
        return pickle.dumps(wrap((arena_id, text)), protocol)
    if form == "string8":
        cpython = pickle.dumps(wrap((arena_id, text)), protocol)
        return swap_text(cpython, text, string8(message, protocol))
    # codecs_string8: CPython's own _codecs.encode call, its text argument
    # swapped for an 8-bit string.
    if not message:
        raise ValueError("codecs_string8 needs a non-empty message "
                         "(CPython writes bytes() for an empty one)")
    cpython = pickle.dumps(wrap((arena_id, message)), protocol)
    return swap_text(cpython, text, string8(message, protocol))
