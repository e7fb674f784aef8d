#!/usr/bin/python3
"""forge: battle-results and replay fixtures made with real encoders.

The C++ decoders are tested against files that google.protobuf, CPython's
pickle and Python's zipfile wrote, so a misreading in our own decoder cannot
hide behind a matching mistake in a hand-written encoder.  Hand-made bytes
appear only where no current encoder writes the form (8-bit pickle strings,
4 GiB opcodes, malformed streams, unknown protobuf fields).

Commands
  forge.py message  --battle B.json --out FILE
  forge.py results  --battle B.json --out FILE [--protocol 0..5]
                    [--form bytes|unicode|string8|codecs_string8]
                    [--tuple-kind tuple|list] [--arena-id N]
  forge.py replay   --battle B.json --out FILE [--meta META.json | --no-meta]
                    [--protocol P --form F] [--data-size N]
                    [--compression deflate|store] [--omit-results]
                    [--results-file F]
  forge.py pickle   --case NAME --out FILE | --list | --manifest
  forge.py game     --out DAVAPROJECT [--replays N] [--results M] [--first-arena A]
                    [--account ID] [--region WORD] [--age SECONDS] [--data-size N]
  forge.py battle-sim --out FILE [--truth TRUTH.json] [--seed N]
                    [--ending clutch|plain|win] [--broken none|no-member|bad-magic|truncated]
                    [--duration SECONDS] [--author-rate HZ] [--count N]
                    (with --count, --out is a folder of N battles with seeds
                    SEED..SEED+N-1, named as the client names replays)
  forge.py fixtures --out DIR
  forge.py store    --out DB [--battles 10000] [--seed N] [--raw-bytes 3600]
  forge.py demo     --out DAVAPROJECT [--battles 300] [--days 28] [--replays 25]
                    [--seed N] [--end EPOCH] [--jobs N]

Battle JSON (every key optional; a missing key or null writes nothing, an
explicit 0 writes a 0; unknown keys are refused so typos do not pass):
  {
    "arena_id": 12345678901234567,   pickle tuple element 0, not in the message (default 0)
    "mode_map": 458757,              root 1; or "map_id" + "mode_flag" to build it
    "timestamp": 1714567890,         root 2 (int64: negatives are ten-byte varints)
    "winner": 2, "room": 1,          root 3, root 9
    "free_xp": 63,                   root 137
    "credits_base": 24310,           root 183
    "author": {                      root 8
      "hitpoints_left" (1, int64), "credits_total" (2), "xp_total" (3), "shots" (4),
      "hits" (5), "splashes" (6), "penetrations" (7), "damage_dealt" (8),
      "account_id" (101), "team" (102)},
    "economy": {"damage": [base, premium], "assist", "active", "team", "free",
                "combat_total"},     root 11: pairs (1,2) (3,4) (5,6) (7,8) (13,14) (18,19)
    "extras150": {"special_award" (2), "mastery" (18)},         root 150
    "ribbons": [{"ribbon" (1), "rarity" (2), "count" (3), "value" (4)}],  root 150 / 114
    "medal_names": ["avatar_high_caliber", {"hex": "c328"}],    root 184, field 1 each
    "players": [{                    root 201 roster entry + root 301 result entry
      "account_id": 1,               roster field 1; result info 101 unless the result sets it
      "nickname", "platoon" (2), "team" (3), "clan_tag" (5), "rank" (9),   roster info
      "roster": false,               no roster entry for this player
      "ref": 11,                     result entry field 1 (the in-battle reference)
      "result": {                    no "result" -> no result entry
        "hitpoints_left" (1, int64), "credits_earned" (2), "base_xp" (3), "shots" (4),
        "hits_dealt" (5), "penetrations_dealt" (7), "damage_dealt" (8),
        "damage_assisted_1" (9), "damage_assisted_2" (10), "damage_received" (11),
        "hits_received" (12), "non_pen_hits_received" (13), "penetrations_received" (15),
        "enemies_spotted" (16), "enemies_damaged" (17), "enemies_destroyed" (18),
        "capture_points" (21), "def_points" (22), "medal_ids": [417] (26, packed),
        "achievements27": [[id, value]] (27), "achievements28": [[id, value]] (28),
        "xp_damage" (29), "xp_assist" (30), "xp_team" (31),
        "victory_points_earned" (32), "victory_points_seized" (33),
        "account_id" (101), "tank_id" (103), "rating" (107, float),
        "rating_delta" (108, float), "damage_blocked" (117)}}],
    "targets": [{"entries": [{       root 302 block / field 1 entry
      "ref": 11,                     entry field 1
      "details": [{"spotted" (1), "killed_flag" (2), "penetrations" (3), "hits" (4),
                   "crits" (6), "damage" (7), "assist" (8),
                   "modules_damaged": [[module, count]] (11),
                   "modules_destroyed": [[module, count]] (12)}]}]}],
    "extra_root": [{"field": N, "varint": V} | {"field": N, "bytes_hex": "..."}
                   | {"raw_hex": "..."}]     appended after the encoded message
  }
Text values (nickname, clan_tag, medal names) are UTF-8, or {"hex": ".."} for
raw, possibly ill-formed, bytes.  Roster entries are written first in player
order, then result entries in player order.
"""

