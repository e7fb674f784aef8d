#!/usr/bin/python3
"""Checks forge's output with the libraries it was written by.

  * every pickle catalogue case is read back by CPython's pure-Python
    unpickler, restricted to the three allowed globals and run with the two
    readings our decoder uses; its outcome must match the case's `expect`;
  * the messages parse with google.protobuf and re-serialize to the same
    bytes, and a few fields are compared byte for byte with their expected
    wire encoding, so a wrong number in the .proto does not go unnoticed;
  * the fixture archives hold exactly the members they claim;
  * the simulated battles' packet streams keep their layout: magic, packet
    framing to the last byte, payload sizes per type, the setup pickle near
    the start of the first packet, names in the creation packets, and the
    second framing that starts after the setup pickle; names, damage rows,
    deaths and the clutch count read back from the packets agree with the
    truth file;
  * a small demo game folder is the same twice from the same seed, every
    battle in it reads back with the reference reader and protobuf and adds
    up (one team's damage dealt is the other's received, kills match the
    destroyed), its times form playing sessions, and its replays carry the
    same record as their battle-results files, a packet stream whose
    creation packets name every player of the roster and an author track;
    with KORVANE_AGENT_BIN set, that program also queues every battle of it
    (--once --dry-run in a temporary home) with the replays' clutch counts.

Exit status 1 on any failure.
"""

import io
import json
import os
import pickle
import pickletools
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
FORGE = os.path.join(HERE, "forge.py")
sys.path.insert(0, HERE)
import forge  # noqa: E402  (re-executes under Debian's python3 if protobuf is missing)
import battle_message  # noqa: E402
import battle_sim  # noqa: E402
import battles  # noqa: E402
import demo  # noqa: E402
import pickle_cases  # noqa: E402
import results_stream  # noqa: E402

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL", what)


# --- reference reader ---------------------------------------------------------

class Forbidden(Exception):
    pass


class ShapeError(Exception):
    pass


def _encode(*args):
    if len(args) != 2 or not all(isinstance(a, str) for a in args) \
            or args[1] not in ("latin1", "latin-1"):
        raise TypeError("encode takes (text, 'latin1')")
    return args[0].encode("latin-1")


def _bytes(*args):
    if args == ():
        return b""
    if len(args) == 1 and isinstance(args[0], bytes):
        return args[0]
    raise TypeError("bytes takes () or (bytes,)")


ALLOWED = {("_codecs", "encode"): _encode, ("builtins", "bytes"): _bytes,
           ("__builtin__", "bytes"): _bytes}


class RestrictedUnpickler(pickle._Unpickler):
    """Pure-Python unpickler (its memo is a dict, so huge memo indexes work)."""

    def find_class(self, module, name):
        if (module, name) not in ALLOWED:
            raise Forbidden(f"{pickle_cases.FORBIDDEN}{module}.{name}")
        return ALLOWED[(module, name)]


def reference_read(data):
    """(arena text, message bytes) the way our decoder must read `data`."""
    def load(encoding):
        return RestrictedUnpickler(io.BytesIO(data), encoding=encoding).load()
    try:
        value = load("bytes")
    except (TypeError, UnicodeDecodeError):
        try:
            value = load("latin1")
        except (TypeError, UnicodeDecodeError):
            raise ShapeError(pickle_cases.BOTH_FAILED)
    if not isinstance(value, (tuple, list)) or len(value) != 2:
        raise ShapeError(pickle_cases.NOT_PAIR + type(value).__name__)
    arena, message = value
    if isinstance(arena, float):
        arena = int(arena)
    elif isinstance(arena, str) and arena.isascii() and arena.isdigit():
        arena = int(arena)
    if not isinstance(arena, int) or not -2**63 <= arena < 2**64:
        raise ValueError(f"bad arena id {arena!r}")
    if isinstance(message, str):
        message = message.encode("latin-1")
    if not isinstance(message, bytes):
        raise ValueError("message is not bytes")
    return str(arena), message


