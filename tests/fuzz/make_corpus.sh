#!/bin/sh
# Seed corpora for the seven fuzz targets, made by the fixture generator (tools/forge):
#   tests/fuzz/make_corpus.sh OUT_DIR
# fills OUT_DIR/protobuf, OUT_DIR/pickle, OUT_DIR/battle_results, OUT_DIR/replay_container,
# OUT_DIR/packets, OUT_DIR/setup and OUT_DIR/author_track.
# Seeds are small on purpose: the 3 MB benchmark replay would slow every container run down and
# its packet stream is never read anyway.
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 OUT_DIR" >&2
    exit 2
fi
OUT=$1
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
FORGE="$ROOT/tools/forge/forge.py"
PY=python3
[ -x /usr/bin/python3 ] && PY=/usr/bin/python3

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT INT TERM

"$PY" "$FORGE" fixtures --out "$WORK/fx" >/dev/null
FX="$WORK/fx"

mkdir -p "$OUT/protobuf" "$OUT/pickle" "$OUT/battle_results" "$OUT/replay_container" "$OUT/packets" "$OUT/setup" \
    "$OUT/author_track"

# --- protobuf: the full message, and every message the pickle catalogue expects to come out ---
cp "$FX/battle_full.bin" "$OUT/protobuf/battle_full.bin"
"$PY" - "$FX/pickle_cases.json" "$OUT/protobuf" <<'EOF'
import json, os, sys
cases = json.load(open(sys.argv[1]))
seen = set()
for case in cases:
    message = case["expect"].get("message_hex")
    if message is None or message in seen:
        continue
    seen.add(message)
    with open(os.path.join(sys.argv[2], "msg_" + case["case"] + ".bin"), "wb") as f:
        f.write(bytes.fromhex(message))
EOF

# Parts of the full battle, one message each, so that every branch of the record builder has a
# short seed of its own.
"$PY" - "$FX/battle_full.json" "$WORK/parts" <<'EOF'
import json, os, sys
full = json.load(open(sys.argv[1]))
os.makedirs(sys.argv[2])
parts = {
    "empty": {},
    "header": {k: full[k] for k in ("arena_id", "mode_map", "timestamp", "winner", "room") if k in full},
    "author": {k: full[k] for k in ("author", "free_xp", "credits_base", "economy", "extras150") if k in full},
    "players": {"players": full.get("players", [])[:3], "author": full.get("author", {})},
    "targets": {"targets": full.get("targets", []), "players": full.get("players", [])[:2]},
    "ribbons": {k: full[k] for k in ("ribbons", "extras150", "medal_names") if k in full},
    "negative_time": {"timestamp": -62135596801, "winner": 1, "extra_root": [{"field": 184, "bytes_hex": "0a03616263"}]},
}
for name, battle in parts.items():
    with open(os.path.join(sys.argv[2], name + ".json"), "w") as f:
        json.dump(battle, f, ensure_ascii=False)