import argparse
import json
import os
import random
import sys
import zipfile

try:
    import google.protobuf  # noqa: F401
except ImportError:
    # The protobuf bindings are Debian's; a pyenv or venv python3 first on
    # PATH does not see them.
    if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") \
            and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import battle_message  # noqa: E402
import battle_sim  # noqa: E402
import battles  # noqa: E402
import demo  # noqa: E402
import pickle_cases  # noqa: E402
import results_stream  # noqa: E402
import store_gen  # noqa: E402

# Fixed member timestamp so that the same input gives the same archive.
ZIP_TIME = (2024, 5, 1, 12, 51, 30)
DATA_SEED = 0x6B6F7276


def load_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def packet_stream(size):
    """Deterministic noise standing in for the packet stream: like the real
    one it barely compresses, so the archive keeps a realistic size."""
    return random.Random(DATA_SEED).randbytes(size)


def results_bytes(battle, protocol=2, form="bytes", tuple_kind="tuple", arena_id=None):
    message = battle_message.encode(battle)
    arena = battle.get("arena_id", 0) if arena_id is None else arena_id
    return results_stream.stream(arena, message, protocol, form, tuple_kind)


def write_replay(path, meta=None, results=None, data_size=4096, compression="deflate"):
    """A replay archive; `meta` and `results` are bytes, None leaves the member out."""
    method = zipfile.ZIP_DEFLATED if compression == "deflate" else zipfile.ZIP_STORED
    members = [("meta.json", meta), ("battle_results.dat", results),
               ("data.wotreplay", packet_stream(data_size))]
    with zipfile.ZipFile(path, "w") as z:
        for name, data in members:
            if data is None:
                continue
            info = zipfile.ZipInfo(name, date_time=ZIP_TIME)
            info.compress_type = method
            z.writestr(info, data)


def meta_bytes(meta):
    return json.dumps(meta, ensure_ascii=False, indent=1).encode("utf-8")


SIM_DURATION = 180.0
SIM_FIXTURES = [
    ("sim_clutch.wotbreplay", dict(seed=1, ending="clutch"),
     "simulated 7 vs 7 on map 5, 180 s: the author (team 1) wins alone against 3 "
     "(clutch_1vn 3); one teammate dies without recorded damage (frozen wreck), one "
     "enemy vanishes; author track framed from just after the setup pickle"),
    ("sim_plain.wotbreplay", dict(seed=2, ending="plain"),
     "simulated 7 vs 7, 180 s: team 2 wins, the author is destroyed (no clutch); "
     "waiting-time keys as decimal text; author track framed from 2 bytes after "
     "the setup pickle"),
    ("sim_no_member.wotbreplay", dict(seed=1, ending="clutch", broken="no-member"),
     "sim_clutch without data.wotreplay: no timeline, no author track"),
    ("sim_bad_magic.wotbreplay", dict(seed=1, ending="clutch", broken="bad-magic"),
     "sim_clutch whose data.wotreplay starts with the magic in big-endian order"),
    ("sim_truncated.wotbreplay", dict(seed=1, ending="clutch", broken="truncated"),
     "sim_clutch with the last byte of the stream cut off: every packet but the last "
     "is read; the author framing still reaches the end (its frames stop 4 bytes short)"),
]