def check_case(case):
    try:
        arena, message = reference_read(case.data)
    except Exception as e:  # noqa: BLE001 - any failure is an outcome here
        exp = case.expect.get("error", "missing")
        if exp == "missing":
            check(False, f"{case.name}: expected success, reference failed: {e!r}")
        elif exp is not None:
            text = str(e)
            good = text == exp if case.expect["match"] == "exact" else text.startswith(exp)
            check(good, f"{case.name}: expected error {exp!r}, got {text!r}")
        return
    check("error" not in case.expect, f"{case.name}: expected a failure, reference read it")
    if "error" not in case.expect:
        check(case.expect == {"arena_unique_id": arena, "message_hex": message.hex()},
              f"{case.name}: reference read ({arena}, {message.hex()[:40]}...)")


def opcodes(data):
    try:
        return [op.name for op, _, _ in pickletools.genops(data)]
    except (ValueError, UnicodeDecodeError):
        return None  # pickletools cannot show STRING with non-ASCII bytes


def check_catalogue():
    cases = pickle_cases.catalogue()
    for case in cases:
        check_case(case)
    # The description of each form case names the opcodes that carry the
    # message; hold the stream to it.
    for case in cases:
        form, _, rest = case.name.rpartition("_p")
        if form not in results_stream.FORMS:
            continue
        ops = opcodes(case.data)
        if ops is None:
            check(form in ("string8", "codecs_string8") and rest.startswith("0"),
                  f"{case.name}: pickletools cannot read it")
            continue
        wanted = case.description.rsplit(": ", 1)[1].split(" + ")
        it = iter(ops)
        check(all(w in it for w in wanted), f"{case.name}: opcodes {ops} lack {wanted}")
    # The second reading must be what rescues codecs_string8.
    for case in cases:
        if case.name.startswith("codecs_string8"):
            try:
                RestrictedUnpickler(io.BytesIO(case.data), encoding="bytes").load()
                check(False, f"{case.name}: first reading did not fail")
            except TypeError:
                pass
    print(f"pickle catalogue: {len(cases)} cases")


# --- protobuf -----------------------------------------------------------------

def check_messages():
    pb2 = battle_message.pb2()
    for battle in (battles.small_battle(), battles.rich_battle()):
        data = battle_message.encode(battle)
        parsed = pb2.BattleResults.FromString(data)
        check(parsed.SerializeToString() == data, "message does not re-serialize identically")
        if "extra_root" not in battle:  # raw extras are unknown fields to the parser
            check(parsed == battle_message.build(battle), "parsed message differs from the built one")

    # Wire bytes worked out by hand for one field of each kind.
    enc = battle_message.encode
    spots = [
        ({"mode_map": 150}, "089601"),
        ({"timestamp": -1}, "10" + "ff" * 9 + "01"),
        ({"free_xp": 1, "credits_base": 2}, "c80801" "b80b02"),
        ({"author": {"hitpoints_left": -2, "team": 2}},
         "420e" "08fe" + "ff" * 8 + "01" "b00602"),
        ({"extras150": {"special_award": 5, "mastery": 4}}, "b20905" "1005" "900104"),
        ({"ribbons": [{"ribbon": 9, "count": 1}]}, "b20907" "920704" "0809" "1801"),
        ({"medal_names": ["x"]}, "c20b03" "0a0178"),
        ({"players": [{"account_id": 7, "team": 2, "rank": 3}]},
         "ca0c08" "0807" "1204" "1802" "4803"),
        ({"players": [{"account_id": 7, "roster": False, "ref": 5,
                       "result": {"medal_ids": [150, 5], "rating": 1.0,
                                  "damage_blocked": 1}}]},
         "ea1216" "0805" "1212" "d20103960105" "a80607" "dd060000803f" "a80701"),
        ({"targets": [{"entries": [{"ref": 3, "details": [
            {"killed_flag": 1, "modules_destroyed": [[2, 1]]}]}]}]},
         "f2120e" "0a0c" "0803" "1208" "1001" "6204" "08021001"),
        ({"economy": {"combat_total": [1, 2]}}, "5a06" "900101" "980102"),
        ({"extra_root": [{"field": 500, "varint": 3}]}, "a01f03"),
    ]
    for battle, want in spots:
        got = enc(battle).hex()
        check(got == want, f"wire bytes of {battle}: {got} != {want}")
    print(f"protobuf: {len(spots)} wire spot checks")


