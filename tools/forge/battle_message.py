"""Battle JSON -> battle-results protobuf message, encoded by google.protobuf.

The .proto beside this file is compiled with protoc the first time it is needed
and the generated module kept in a cache folder, named by a hash of the schema,
the protobuf runtime's version and the protoc binary, so there is no generated
code to keep in step with the schema and an edit to it is picked up at once.
A forge call is a short process and a test run makes hundreds; compiling on
every call cost each one a protoc run.  Everything except `extra_root` goes
through the protobuf library; `extra_root` appends raw bytes on purpose, to
plant fields the schema does not know.

The cache is KORVANE_FORGE_CACHE, else $XDG_CACHE_HOME/korvane-forge, else
~/.cache/korvane-forge.  Parallel runs may share it: a module is written under
a temporary name and renamed into place, so a reader never sees half of one.
When the folder cannot be written, the module is compiled into a temporary
folder for this process alone.
"""

import hashlib
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile

import google.protobuf

HERE = os.path.dirname(os.path.abspath(__file__))
PROTO = "battle_results.proto"
MODULE = "battle_results_pb2"

_pb2 = None


def _cache_dir():
    explicit = os.environ.get("KORVANE_FORGE_CACHE")
    if explicit:
        return explicit
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "korvane-forge")


def _schema_key(protoc):
    """What the generated code depends on: the schema, the runtime that loads it, the compiler."""
    h = hashlib.sha256()
    with open(os.path.join(HERE, PROTO), "rb") as f:
        h.update(f.read())
    h.update(google.protobuf.__version__.encode())
    st = os.stat(protoc)
    h.update(f"{os.path.realpath(protoc)}:{st.st_size}:{st.st_mtime_ns}".encode())
    return h.hexdigest()[:24]


def _compile(protoc, out_dir):
    subprocess.run([protoc, "-I", HERE, "--python_out", out_dir, PROTO], check=True)
    return os.path.join(out_dir, MODULE + ".py")


def _load(path):
    mod_spec = importlib.util.spec_from_file_location(MODULE, path)
    module = importlib.util.module_from_spec(mod_spec)
    sys.modules[mod_spec.name] = module
    mod_spec.loader.exec_module(module)
    return module


def _cached_module_path(protoc):
    """The cached module's path, compiling it first when it is missing; None when the cache
    folder cannot be written."""
    folder = _cache_dir()
    path = os.path.join(folder, f"{MODULE}-{_schema_key(protoc)}.py")
    if os.path.exists(path):
        return path
    try:
        os.makedirs(folder, exist_ok=True)
        with tempfile.TemporaryDirectory(prefix="forge-pb-", dir=folder) as tmp:
            shutil.move(_compile(protoc, tmp), os.path.join(tmp, "module.py"))
            os.replace(os.path.join(tmp, "module.py"), path)
    except OSError:
        return None
    return path


def pb2():
    """The generated module, loaded once per process."""
    global _pb2
    if _pb2 is None:
        protoc = shutil.which("protoc")
        if protoc is None:
            raise FileNotFoundError("protoc is not on PATH (Debian: protobuf-compiler)")
        path = _cached_module_path(protoc)
        if path is not None:
            _pb2 = _load(path)
        else:
            with tempfile.TemporaryDirectory(prefix="forge-pb-") as tmp:
                _pb2 = _load(_compile(protoc, tmp))
    return _pb2


AUTHOR_KEYS = ("hitpoints_left", "credits_total", "xp_total", "shots", "hits",
               "splashes", "penetrations", "damage_dealt", "account_id", "team")

RESULT_SCALARS = (
    "hitpoints_left", "credits_earned", "base_xp", "shots", "hits_dealt",
    "penetrations_dealt", "damage_dealt", "damage_assisted_1", "damage_assisted_2",
    "damage_received", "hits_received", "non_pen_hits_received",
    "penetrations_received", "enemies_spotted", "enemies_damaged",
    "enemies_destroyed", "capture_points", "def_points", "xp_damage", "xp_assist",
    "xp_team", "victory_points_earned", "victory_points_seized", "account_id",
    "tank_id", "rating", "rating_delta", "damage_blocked")
RESULT_KEYS = RESULT_SCALARS + ("medal_ids", "achievements27", "achievements28")

ECONOMY_PAIRS = ("damage", "assist", "active", "team", "free", "combat_total")
PLAYER_KEYS = ("account_id", "nickname", "platoon", "team", "clan_tag", "rank",
               "roster", "ref", "result")
DETAIL_SCALARS = ("spotted", "killed_flag", "penetrations", "hits", "crits",
                  "damage", "assist")
INFO_KEYS = ("nickname", "platoon", "team", "clan_tag", "rank")
ROOT_KEYS = ("arena_id", "mode_map", "map_id", "mode_flag", "timestamp", "winner",
             "room", "free_xp", "credits_base", "author", "economy", "extras150",
             "ribbons", "medal_names", "players", "targets", "extra_root")


class BattleJsonError(ValueError):
    pass


def _check_keys(obj, allowed, where):
    if not isinstance(obj, dict):
        raise BattleJsonError(f"{where}: expected an object, got {type(obj).__name__}")
    unknown = sorted(set(obj) - set(allowed))
    if unknown:
        raise BattleJsonError(f"{where}: unknown keys {unknown}")


def _text(value):
    """A JSON text is written as UTF-8; {"hex": ".."} gives raw (maybe invalid) bytes."""
    if isinstance(value, dict):
        _check_keys(value, ("hex",), "text")
        return bytes.fromhex(value["hex"])
    return value.encode("utf-8")