def write_fixtures(out):
    os.makedirs(out, exist_ok=True)
    battle = battles.rich_battle()
    message = battle_message.encode(battle)
    meta = meta_bytes(battles.replay_meta(battle))
    dat = results_bytes(battle, 2, "bytes")
    files = []

    def put(name, data, description):
        write(os.path.join(out, name), data)
        files.append({"file": name, "description": description})

    def replay(name, description, **kw):
        write_replay(os.path.join(out, name), **kw)
        files.append({"file": name, "description": description})

    put("battle_full.json",
        json.dumps(battle, ensure_ascii=False, indent=1).encode("utf-8"),
        "battle JSON: 7 vs 7, every roster/result field, Cyrillic names, medals, "
        "ribbons (9 and an empty one dropped), targets with modules, economy, ratings")
    put("battle_full.bin", message, "battle_full.json as a protobuf message")
    put(f"{battles.ARENA_ID}_full.dat", dat,
        "battle-results file of battle_full: protocol 2, bytes form (_codecs.encode call)")
    replay("battle.wotbreplay", "replay of battle_full with meta.json, deflated",
           meta=meta, results=dat)
    replay("battle_nometa.tbreplay", "replay of battle_full without meta.json",
           results=dat)
    replay("bench.wotbreplay", "benchmark replay: battle_full with meta and a "
           "3,000,000-byte data.wotreplay, deflated", meta=meta, results=dat,
           data_size=3_000_000)
    replay("unfinished.wotbreplay", "replay without battle_results.dat (battle not over)",
           meta=meta)
    put("not_a_zip.wotbreplay", b"this is not a zip archive\n", "plain text, not a ZIP")
    put("empty_message_full.dat", results_bytes({"arena_id": battles.ARENA_ID}, 2, "bytes"),
        "empty message: protocol 2, GLOBAL '__builtin__ bytes' with no arguments")

    # The pickle catalogue as files, so a test can walk it without Python.
    case_dir = os.path.join(out, "pickle_cases")
    os.makedirs(case_dir, exist_ok=True)
    table = []
    for case in pickle_cases.catalogue():
        write(os.path.join(case_dir, case.name + ".dat"), case.data)
        table.append(dict(pickle_cases.manifest_entry(case),
                          file=f"pickle_cases/{case.name}.dat"))
    with open(os.path.join(out, "pickle_cases.json"), "w", encoding="utf-8") as f:
        json.dump(table, f, ensure_ascii=False, indent=1)
    files.append({"file": "pickle_cases.json",
                  "description": "the pickle catalogue (forge.py pickle --manifest) "
                                 "with a \"file\" key per case under pickle_cases/"})

    # Simulated battles: a packet stream that agrees with its battle record,
    # each with the truth file a decoder's output is compared with.
    for name, kw, description in SIM_FIXTURES:
        truth = name.replace(".wotbreplay", ".truth.json")
        battle_sim.simulate(os.path.join(out, name), os.path.join(out, truth),
                            duration=SIM_DURATION, **kw)
        files.append({"file": name, "description": description, "truth": truth})
    with open(os.path.join(out, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(files, f, ensure_ascii=False, indent=1)


def write_game(out, replays, results, first_arena, account, region, age,
               first_time=1714567890, spacing=600, data_size=4096):
    """A DAVAProject folder: `replays` replays named like the client names them and `results`
    battle-results files in an "<account>_<region>" subfolder, each a distinct battle. The first
    `min(replays, results)` battles have both files (the same arena), as when recording is on.
    Every file's modification time is `age` seconds in the past. Battle i ended at
    `first_time + spacing * i` (seconds since the epoch)."""
    import time
    replay_dir = os.path.join(out, "replays")
    results_dir = os.path.join(out, "battle_results", f"{account}_{region}")
    os.makedirs(replay_dir, exist_ok=True)
    os.makedirs(results_dir, exist_ok=True)
    when = time.time() - age
    for i in range(max(replays, results)):
        arena = first_arena + i
        battle = battles.rich_battle()
        battle["arena_id"] = arena
        battle["timestamp"] = int(first_time + spacing * i)
        dat = results_bytes(battle, 2, "bytes")
        paths = []
        if i < replays:
            paths.append(os.path.join(replay_dir, f"20240501_{i:06d}_5_{arena}.wotbreplay"))
            write_replay(paths[-1], meta_bytes(battles.replay_meta(battle)), dat, data_size)
        if i < results:
            paths.append(os.path.join(results_dir, f"{arena}_full.dat"))
            write(paths[-1], dat)
        for path in paths:
            os.utime(path, (when, when))


def write_sim_folder(a):
    """`a.count` simulated battles in the folder `a.out`, seeds a.seed, a.seed + 1, ..., one
    process for all of them. Battle i is named "20240501_HHMM_sim_<arena>.wotbreplay" with HHMM
    counting minutes from 12:00, so the names sort in the order they were simulated."""
    if not 1 <= a.count <= 600:
        raise ValueError("count is 1 to 600")
    os.makedirs(a.out, exist_ok=True)
    for i in range(a.count):
        seed = a.seed + i
        hour, minute = divmod(12 * 60 + i, 60)
        name = f"20240501_{hour:02d}{minute:02d}_sim.wotbreplay"
        path = os.path.join(a.out, name)
        truth = battle_sim.simulate(path, None, seed, a.ending, a.broken, a.duration,
                                    a.author_rate)
        arena = truth["battle"]["arena_id"]
        os.replace(path, os.path.join(a.out, name.replace("_sim.", f"_sim_{arena}.")))


def write_demo_folder(a):
    """The demo folder appears whole or not at all: it is written beside its place and
    renamed into it, so an interrupted run leaves no half folder to be taken for a demo."""
    import shutil
    if a.battles < 1 or a.days < 1 or a.replays < 0:
        raise ValueError("--battles and --days must be at least 1, --replays at least 0")
    if os.path.exists(a.out):
        raise ValueError(a.out + " exists; the demo is written into a new folder")
    out = os.path.abspath(a.out)
    parent = os.path.dirname(out)
    os.makedirs(parent, exist_ok=True)
    work = os.path.join(parent, f".{os.path.basename(out)}.partial-{os.getpid()}")
    try:
        made = demo.write_demo(work, a.battles, a.days, a.replays, a.seed, a.end, a.jobs)
        os.rename(work, out)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    replayed = sum(1 for b in made if b["has_replay"])
    print(f"demo: {len(made)} battles, {replayed} with a replay, in {out}", file=sys.stderr)


def main(argv=None):
    ap = argparse.ArgumentParser(prog="forge.py", description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)

    p = sub.add_parser("message", help="serialized battle-results message")
    p.add_argument("--battle", required=True)
    p.add_argument("--out", required=True)

    def stream_args(p):
        p.add_argument("--protocol", type=int, default=2, choices=range(6))
        p.add_argument("--form", default="bytes", choices=results_stream.FORMS)
        p.add_argument("--tuple-kind", default="tuple", choices=("tuple", "list"))
        p.add_argument("--arena-id", type=int, help="overrides the battle's arena_id")

    p = sub.add_parser("results", help="battle-results file (pickle stream)")
    p.add_argument("--battle", required=True)
    p.add_argument("--out", required=True)
    stream_args(p)

    p = sub.add_parser("replay", help="replay archive")
    p.add_argument("--battle", help="battle JSON (default: an empty battle)")
    p.add_argument("--out", required=True)
    g = p.add_mutually_exclusive_group()
    g.add_argument("--meta", help="meta.json to store verbatim (default: one made "
                                  "from the battle)")
    g.add_argument("--no-meta", action="store_true")
    stream_args(p)
    p.add_argument("--data-size", type=int, default=4096)
    p.add_argument("--compression", default="deflate", choices=("deflate", "store"))
    g = p.add_mutually_exclusive_group()
    g.add_argument("--omit-results", action="store_true")
    g.add_argument("--results-file", help="store this file as battle_results.dat")

    p = sub.add_parser("pickle", help="catalogue of pickle streams")
    g = p.add_mutually_exclusive_group(required=True)
    g.add_argument("--case")
    g.add_argument("--list", action="store_true")
    g.add_argument("--manifest", action="store_true")
    p.add_argument("--out")

    p = sub.add_parser("game", help="a DAVAProject folder full of battles")
    p.add_argument("--out", required=True, help="the DAVAProject folder to fill")
    p.add_argument("--replays", type=int, default=3)
    p.add_argument("--results", type=int, default=0)
    p.add_argument("--first-arena", type=int, default=1000000001)
    p.add_argument("--account", type=int, default=50000008)
    p.add_argument("--region", default="europe")
    p.add_argument("--age", type=float, default=600.0, help="seconds since the files were written")
    p.add_argument("--battle-time", type=float, default=1714567890,
                   help="when the first battle ended, seconds since the epoch")
    p.add_argument("--battle-spacing", type=float, default=600, help="seconds between two battles' ends")
    p.add_argument("--data-size", type=int, default=4096,
                   help="bytes of each replay's packet stream (a real battle's: about 3,000,000)")

    p = sub.add_parser("battle-sim", help="simulated battle: packet stream, record, truth")
    p.add_argument("--out", required=True)
    p.add_argument("--truth", help="write what was simulated here (JSON)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--ending", default="clutch", choices=battle_sim.ENDINGS)
    p.add_argument("--broken", default="none",
                   choices=("none", "no-member", "bad-magic", "truncated"))
    p.add_argument("--duration", type=float, default=240.0, help="recording length, seconds")
    p.add_argument("--author-rate", type=float, default=20.0,
                   help="position packets per second of the author's tank")
    p.add_argument("--count", type=int, help="write this many battles into the folder --out")

    p = sub.add_parser("fixtures", help="the standard fixture set")
    p.add_argument("--out", required=True)

    p = sub.add_parser("store", help="an agent database full of realistic battle payloads")
    p.add_argument("--out", required=True, help="the database file to create")
    p.add_argument("--battles", type=int, default=10000)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--raw-bytes", type=int, default=3600,
                   help="size of each battle's raw battle_results.dat before Base64")

    p = sub.add_parser("demo", help="a DAVAProject folder of a player's month, to try the agent with")
    p.add_argument("--out", required=True, help="the DAVAProject folder to create (must not exist)")
    p.add_argument("--battles", type=int, default=300)
    p.add_argument("--days", type=int, default=28, help="how many days before --end they span")
    p.add_argument("--replays", type=int, default=25, help="the newest battles that get a replay")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--end", type=float, help="seconds since the epoch; battles end before its "
                                             "day (default: now)")
    p.add_argument("--jobs", type=int, help="processes simulating replays (default: the cores)")

    a = ap.parse_args(argv)
    try:
        if a.cmd == "message":
            write(a.out, battle_message.encode(load_json(a.battle)))
        elif a.cmd == "results":
            write(a.out, results_bytes(load_json(a.battle), a.protocol, a.form,
                                       a.tuple_kind, a.arena_id))
        elif a.cmd == "replay":
            battle = load_json(a.battle) if a.battle else {}
            if a.no_meta:
                meta = None
            elif a.meta:
                meta = open(a.meta, "rb").read()
            else:
                meta = meta_bytes(battles.replay_meta(battle))
            if a.omit_results:
                results = None
            elif a.results_file:
                results = open(a.results_file, "rb").read()
            else:
                results = results_bytes(battle, a.protocol, a.form, a.tuple_kind, a.arena_id)
            write_replay(a.out, meta, results, a.data_size, a.compression)
        elif a.cmd == "game":
            write_game(a.out, a.replays, a.results, a.first_arena, a.account, a.region, a.age,
                       a.battle_time, a.battle_spacing, a.data_size)
        elif a.cmd == "pickle":
            cases = pickle_cases.catalogue()
            if a.list:
                for c in cases:
                    print(f"{c.name:40} {c.description}")
            elif a.manifest:
                json.dump([pickle_cases.manifest_entry(c) for c in cases], sys.stdout,
                          ensure_ascii=False, indent=1)
                print()
            else:
                found = [c for c in cases if c.name == a.case]
                if not found:
                    ap.error(f"no case {a.case!r}; see --list")
                if not a.out:
                    ap.error("--case needs --out")
                write(a.out, found[0].data)
        elif a.cmd == "battle-sim" and a.count is not None:
            write_sim_folder(a)
        elif a.cmd == "battle-sim":
            battle_sim.simulate(a.out, a.truth, a.seed, a.ending, a.broken, a.duration,
                                a.author_rate)
        elif a.cmd == "fixtures":
            write_fixtures(a.out)
        elif a.cmd == "store":
            store_gen.write_store(a.out, a.battles, a.seed, a.raw_bytes)
        elif a.cmd == "demo":
            write_demo_folder(a)
    except (ValueError, KeyError, TypeError) as e:
        print(f"forge.py {a.cmd}: {e}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