EOF
for part in "$WORK"/parts/*.json; do
    name=$(basename "$part" .json)
    "$PY" "$FORGE" message --battle "$part" --out "$OUT/protobuf/part_$name.bin"
done

# --- pickle: the whole catalogue (good and hostile streams), the fixture files, and plain values
#     written by CPython's pickle for the permissive reading (sets, dicts, class references) ---
cp "$FX"/pickle_cases/*.dat "$OUT/pickle/"
cp "$FX/12345678901234567_full.dat" "$OUT/pickle/fixture_full.dat"
cp "$FX/empty_message_full.dat" "$OUT/pickle/fixture_empty_message.dat"
"$PY" - "$OUT/pickle" <<'EOF'
import collections, datetime, decimal, os, pickle, sys
values = {
    "nested": {"a": [1, 2.5, None, True], "b": (b"\x00\xff", "текст"), 3: {4: 5}},
    "sets": [set(range(5)), frozenset({"x", (1, 2)}), {(): 0}],
    "ints": [0, -1, 255, 65535, 2**31, -2**31, 2**63, -2**63 - 1, 2**127, 2**200, -2**200],
    "floats": [0.0, -0.0, 1e308, float("inf"), float("nan"), 1.5],
    "classes": [collections.OrderedDict(a=1), datetime.date(2024, 5, 1), decimal.Decimal("1.5"),
                collections.Counter("aab"), range(3), slice(1, 2)],
    "shared": (lambda x: [x, x, {"k": x}])([1, 2]),
}
cyclic = []
cyclic.append(cyclic)
values["cyclic"] = cyclic
for name, value in values.items():
    for protocol in range(6):
        with open(os.path.join(sys.argv[1], f"py_{name}_p{protocol}.pkl"), "wb") as f:
            f.write(pickle.dumps(value, protocol=protocol))
EOF

# --- battle_results: the files that read, and the messages alone (the target also wraps its
#     input into a stream of its own) ---
cp "$FX/12345678901234567_full.dat" "$OUT/battle_results/fixture_full.dat"
cp "$FX/empty_message_full.dat" "$OUT/battle_results/fixture_empty_message.dat"
cp "$OUT"/protobuf/*.bin "$OUT/battle_results/"
"$PY" - "$FX/pickle_cases.json" "$FX" "$OUT/battle_results" <<'EOF'
import json, os, shutil, sys
for case in json.load(open(sys.argv[1])):
    if "arena_unique_id" in case["expect"]:
        shutil.copy(os.path.join(sys.argv[2], case["file"]), os.path.join(sys.argv[3], case["case"] + ".dat"))
EOF

# --- replay_container: the small fixture replays, and a few more with other layouts ---
for f in battle.wotbreplay battle_nometa.tbreplay unfinished.wotbreplay not_a_zip.wotbreplay; do
    cp "$FX/$f" "$OUT/replay_container/$f"
done
B="$FX/battle_full.json"
R="$OUT/replay_container"
"$PY" "$FORGE" replay --battle "$B" --out "$R/stored.wotbreplay" --compression store --data-size 256
"$PY" "$FORGE" replay --battle "$B" --out "$R/no_data.wotbreplay" --data-size 0
"$PY" "$FORGE" replay --out "$R/empty_battle.wotbreplay" --data-size 64
"$PY" "$FORGE" replay --battle "$B" --out "$R/string8_p0.wotbreplay" --protocol 0 --form codecs_string8 --data-size 64
"$PY" "$FORGE" replay --battle "$B" --out "$R/unicode_p1.wotbreplay" --protocol 1 --form unicode --data-size 64
"$PY" "$FORGE" replay --battle "$B" --out "$R/bytes_p5.wotbreplay" --protocol 5 --form bytes --data-size 64
printf '%s' '{"mapId": 7.0, "mapName": "x", "battleStartTime": " 1714567890.5 ", "battleDuration": 300, "playerName": "игрок", "version": "10.8"}' >"$WORK/meta_odd.json"
"$PY" "$FORGE" replay --battle "$B" --out "$R/meta_odd.wotbreplay" --meta "$WORK/meta_odd.json" --data-size 64
printf '%s' '[1, 2]' >"$WORK/meta_list.json"
"$PY" "$FORGE" replay --battle "$B" --out "$R/meta_list.wotbreplay" --meta "$WORK/meta_list.json" --data-size 64
printf '%s' '{"battleStartTime": "soon"}' >"$WORK/meta_bad_time.json"
"$PY" "$FORGE" replay --battle "$B" --out "$R/meta_bad_time.wotbreplay" --meta "$WORK/meta_bad_time.json" --data-size 64

# --- packets and setup: simulated battles' packet streams, cut to 16 KiB pieces (the start with
#     its header, meta block and setup packet, and pieces from the middle), their setup packets'
#     payloads, and setup maps CPython pickles with class references ---
"$PY" "$FORGE" battle-sim --out "$WORK/sim_clutch.wotbreplay" --seed 1 --ending clutch --duration 90 >/dev/null
"$PY" "$FORGE" battle-sim --out "$WORK/sim_plain.wotbreplay" --seed 2 --ending plain --duration 90 >/dev/null
"$PY" - "$WORK" "$OUT/packets" "$OUT/setup" <<'EOF'
import collections, os, pickle, struct, sys, zipfile
work, packets, setup = sys.argv[1:4]
for name in ("sim_clutch", "sim_plain"):
    member = zipfile.ZipFile(os.path.join(work, name + ".wotbreplay")).read("data.wotreplay")
    with open(os.path.join(packets, name + "_head.bin"), "wb") as f:
        f.write(member[:16384])
    stream = member[12 + struct.unpack_from("<I", member, 8)[0]:]
    for at in (100000, 400000):
        with open(os.path.join(packets, "%s_at%d.bin" % (name, at)), "wb") as f:
            f.write(stream[at:at + 16384])
    offset = 0
    while len(stream) - offset >= 12:
        size, kind = struct.unpack_from("<II", stream, offset)
        if kind == 0:
            with open(os.path.join(setup, name + "_setup.bin"), "wb") as f:
                f.write(stream[offset + 12:offset + 12 + size])
            break
        offset += 12 + size
values = {
    "plain": {"avgMmr": 1500.5, "mmType": 1, "battleLevel": 7, "playerWaitTimes": {1: 2.5, "2": 0.04}},
    "classes": {"a": collections.OrderedDict(x=1), "b": collections.Counter("ab"), "c": collections.defaultdict(int)},
    "sets": {"s": {1, 2}, "f": frozenset({"x"}), "b": b"\x00\xff", "n": None, "t": (True, 2 ** 70)},
}
for name, value in values.items():
    for protocol in (0, 2, 4, 5):
        with open(os.path.join(setup, "py_%s_p%d.bin" % (name, protocol)), "wb") as f:
            f.write(b"\x01\x80\x07" + pickle.dumps(value, protocol=protocol))
EOF

# --- author_track: bodies of the simulated battles (the member after its header text) cut after
#     the last whole author frame below 60 KiB, so that the cut still frames to its end; and
#     CPython's pickles at every protocol behind a PROTO 2, each followed by 120 author frames ---
"$PY" - "$WORK" "$OUT/author_track" "$ROOT/tools/forge" <<'EOF'
import os, pickle, struct, sys, zipfile
work, out = sys.argv[1:3]
sys.path.insert(0, sys.argv[3])
import battle_sim
for name in ("sim_clutch", "sim_plain"):
    member = zipfile.ZipFile(os.path.join(work, name + ".wotbreplay")).read("data.wotreplay")
    body = member[12 + struct.unpack_from("<I", member, 8)[0]:]
    start = battle_sim.pickle_end(body, body.find(b"\x80\x02"))
    delta, frames = battle_sim.author_frames(body, start)
    end = start + delta
    for _, payload in frames:
        if end + 12 + len(payload) > 60000:
            break
        end += 12 + len(payload)
    with open(os.path.join(out, name + "_head.bin"), "wb") as f:
        f.write(body[:end])
frames = b"".join(struct.pack("<III", 0, 28, 0) + struct.pack("<fIQfff", 1.0 + 0.3 * i, 0, 7, 10.0 + i, 5.0, -20.0)
                  for i in range(120))
setup = {"avgMmr": 1500.5, "mmType": 1, "battleLevel": 7, "playerWaitTimes": {1: 2.5, "2": 0.04},
         "t": (True, None, 2 ** 70), "s": {1, 2}, "b": b"\x00\xff"}
for protocol in range(6):
    with open(os.path.join(out, "py_p%d.bin" % protocol), "wb") as f:
        f.write(b"\x80\x02" + pickle.dumps(setup, protocol=protocol) + b"\x01" + frames + b"\xff")
EOF

for target in protobuf pickle battle_results replay_container packets setup author_track; do
    echo "$target: $(find "$OUT/$target" -type f | wc -l) seeds, $(du -sk "$OUT/$target" | cut -f1) KiB"
done
