"""Named pickle streams for the battle-results reader's tests.

Each case is (name, description, made_by, data, expect):
  made_by  "pickle" when CPython's pickle wrote the stream, "pickle+hand"
           when one opcode of CPython's output was swapped by hand, "hand"
           when it was put together opcode by opcode;
  expect   {"arena_unique_id": "...", "message_hex": "..."} on success, or
           {"error": TEXT, "match": "exact"|"prefix"} for a failure whose
           text the reader must produce, or {"error": None} for any failure.
"""

import collections
import pickle
import pickletools
import struct

import battle_message
import battles
import results_stream as rs
from results_stream import (EMPTY_TUPLE, MARK, MEMOIZE, REDUCE, STACK_GLOBAL,
                            STOP, TUPLE, TUPLE1, TUPLE2, frame, global_, long1,
                            long4, proto, short_binbytes, short_binunicode)

Case = collections.namedtuple("Case", "name description made_by data expect")

ARENA = battles.ARENA_ID
FORBIDDEN = "запрещённый global "
NOT_PAIR = "ожидался кортеж из 2 элементов, получено "
BOTH_FAILED = "не удалось распаковать pickle battle_results.dat"


def ok(message, arena=ARENA):
    return {"arena_unique_id": str(arena), "message_hex": message.hex()}


def fails(text=None, match="exact"):
    return {"error": None} if text is None else {"error": text, "match": match}


def carrier(form, protocol, message):
    """Opcode(s) that carry the message; the selfcheck holds the stream to it."""
    n = len(message)
    if form == "bytes" and protocol >= 3:
        return ["SHORT_BINBYTES" if n < 256 else "BINBYTES"]
    if form in ("bytes", "unicode"):
        if protocol == 0:
            text_op = "UNICODE"
        elif protocol < 4 or len(message.decode("latin-1").encode()) >= 256:
            text_op = "BINUNICODE"
        else:
            text_op = "SHORT_BINUNICODE"
        return ["GLOBAL", text_op, "REDUCE"] if form == "bytes" else [text_op]
    s8 = "STRING" if protocol == 0 else ("SHORT_BINSTRING" if n < 256 else "BINSTRING")
    return [s8] if form == "string8" else ["GLOBAL", s8, "REDUCE"]


def cpython_op(obj, protocol):
    """The bytes of the single opcode CPython writes for `obj`."""
    data = pickle.dumps(obj, protocol)
    ops = [(op, pos) for op, _, pos in pickletools.genops(data)
           if op.name not in ("PROTO", "FRAME")]
    return data[ops[0][1]:ops[1][1]]


def _form_cases(messages):
    out = []
    for form in rs.FORMS:
        for p in rs.FORM_PROTOCOLS[form]:
            for size, msg in messages:
                ops = " + ".join(carrier(form, p, msg))
                out.append(Case(
                    f"{form}_p{p}_{size}",
                    f"protocol {p}, message ({len(msg)} bytes) in the {form} form: {ops}",
                    "pickle" if form in ("bytes", "unicode") else "pickle+hand",
                    rs.stream(ARENA, msg, p, form), ok(msg)))
    # Writers of 4 GiB objects only: these opcodes are made by hand.
    _, short = messages[0]
    out.append(Case("bytes8_p4", "protocol 4, message as BINBYTES8", "hand",
                    proto(4) + long1(ARENA) + b"\x8e" + struct.pack("<Q", len(short))
                    + short + TUPLE2 + STOP, ok(short)))
    text = short.decode("latin-1").encode("utf-8")
    out.append(Case("unicode8_p4", "protocol 4, message as BINUNICODE8 text", "hand",
                    proto(4) + long1(ARENA) + b"\x8d" + struct.pack("<Q", len(text))
                    + text + TUPLE2 + STOP, ok(short)))
    for p in (0, 2, 4):
        out.append(Case(f"list_p{p}", f"protocol {p}, a list [arena_id, message] instead of a tuple",
                        "pickle", rs.stream(ARENA, short, p, "bytes", "list"), ok(short)))
    return out