# --- fixtures -----------------------------------------------------------------

def check_fixtures(out):
    forge.write_fixtures(out)
    path = lambda name: os.path.join(out, name)  # noqa: E731
    with open(path("manifest.json"), encoding="utf-8") as f:
        listed = {e["file"] for e in json.load(f)}
    check(all(os.path.exists(path(name)) for name in listed), "manifest lists a missing file")

    battle = json.load(open(path("battle_full.json"), encoding="utf-8"))
    message = open(path("battle_full.bin"), "rb").read()
    check(len([p for p in battle["players"] if p["team"] == 1]) == 7
          and len(battle["players"]) == 14, "battle_full is not 7 vs 7")
    check(battle_message.encode(battle) == message, "battle_full.bin does not match its JSON")
    dat = open(path(f"{battles.ARENA_ID}_full.dat"), "rb").read()
    check(reference_read(dat) == (str(battles.ARENA_ID), message), "_full.dat round trip")
    check(reference_read(open(path("empty_message_full.dat"), "rb").read())
          == (str(battles.ARENA_ID), b""), "empty_message_full.dat round trip")

    def members(name):
        with zipfile.ZipFile(path(name)) as z:
            check(z.testzip() is None, f"{name}: CRC failure")
            return {i.filename: z.read(i) for i in z.infolist()}

    m = members("battle.wotbreplay")
    check(sorted(m) == ["battle_results.dat", "data.wotreplay", "meta.json"], "battle members")
    check(m["battle_results.dat"] == dat, "battle.wotbreplay results member")
    meta = json.loads(m["meta.json"].decode("utf-8"))
    check({"mapId", "mapName", "battleDuration", "arenaBonusType", "battleStartTime",
           "playerName", "playerVehicleName", "camouflageId", "version"} <= set(meta),
          "meta.json keys")
    check(meta["playerName"] == "Ёжик_в_тумане", "meta playerName is not the author's")
    check(sorted(members("battle_nometa.tbreplay")) == ["battle_results.dat", "data.wotreplay"],
          "nometa members")
    check(sorted(members("unfinished.wotbreplay")) == ["data.wotreplay", "meta.json"],
          "unfinished members")
    bench = members("bench.wotbreplay")
    size = os.path.getsize(path("bench.wotbreplay"))
    check(len(bench["data.wotreplay"]) == 3_000_000 and size > 2_900_000,
          f"bench: data {len(bench['data.wotreplay'])} bytes, archive {size}")
    try:
        zipfile.ZipFile(path("not_a_zip.wotbreplay"))
        check(False, "not_a_zip.wotbreplay opened as a ZIP")
    except zipfile.BadZipFile:
        pass
    print(f"fixtures: {len(listed)} files")


# --- simulated battles ----------------------------------------------------------

class PlainMap(dict):
    """Every class in a setup block reads as a plain map."""


class SetupUnpickler(pickle._Unpickler):
    def find_class(self, module, name):
        return PlainMap

    def load_build(self):
        state = self.stack.pop()
        if state is not None:
            raise ValueError("state applied to a plain map")
    dispatch = dict(pickle._Unpickler.dispatch)
    dispatch[pickle.BUILD[0]] = load_build


def read_setup(payload):
    for i in range(min(64, len(payload))):
        if payload[i] != 0x80:
            continue
        try:
            value = SetupUnpickler(io.BytesIO(payload[i:])).load()
        except Exception:  # noqa: BLE001 - a failed attempt moves on
            continue
        if isinstance(value, dict):
            return i, value
    return None, {}