def _copy_scalars(msg, src, keys):
    # null in the JSON means "leave the field out", same as a missing key.
    for key in keys:
        if src.get(key) is not None:
            setattr(msg, key, src[key])


def _pairs(repeated, items):
    for item in items:
        entry = repeated.add()
        if item[0] is not None:
            entry.module = item[0]
        if item[1] is not None:
            entry.count = item[1]


def build(battle):
    """The BattleResults message object for a battle JSON object."""
    _check_keys(battle, ROOT_KEYS, "battle")
    m = pb2().BattleResults()
    if battle.get("mode_map") is not None:
        m.mode_map = battle["mode_map"]
    elif battle.get("map_id") is not None or battle.get("mode_flag") is not None:
        m.mode_map = (battle.get("mode_flag") or 0) << 16 | (battle.get("map_id") or 0)
    _copy_scalars(m, battle, ("timestamp", "winner", "room", "free_xp", "credits_base"))

    if battle.get("author") is not None:
        _check_keys(battle["author"], AUTHOR_KEYS, "author")
        m.author.SetInParent()
        _copy_scalars(m.author, battle["author"], AUTHOR_KEYS)

    if battle.get("economy") is not None:
        _check_keys(battle["economy"], ECONOMY_PAIRS, "economy")
        m.economy.SetInParent()
        for name, pair in battle["economy"].items():
            if pair is None:
                continue
            base, premium = pair
            if base is not None:
                setattr(m.economy, name + "_base", base)
            if premium is not None:
                setattr(m.economy, name + "_premium", premium)

    extras = battle.get("extras150")
    if extras is not None or battle.get("ribbons") is not None:
        m.extras.SetInParent()
    if extras is not None:
        _check_keys(extras, ("special_award", "mastery"), "extras150")
        _copy_scalars(m.extras, extras, ("special_award", "mastery"))
    for ribbon in battle.get("ribbons") or ():
        _check_keys(ribbon, ("ribbon", "rarity", "count", "value"), "ribbon")
        _copy_scalars(m.extras.ribbons.add(), ribbon, ("ribbon", "rarity", "count", "value"))

    for name in battle.get("medal_names") or ():
        m.medal_names.add().name = _text(name)

    players = battle.get("players") or ()
    for i, player in enumerate(players):
        _check_keys(player, PLAYER_KEYS, f"players[{i}]")
        if player.get("roster", True):
            entry = m.roster.add()
            if player.get("account_id") is not None:
                entry.account_id = player["account_id"]
            if any(player.get(k) is not None for k in INFO_KEYS):
                entry.info.SetInParent()
            for key in ("nickname", "clan_tag"):
                if player.get(key) is not None:
                    setattr(entry.info, key, _text(player[key]))
            _copy_scalars(entry.info, player, ("platoon", "team", "rank"))
    # Results follow the roster as a block, as the game writes them; a test
    # that wants another order lists the players in that order.
    for i, player in enumerate(players):
        result = player.get("result")
        if result is None:
            continue
        _check_keys(result, RESULT_KEYS, f"players[{i}].result")
        entry = m.results.add()
        if player.get("ref") is not None:
            entry.ref = player["ref"]
        info = entry.info
        if result:
            info.SetInParent()
        if "account_id" not in result and player.get("account_id") is not None:
            info.account_id = player["account_id"]
        _copy_scalars(info, result, RESULT_SCALARS)
        info.medal_ids.extend(result.get("medal_ids") or ())
        for key in ("achievements27", "achievements28"):
            for ach_id, value in result.get(key) or ():
                ach = getattr(info, key).add()
                if ach_id is not None:
                    ach.id = ach_id
                if value is not None:
                    ach.value = value

    for b, block in enumerate(battle.get("targets") or ()):
        _check_keys(block, ("entries",), f"targets[{b}]")
        out_block = m.targets.add()
        for entry in block.get("entries") or ():
            _check_keys(entry, ("ref", "details"), f"targets[{b}] entry")
            out_entry = out_block.entries.add()
            if entry.get("ref") is not None:
                out_entry.ref = entry["ref"]
            for detail in entry.get("details") or ():
                _check_keys(detail, DETAIL_SCALARS + ("modules_damaged", "modules_destroyed"),
                            f"targets[{b}] detail")
                out = out_entry.details.add()
                _copy_scalars(out, detail, DETAIL_SCALARS)
                _pairs(out.modules_damaged, detail.get("modules_damaged") or ())
                _pairs(out.modules_destroyed, detail.get("modules_destroyed") or ())
    return m


def varint(value):
    if value < 0:
        value += 1 << 64  # two's complement, ten bytes, as int64 fields go out
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def extra_bytes(items):
    """Raw fields appended after the library's output (fields it does not know)."""
    out = bytearray()
    for item in items or ():
        _check_keys(item, ("field", "varint", "bytes_hex", "raw_hex"), "extra_root")
        if "raw_hex" in item:
            out += bytes.fromhex(item["raw_hex"])
        elif "varint" in item:
            out += varint(item["field"] << 3 | 0) + varint(item["varint"])
        else:
            data = bytes.fromhex(item["bytes_hex"])
            out += varint(item["field"] << 3 | 2) + varint(len(data)) + data
    return bytes(out)


def encode(battle):
    """Serialized message bytes for a battle JSON object."""
    return build(battle).SerializeToString() + extra_bytes(battle.get("extra_root"))