def _call_cases(msg):
    p2 = rs.stream(ARENA, msg, 2, "bytes")
    return [
        Case(f"empty_bytes_call_p{p}",
             f"protocol {p}, empty message as CPython writes it: GLOBAL '__builtin__ bytes', no arguments, REDUCE",
             "pickle", pickle.dumps((ARENA, b""), p), ok(b""))
        for p in (0, 1, 2)
    ] + [
        Case("empty_builtins_bytes_p3", "GLOBAL 'builtins bytes' + EMPTY_TUPLE + REDUCE", "hand",
             proto(3) + long1(ARENA) + global_("builtins", "bytes") + EMPTY_TUPLE + REDUCE
             + TUPLE2 + STOP, ok(b"")),
        Case("empty_builtins_bytes_stack_global_p4",
             "STACK_GLOBAL builtins.bytes + EMPTY_TUPLE + REDUCE", "hand",
             proto(4) + long1(ARENA) + short_binunicode("builtins") + short_binunicode("bytes")
             + STACK_GLOBAL + EMPTY_TUPLE + REDUCE + TUPLE2 + STOP, ok(b"")),
        Case("bytes_call_one_arg_p3", "builtins.bytes applied to (SHORT_BINBYTES message,)", "hand",
             proto(3) + long1(ARENA) + global_("builtins", "bytes") + short_binbytes(msg)
             + TUPLE1 + REDUCE + TUPLE2 + STOP, ok(msg)),
        Case("codecs_latin_dash_p2", "_codecs.encode(text, 'latin-1'): the other spelling",
             "pickle+hand", rs.swap_text(p2, "latin1", rs.binunicode("latin-1")), ok(msg)),
        # Both readings end in a type or text failure.
        Case("encode_of_bytes_p3", "_codecs.encode given a byte string, not text: type failure twice",
             "hand", proto(3) + long1(ARENA) + global_("_codecs", "encode") + short_binbytes(msg)
             + short_binunicode("latin1") + TUPLE2 + REDUCE + TUPLE2 + STOP, fails(BOTH_FAILED)),
        Case("bytes_call_int_arg_p2", "bytes(5): an argument the bytes call does not take, twice",
             "hand", proto(2) + long1(ARENA) + global_("__builtin__", "bytes") + b"K\x05"
             + TUPLE1 + REDUCE + TUPLE2 + STOP, fails(BOTH_FAILED)),
        Case("reduce_non_call_p2", "REDUCE applied to an integer: type failure twice", "hand",
             proto(2) + long1(ARENA) + b"K\x07" + EMPTY_TUPLE + REDUCE + TUPLE2 + STOP,
             fails(BOTH_FAILED)),
        Case("bad_utf8_text_p2", "BINUNICODE whose bytes (c3 28) are not UTF-8, in both readings",
             "hand", proto(2) + long1(ARENA) + b"X\x02\x00\x00\x00\xc3\x28" + TUPLE2 + STOP,
             fails(BOTH_FAILED)),
        # Forbidden globals: nothing may be looked up or called.
        Case("global_codecs_decode_p2", "_codecs.decode(text, 'latin1'): not an allowed global",
             "pickle+hand", p2.replace(b"c_codecs\nencode\n", b"c_codecs\ndecode\n"),
             fails(FORBIDDEN + "_codecs.decode")),
        Case("global_os_system_p0", "GLOBAL 'os system' called with ('echo pwned',)", "hand",
             MARK + b"I1\n" + global_("os", "system") + MARK + b"Vecho pwned\n" + TUPLE
             + REDUCE + TUPLE + STOP, fails(FORBIDDEN + "os.system")),
        Case("stack_global_os_system_p4", "STACK_GLOBAL os.system called with ('echo pwned',)",
             "hand", proto(4) + short_binunicode("os") + short_binunicode("system") + STACK_GLOBAL
             + short_binunicode("echo pwned") + TUPLE1 + REDUCE + STOP,
             fails(FORBIDDEN + "os.system")),
    ]


def _swap_arena(data, replacement):
    head = proto(2) + long1(ARENA)
    assert data.startswith(head)
    return proto(2) + replacement + data[len(head):]