def walk(stream):
    """(packets, offset where the walk stopped), framed as (size, type, time)."""
    out, off = [], 0
    while len(stream) - off >= 12:
        size, ptype, t = struct.unpack_from("<IIf", stream, off)
        if off + 12 + size > len(stream):
            break
        out.append((ptype, t, stream[off + 12:off + 12 + size]))
        off += 12 + size
    return out, off


def names_in(payload):
    """Length-prefixed ASCII words of a creation packet, in order of position."""
    out = []
    for i, n in enumerate(payload):
        word = payload[i + 1:i + 1 + n]
        if 2 <= n <= 24 and len(word) == n and all(0x30 <= b <= 0x7A and b != 0x5C for b in word) \
                and any(chr(b).isalpha() for b in word):
            out.append(word.decode("ascii"))
    return out


def check_sim_truth(name, packets, truth):
    """Reads names, positions and damage back from the packets and compares
    the deaths, damage rows and clutch count with what the truth expects."""
    roster = {e["nickname"].lower(): e for e in truth["entities"]}
    names, tracks, last, rows, seen = {}, {}, {}, [], set()
    for ptype, t, p in packets:
        if ptype == 5 and len(p) > 100:
            eid = struct.unpack_from("<I", p)[0]
            names.setdefault(eid, names_in(p))
        elif ptype == 10 and len(p) == 49:
            eid = struct.unpack_from("<I", p)[0]
            if eid in last and t - last[eid] < 0.1:
                continue
            x, z = struct.unpack_from("<f", p, 12)[0], struct.unpack_from("<f", p, 20)[0]
            yaw = struct.unpack_from("<f", p, 36)[0]
            tracks.setdefault(eid, []).append([round(t, 2), round(x, 1), round(z, 1),
                                               round(yaw, 3)])
            last[eid] = t
        elif ptype == 8 and len(p) >= 12:
            code, length = struct.unpack_from("<II", p, 4)
            body = p[12:12 + length]
            if code == 8 and len(body) >= 20:
                key = (round(t, 2), *struct.unpack_from("<II", body), body[18] | body[19] << 8)
                if key[3] and key not in seen:
                    seen.add(key)
                    rows.append(list(key))
    bound = {}
    for eid, cands in names.items():
        nick = next((c for c in cands if c.lower() in roster), None)
        check(nick is not None and roster[nick.lower()]["eid"] == eid,
              f"{name}: entity {eid} binds to {nick}")
        if nick:
            bound[eid] = roster[nick.lower()]
    exp = truth["expected"]
    check(rows == exp["damage_rows"], f"{name}: damage rows differ")
    last_hit = {r[2]: r[0] for r in rows}
    death = {eid: None if e["survived"] else last_hit.get(eid) or
             battle_sim.death_time(tracks[eid]) for eid, e in bound.items()}
    check({str(k): v for k, v in death.items()} == exp["death_t"], f"{name}: deaths differ")
    for e in truth["entities"]:
        if e["death"]:
            check(abs(death[e["eid"]] - e["death"]["t"]) < 0.5,
                  f"{name}: {e['nickname']} died at {e['death']['t']}, reads {death[e['eid']]}")
    team = truth["author"]["team"]
    mates = [death[eid] for eid, e in bound.items() if e["team"] == team and not e["is_author"]]
    if truth["winner_team"] == team and all(m is not None for m in mates):
        alone = max(mates)
        n = sum(1 for eid, e in bound.items() if e["team"] != team
                and (death[eid] is None or death[eid] > alone))
        check(n == exp["clutch_1vn"], f"{name}: clutch {n} != {exp['clutch_1vn']}")


def check_sim(out):
    path = lambda name: os.path.join(out, name)  # noqa: E731

    def member(name):
        with zipfile.ZipFile(path(name)) as z:
            return {i.filename: z.read(i) for i in z.infolist()}

    for name, kw, _ in forge.SIM_FIXTURES:
        truth = json.load(open(path(name.replace(".wotbreplay", ".truth.json"))))
        m = member(name)
        broken = kw.get("broken", "none")
        check(sorted(m) == sorted(["meta.json", "battle_results.dat"]
                                  + ([] if broken == "no-member" else ["data.wotreplay"])),
              f"{name}: members {sorted(m)}")
        check(reference_read(m["battle_results.dat"])[1]
              == battle_message.encode(truth["battle"]), f"{name}: record differs from truth")
        if broken == "no-member":
            continue
        data = m["data.wotreplay"]
        magic = struct.unpack_from("<I", data)[0]
        if broken == "bad-magic":
            check(data[:4] == bytes.fromhex("12345678"), f"{name}: magic {data[:4].hex()}")
            continue
        check(magic == 0x12345678, f"{name}: magic {magic:#x}")
        hlen = struct.unpack_from("<I", data, 8)[0]
        stream = data[12 + hlen:]
        packets, stop = walk(stream)
        if broken == "truncated":
            size = struct.unpack_from("<I", stream, stop)[0]
            check(len(stream) - stop == 12 + size - 1, f"{name}: last packet not cut by one byte")
            continue
        check(stop == len(stream), f"{name}: packets stop at {stop} of {len(stream)}")
        check(len(packets) == truth["stream"]["packets"], f"{name}: {len(packets)} packets")
        check(packets[0][0] == 0, f"{name}: first packet is of type {packets[0][0]}")
        at, setup = read_setup(packets[0][2])
        check(at is not None and at == truth["stream"]["setup_pickle_offset"] and 0 < at < 64,
              f"{name}: setup pickle at {at}")
        check(all(setup.get(k) == truth["setup"][k] for k in ("avgMmr", "mmType", "battleLevel"))
              and {str(k): v for k, v in setup.get("playerWaitTimes", {}).items()}
              == truth["setup"]["playerWaitTimes"]
              and type(setup.get("arenaBonus")) is PlainMap and setup["arenaBonus"]
              and setup.get("camouflageSlot") == {}, f"{name}: setup {setup}")
        sizes = {}
        for ptype, _, payload in packets:
            sizes.setdefault(ptype, set()).add(len(payload))
        check(sizes[10] == {49} and sizes[39] == {28} and sizes[7] <= {13, 14, 15}
              and len(sizes[7]) == 3, f"{name}: sizes {sizes.get(10)} {sizes.get(39)} {sizes.get(7)}")
        check(min(sizes[8]) >= 12 and {51} < sizes[5] and min(sizes[5] - {51}) > 100,
              f"{name}: event or creation sizes")
        per_eid = {}
        for ptype, _, payload in packets:
            if ptype == 10:
                eid = struct.unpack_from("<I", payload)[0]
                per_eid[eid] = per_eid.get(eid, 0) + 1
        check({str(k): v for k, v in per_eid.items()}
              == {k: len(v) for k, v in truth["samples"].items()}, f"{name}: position counts")
        creations = {struct.unpack_from("<I", p)[0]: p for t, _, p in packets
                     if t == 5 and len(p) > 100}
        for e in truth["entities"]:
            nick = e["stream_nickname"].encode()
            p = creations.get(e["eid"], b"")
            check(bytes([len(nick)]) + nick in p, f"{name}: {e['nickname']} not in its creation")
        check_sim_truth(name, packets, truth)
        codes = {struct.unpack_from("<I", p, 4)[0] for t, _, p in packets if t == 8}
        check({8, 13, 20, 29, 38} <= codes, f"{name}: event codes {sorted(codes)}")
        # The second framing: from just after the setup pickle, 4 bytes before
        # every packet header, to within 16 bytes of the end.
        body = stream
        start = battle_sim.pickle_end(body, body.find(b"\x80\x02"))
        delta, frames = battle_sim.author_frames(body, start)
        check(delta == truth["stream"]["author_frame_delta"] and len(frames) == len(packets) - 1,
              f"{name}: author framing at {delta} with {len(frames)} frames")
        exp = truth["expected"]
        check(exp["clutch_1vn"] == (3 if kw["ending"] == "clutch" else None),
              f"{name}: clutch {exp['clutch_1vn']}")
        check(exp["author_track"]["available"] and len(exp["author_track"]["points"]) > 300,
              f"{name}: author track")
    print(f"simulated battles: {len(forge.SIM_FIXTURES)} files")