def _shape_cases(msg):
    text = msg.decode("latin-1")
    out = [
        Case("tuple3_p2", "(arena_id, message, 1): three elements (TUPLE3)", "pickle",
             pickle.dumps((ARENA, msg, 1), 2), fails(NOT_PAIR, "prefix")),
        Case("tuple3_p0", "three elements via MARK ... TUPLE", "pickle",
             pickle.dumps((ARENA, msg, 1), 0), fails(NOT_PAIR, "prefix")),
        Case("tuple1_p2", "(arena_id,): one element (TUPLE1)", "pickle",
             pickle.dumps((ARENA,), 2), fails(NOT_PAIR, "prefix")),
        Case("list3_p4", "[arena_id, message, 1]: three-element list", "pickle",
             pickle.dumps([ARENA, msg, 1], 4), fails(NOT_PAIR, "prefix")),
        Case("int_value_p2", "a bare integer instead of a sequence", "pickle",
             pickle.dumps(ARENA, 2), fails(NOT_PAIR, "prefix")),
        # EMPTY_DICT/SETITEMS are outside the opcodes the reader must know, so
        # either the unsupported opcode or the two-element check may stop it.
        Case("dict_value_p2", "{arena_id: message}: a dict (EMPTY_DICT, SETITEM)", "pickle",
             pickle.dumps({ARENA: msg}, 2), fails()),
        Case("text_u0100_p2", "second element text holding U+0100, which is no byte", "pickle",
             pickle.dumps((ARENA, "\u0100" + text), 2), fails()),
        Case("text_u0100_p4", "as text_u0100_p2 at protocol 4 (SHORT_BINUNICODE)", "pickle",
             pickle.dumps((ARENA, text + "\u0100"), 4), fails()),
    ]
    for label, arena, p in (("0", 0, 2), ("0_p0", 0, 0), ("minus1", -1, 2),
                            ("40000", 40000, 2), ("max_i64", 2**63 - 1, 2),
                            ("max_u64", 2**64 - 1, 2), ("max_u64_p0", 2**64 - 1, 0),
                            ("min_i64", -2**63, 2), ("min_i64_p1", -2**63, 1)):
        name = "arena_" + label + ("" if label.endswith(f"_p{p}") else f"_p{p}")
        out.append(Case(name, f"arena id {arena} at protocol {p}", "pickle",
                        pickle.dumps((arena, msg), p), ok(msg, arena)))
    out += [
        Case("arena_2pow64_p2", "arena id 2**64: past both 64-bit ranges (LONG1 of 9 bytes)",
             "pickle", pickle.dumps((2**64, msg), 2), fails()),
        Case("arena_long4_p2", "arena id as LONG4 (4-byte length form)", "pickle+hand",
             _swap_arena(rs.stream(ARENA, msg, 2), long4(ARENA)), ok(msg)),
        Case("arena_float_p2", "arena id as BINFLOAT 1714567890.9, truncated toward zero",
             "pickle", pickle.dumps((1714567890.9, msg), 2), ok(msg, 1714567890)),
        Case("arena_float_neg_p0", "arena id as FLOAT -2.5, truncated toward zero", "pickle",
             pickle.dumps((-2.5, msg), 0), ok(msg, -2)),
        Case("arena_text_p2", "arena id as decimal text '12345678901234567'", "pickle",
             pickle.dumps((str(ARENA), msg), 2), ok(msg)),
    ]
    return out