DEMO_END = 1765900000   # a fixed "now", so two runs agree byte for byte


def tree(folder):
    """Relative path -> (bytes, modification time) of every file below `folder`."""
    out = {}
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = (f.read(), os.stat(path).st_mtime)
    return out


def check_demo(out):
    kw = dict(battles=30, days=5, replays=3, seed=4, end=DEMO_END)
    first, second = os.path.join(out, "demo1"), os.path.join(out, "demo2")
    made = demo.write_demo(first, **kw)
    demo.write_demo(second, **kw)
    files = tree(first)
    check(files == tree(second), "demo: two runs with the same seed differ")
    pb2 = battle_message.pb2()
    results = {k: v for k, v in files.items() if k.startswith("battle_results" + os.sep)}
    replays = {k: v for k, v in files.items() if k.startswith("replays" + os.sep)}
    check(len(made) == 30 and len(results) == 30 and len(replays) == 3
          and len(files) == 33, f"demo: {len(results)} results files, {len(replays)} replays")
    by_arena = {str(b["arena_id"]): b for b in made}
    met, platoons, records = {}, 0, {}
    for rel, (data, mtime) in sorted(results.items()):
        folder, name = rel.split(os.sep)[1:]
        arena, message = reference_read(data)
        b = by_arena.get(arena)
        check(b is not None and name == f"{arena}_full.dat"
              and folder == f"{b['account_id']}_europe", f"demo: {rel} named for {arena}")
        if b is None:
            continue
        records[arena] = data
        m = pb2.BattleResults.FromString(message)
        check(m.SerializeToString() == message, f"demo: {rel} does not re-serialize")
        check(mtime == b["timestamp"] == m.timestamp <= DEMO_END - 3600,
              f"demo: {rel} time {mtime} / {m.timestamp}")
        check((m.mode_map & 0xFFFF) in demo.MAPS, f"demo: {rel} map {m.mode_map & 0xFFFF}")
        roster = {e.account_id: e.info for e in m.roster}
        res = list(m.results)
        check(len(roster) == 14 and len(res) == 14
              and sorted(i.team for i in roster.values()) == [1] * 7 + [2] * 7,
              f"demo: {rel} is not 7 vs 7")
        check(m.author.account_id == b["account_id"], f"demo: {rel} author")
        team = {a: i.team for a, i in roster.items()}
        mine = team.get(m.author.account_id)
        want = {"victory": mine, "defeat": 3 - (mine or 0), "draw": 0}[b["result"]]
        check(m.winner == want, f"demo: {rel} winner {m.winner} for a {b['result']}")
        dealt, received, kills, dead = {1: 0, 2: 0}, {1: 0, 2: 0}, {1: 0, 2: 0}, {1: 0, 2: 0}
        for r in res:
            side = team[r.info.account_id]
            check(r.info.tank_id in demo.TANKS, f"demo: {rel} tank {r.info.tank_id}")
            dealt[side] += r.info.damage_dealt
            received[side] += r.info.damage_received
            kills[side] += r.info.enemies_destroyed
            dead[side] += r.info.hitpoints_left == 0
            if r.info.account_id != m.author.account_id and team[r.info.account_id] != mine:
                met[r.info.account_id] = met.get(r.info.account_id, 0) + 1
        # The simulated battles leave two deaths without a killer in the stream,
        # but the record still credits them; both kinds add up.
        check(dealt[1] == received[2] and dealt[2] == received[1],
              f"demo: {rel} damage {dealt} dealt, {received} received")
        check(kills[1] == dead[2] and kills[2] == dead[1], f"demo: {rel} kills {kills}, dead {dead}")
        platoons += any(i.platoon for a, i in roster.items() if a == m.author.account_id)
        if b["alone"] and not b["has_replay"]:
            # A clutch: a win the author outlived every teammate in.
            mates = [r.info.hitpoints_left for r in res if r.info.account_id != m.author.account_id
                     and team[r.info.account_id] == mine]
            check(m.winner == mine and m.author.hitpoints_left > 0 and mates == [0] * 6,
                  f"demo: {rel} is no clutch")
    check(max(met.values(), default=0) >= 3, "demo: no opponent met three times")
    check(platoons >= 1, "demo: no battle in a platoon")
    # Sessions: battles a few minutes apart, then at least an hour of rest.
    times = [b["timestamp"] for b in made]
    gaps = [b - a for a, b in zip(times, times[1:])]
    check(all(180 <= g <= 480 or g >= 3600 for g in gaps), f"demo: gaps {gaps}")
    check(sum(g >= 3600 for g in gaps) >= 1, "demo: one session only")
    for rel, (data, _) in replays.items():
        arena = rel.rsplit("_", 1)[1].split(".")[0]
        b = by_arena.get(arena, {})
        check(b.get("has_replay"), f"demo: {rel} is not a newest battle")
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            m = {i.filename: z.read(i) for i in z.infolist()}
        check(sorted(m) == ["battle_results.dat", "data.wotreplay", "meta.json"],
              f"demo: {rel} members {sorted(m)}")
        check(m.get("battle_results.dat") == records.get(arena),
              f"demo: {rel} record differs from its battle-results file")
        if "data.wotreplay" not in m:
            continue
        message = reference_read(m["battle_results.dat"])[1]
        nicks = {e.info.nickname.decode("ascii").lower()
                 for e in pb2.BattleResults.FromString(message).roster}
        hlen = struct.unpack_from("<I", m["data.wotreplay"], 8)[0]
        stream = m["data.wotreplay"][12 + hlen:]
        packets, stop = walk(stream)
        check(stop == len(stream), f"demo: {rel} packets stop at {stop} of {len(stream)}")
        named = set()
        for ptype, _, p in packets:
            if ptype == 5 and len(p) > 100:
                named |= {n.lower() for n in names_in(p)} & nicks
        check(named == nicks, f"demo: {rel} creation packets lack {sorted(nicks - named)}")
        delta, frames = battle_sim.author_frames(stream, battle_sim.pickle_end(
            stream, stream.find(b"\x80\x02")))
        check(delta is not None and len(frames) == len(packets) - 1, f"demo: {rel} author framing")
    agent = os.environ.get("KORVANE_AGENT_BIN")
    if agent:
        check_demo_with_agent(agent, first, made, out)
    print(f"demo: {len(made)} battles, {len(replays)} replays"
          + (", queued by " + agent if agent else ""))