def _stream_cases(msg):
    p2 = rs.stream(ARENA, msg, 2)
    p5 = rs.stream(ARENA, msg, 5)
    latin1_op = cpython_op("latin1", 0)
    text_op0 = cpython_op(msg.decode("latin-1"), 0)
    text_op2 = cpython_op(msg.decode("latin-1"), 2)
    encode_call = global_("_codecs", "encode")
    out = [
        Case("empty_file", "zero bytes", "hand", b"", fails()),
        Case("protocol_6", "PROTO 6 (protocol 5 stream with its version byte raised)",
             "pickle+hand", p5[:1] + b"\x06" + p5[2:], fails()),
        Case("after_stop_p2", "protocol 2 stream followed by junk after STOP", "pickle+hand",
             p2 + b"junk\x00\xff(", ok(msg)),
        Case("after_stop_p5", "protocol 5 stream followed by a second pickle", "pickle",
             p5 + pickle.dumps(1, 5), ok(msg)),
        Case("unsupported_persid_p0", "PERSID opcode (persistent id)", "hand",
             MARK + b"I1\nPfoo\nt.", fails()),
        Case("unknown_opcode_p2", "byte 0xff where an opcode belongs", "hand",
             proto(2) + b"\xff" + p2[2:], fails()),
        Case("binbytes_len_2pow31", "BINBYTES declaring 2**31 bytes with 3 left", "hand",
             proto(3) + long1(ARENA) + b"B" + struct.pack("<I", 2**31) + b"abc", fails()),
        Case("binbytes8_len_2pow63", "BINBYTES8 declaring 2**63 bytes with 3 left", "hand",
             proto(4) + long1(ARENA) + b"\x8e" + struct.pack("<Q", 2**63) + b"abc", fails()),
        Case("binunicode_len_max", "BINUNICODE declaring 2**32-1 bytes with 3 left", "hand",
             proto(2) + long1(ARENA) + b"X" + struct.pack("<I", 2**32 - 1) + b"abc", fails()),
        Case("binstring_len_negative", "BINSTRING with a negative (signed) length", "hand",
             proto(2) + long1(ARENA) + b"T" + struct.pack("<i", -1) + b"abc", fails()),
        Case("frame_len_2pow63", "FRAME declaring 2**63 bytes", "hand",
             proto(4) + b"\x95" + struct.pack("<Q", 2**63) + long1(ARENA), fails()),
        Case("memo_get_missing_p2", "BINGET of a memo slot never written", "hand",
             proto(2) + long1(ARENA) + b"h\x09" + TUPLE2 + STOP, fails()),
        # CPython writes PUT/BINPUT/MEMOIZE but reads them back only when an
        # object repeats; these reuse the 'latin1' text through the memo.
        Case("memo_p0_put_get", "PUT/GET: 'latin1' put first, popped, fetched with GET", "hand",
             latin1_op + b"p0\n0" + MARK + b"L%dL\n" % ARENA + encode_call + b"p1\n" + MARK
             + text_op0 + b"p2\ng0\n" + TUPLE + REDUCE + TUPLE + STOP, ok(msg)),
        Case("memo_p2_binget", "BINPUT/BINGET, plus DUP and POP", "hand",
             proto(2) + rs.binunicode("latin1") + b"q\x00" + b"0" + long1(ARENA) + encode_call
             + b"q\x01" + text_op2 + b"2" + b"0" + b"h\x00" + TUPLE2 + REDUCE + TUPLE2 + STOP,
             ok(msg)),
        Case("memo_p2_long_binget", "LONG_BINPUT/LONG_BINGET at index 4294967280", "hand",
             proto(2) + rs.binunicode("latin1") + b"r" + struct.pack("<I", 4294967280) + b"0"
             + long1(ARENA) + encode_call + text_op2 + b"j" + struct.pack("<I", 4294967280)
             + TUPLE2 + REDUCE + TUPLE2 + STOP, ok(msg)),
        Case("memo_p4_memoize", "FRAME + MEMOIZE + BINGET, and MARK/POP_MARK", "hand",
             proto(4) + frame(short_binunicode("latin1") + MEMOIZE + b"0" + MARK + b"N\x88\x89"
                              + b"1" + long1(ARENA) + short_binunicode("_codecs")
                              + short_binunicode("encode") + STACK_GLOBAL + MEMOIZE
                              + cpython_op(msg.decode("latin-1"), 4) + b"h\x00" + TUPLE2
                              + REDUCE + TUPLE2 + STOP), ok(msg)),
    ]
    # Every cut of a few short streams (one opcode family each) must fail.
    tiny = battle_message.encode({"mode_map": 150})
    for label, data in (("p0", rs.stream(ARENA, tiny, 0)), ("p2", rs.stream(ARENA, tiny, 2)),
                        ("p2_string8", rs.stream(ARENA, tiny, 2, "string8")),
                        ("p3", rs.stream(ARENA, tiny, 3)), ("p4", rs.stream(ARENA, tiny, 4))):
        for cut in range(1, len(data)):
            out.append(Case(f"truncated_{label}_{cut}",
                            f"{label} stream of {tiny.hex()} cut to {cut} of {len(data)} bytes",
                            "pickle" if "string8" not in label else "pickle+hand",
                            data[:cut], fails()))
    return out


def catalogue():
    short = battle_message.encode(battles.small_battle())
    long = battle_message.encode(battles.rich_battle())
    assert len(short) < 256 <= len(long)
    cases = (_form_cases([("short", short), ("long", long)]) + _call_cases(short)
             + _shape_cases(short) + _stream_cases(short))
    names = [c.name for c in cases]
    assert len(names) == len(set(names)), "duplicate case names"
    return cases


def manifest_entry(case):
    return {"case": case.name, "description": case.description,
            "made_by": case.made_by, "expect": case.expect}