def check_demo_with_agent(agent, folder, made, out):
    """The real decoder's word on the demo: every battle queued, the replays' clutches counted."""
    import sqlite3
    home = os.path.join(out, "agent-home")
    os.makedirs(home)
    db = os.path.join(home, "agent.db")
    config = os.path.join(home, "config.toml")
    with open(config, "w", encoding="utf-8") as f:
        f.write(f"replay_dirs = [{json.dumps(os.path.join(folder, 'replays'))}]\n"
                f"results_dirs = [{json.dumps(os.path.join(folder, 'battle_results'))}]\n"
                f"state_db = {json.dumps(db)}\ntelemetry = false\n")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "share"))
    r = subprocess.run([agent, "-c", config, "--once", "--dry-run"], capture_output=True,
                       text=True, env=env, timeout=120)
    check(r.returncode == 0 and f"новых боёв {len(made)}," in r.stderr,
          f"demo: the agent's pass: {r.returncode} {r.stderr[-400:]}")
    with sqlite3.connect(db) as conn:
        rows = dict(conn.execute("SELECT arena_unique_id, payload FROM battles"))
    for b in made:
        payload = rows.get(str(b["arena_id"]))
        check(payload is not None, f"demo: {b['arena_id']} not queued")
        if payload is None:
            continue
        parsed = json.loads(payload)["parsed"]
        check(parsed["battle"]["result"] == b["result"]
              and parsed.get("clutch_1vn") == b["clutch_1vn"],
              f"demo: {b['arena_id']} queued as {parsed['battle']['result']}, clutch "
              f"{parsed.get('clutch_1vn')}; made {b['result']}, {b['clutch_1vn']}")


def check_schema_cache(out):
    """The compiled schema is reused from the cache, and an edited schema is compiled afresh
    instead of a stale module being used."""
    cache = os.path.join(out, "pb-cache")
    edited = os.path.join(out, "forge-edited")
    shutil.copytree(HERE, edited, ignore=shutil.ignore_patterns("__pycache__"))
    proto = os.path.join(edited, "battle_results.proto")
    text = open(proto, encoding="utf-8").read()
    check("free_xp = 137;" in text, "schema cache: free_xp is no longer field 137")
    with open(proto, "w", encoding="utf-8") as f:
        f.write(text.replace("free_xp = 137;", "free_xp = 138;"))
    battle = os.path.join(out, "free_xp.json")
    with open(battle, "w", encoding="utf-8") as f:
        json.dump({"free_xp": 1}, f)

    def message(folder):
        path = os.path.join(out, "free_xp.bin")
        r = subprocess.run([sys.executable, os.path.join(folder, "forge.py"), "message",
                            "--battle", battle, "--out", path],
                           capture_output=True, text=True,
                           env=dict(os.environ, KORVANE_FORGE_CACHE=cache))
        check(r.returncode == 0, f"schema cache: forge.py message: {r.stderr.strip()}")
        return open(path, "rb").read().hex() if r.returncode == 0 else None

    def cached():
        return sorted(os.listdir(cache)) if os.path.isdir(cache) else []

    check(message(HERE) == "c80801", "schema cache: first message")
    first = cached()
    check(len(first) == 1, f"schema cache: {first} after one schema")
    check(message(HERE) == "c80801" and cached() == first, "schema cache: not reused")
    check(message(edited) == "d00801", "schema cache: the edited schema's module is stale")
    check(len(cached()) == 2, f"schema cache: {cached()} after two schemas")


def check_cli(out):
    battle = os.path.join(out, "battle_full.json")

    def run(*args, ok=True):
        r = subprocess.run([sys.executable, FORGE, *args], capture_output=True, text=True)
        check((r.returncode == 0) == ok, f"forge.py {' '.join(args)}: rc {r.returncode} "
                                          f"{r.stderr.strip()}")

    dat = os.path.join(out, "cli.dat")
    run("results", "--battle", battle, "--protocol", "1", "--form", "string8",
        "--tuple-kind", "list", "--out", dat)
    check(reference_read(open(dat, "rb").read())[1] == open(os.path.join(out, "battle_full.bin"),
                                                             "rb").read(), "cli results")
    run("results", "--battle", battle, "--protocol", "3", "--form", "string8", "--out", dat,
        ok=False)
    rep = os.path.join(out, "cli.wotbreplay")
    run("replay", "--no-meta", "--results-file", dat, "--compression", "store",
        "--data-size", "10", "--out", rep)
    with zipfile.ZipFile(rep) as z:
        check([(i.filename, i.compress_type, i.file_size) for i in z.infolist()]
              == [("battle_results.dat", 0, os.path.getsize(dat)), ("data.wotreplay", 0, 10)],
              "cli replay members")
    run("replay", "--battle", battle, "--omit-results", "--out", rep)
    with zipfile.ZipFile(rep) as z:
        check(z.namelist() == ["meta.json", "data.wotreplay"], "cli --omit-results")
    run("pickle", "--case", "global_os_system_p0", "--out", dat)
    check(open(dat, "rb").read().startswith(b"(I1\ncos\nsystem\n"), "cli pickle --case")
    run("pickle", "--case", "no_such_case", "--out", dat, ok=False)


def main():
    check_catalogue()
    check_messages()
    with tempfile.TemporaryDirectory(prefix="forge-check-") as out:
        check_fixtures(out)
        check_sim(out)
        check_cli(out)
        check_schema_cache(out)
        check_demo(out)
    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    print("selfcheck passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
