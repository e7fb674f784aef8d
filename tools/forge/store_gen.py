"""store: a battle store full of realistic upload payloads.

Writes N upload envelopes {"agent", "server", "parsed", "raw"} into the
"battles" table of an agent database, as the scan pass would have queued them
over months of play.  The tables are created by the store's own schema text,
read from src/korvane_agent/state/store.cpp at run time, so the file is the
store's format and not a copy of it.

Each record has the shape of a decoded battle: 14 players in two teams, the
author's figures, targets, stripes and economy, medal ids and achievements,
and the raw attachment of the battle-results file in Base64: by default 3,600
bytes, the size of a full 14-player battle_results.dat, for about 20 KB per
payload in all (--raw-bytes 11200 gives 30 KB payloads, half of them Base64).  Owners, results, platoons, clans and a recurring pool of
opponents vary with the seed, so that journal rows and insights have something
to count.  The same seed gives the same file.
"""

import base64
from datetime import datetime, timezone
import json
import os
import random
import re
import sqlite3

HERE = os.path.dirname(os.path.abspath(__file__))
STORE_CPP = os.path.join(HERE, "..", "..", "src", "korvane_agent", "state", "store.cpp")

MAPS = {1: "Karelia", 2: "Desert Sands", 3: "Middleburg", 4: "Copperfield", 5: "Alpenstadt",
        6: "Mines", 7: "Dead Rail", 9: "Himmelsdorf", 11: "Oasis Palms", 14: "Molendijk",
        15: "Port Bay", 20: "Castilla", 27: "Canyon", 99: None}
ROOMS = {1: "regular", 7: "rating", 22: "realistic", 24: "gravity", 25: "skirmish"}
CLANS = ["", "RED", "ВОЛК", "ACE", "PZ", "猫", "BLITZ", "NOOB", ""]
ACHIEVEMENTS = ["warrior", "invader", "defender", "steelwall", "supporter", "scout", "mainGun",
                "markOfMastery", "markOfMasteryI", "medalKay"]
MEDAL_IDS = [417, 402, 403, 404, 405, 411, 418, 424, 476, 475, 999]
STRIPES = ["sniper", "killer", "punisher", "duelist", "spotter", "survivor"]
RARITY = ["common", "rare", "epic", "legendary"]


def store_schema():
    """The CREATE statements of the store, taken from its source."""
    text = open(STORE_CPP, encoding="utf-8").read()
    m = re.search(r'SCHEMA = R"sql\((.*?)\)sql"', text, re.S)
    if not m:
        raise SystemExit("store schema not found in " + STORE_CPP)
    return m.group(1)


class World:
    """The accounts battles are drawn from: a few owners, a pool of opponents and mates."""

    def __init__(self, rng):
        self.rng = rng
        self.owners = [(100000001 + i, "Owner_%d" % i) for i in range(3)]
        self.pool = []
        for i in range(400):
            nick = rng.choice(["Tanker", "Блиц", "Ace", "Игрок", "Hunter"]) + "_%d" % i
            self.pool.append((200000000 + i * 7, nick, rng.choice(CLANS)))
        # A handful of friends the owners platoon with, met often.
        self.friends = self.pool[:6]


def player(rng, account_id, nickname, clan, team, platoon, damage):
    assist1 = rng.randint(0, 1200)
    assist2 = rng.randint(0, 700)
    hp = rng.choice([0, 0, rng.randint(1, 1800)])
    medals = rng.sample(MEDAL_IDS, rng.randint(0, 3))
    return {
        "account_id": account_id, "nickname": nickname, "platoon_id": platoon, "team": team,
        "clan_tag": clan or None, "rank": rng.choice([None, rng.randint(1, 50)]),
        "credits_earned": rng.randint(5000, 90000), "base_xp": rng.randint(100, 2400),
        "shots": rng.randint(3, 40), "hits_dealt": rng.randint(0, 30),
        "penetrations_dealt": rng.randint(0, 25), "damage_dealt": damage,
        "damage_assisted_1": assist1, "damage_assisted_2": assist2,
        "damage_received": rng.randint(0, 3000), "hits_received": rng.randint(0, 20),
        "capture_points": rng.randint(0, 100), "def_points": rng.randint(0, 100),
        "non_pen_hits_received": rng.randint(0, 10), "penetrations_received": rng.randint(0, 12),
        "enemies_spotted": rng.randint(0, 7), "enemies_damaged": rng.randint(0, 7),
        "enemies_destroyed": rng.randint(0, 3), "victory_points_earned": rng.randint(0, 40),
        "victory_points_seized": rng.randint(0, 40), "tank_id": rng.choice([1, 17, 2049, 3329, 14609, 60417]),
        "damage_blocked": rng.randint(0, 4000), "hitpoints_left": hp, "survived": hp > 0,
        "medal_ids": medals, "mm_rating": rng.choice([None, rng.random() * 5000.0]),
        "display_rating": rng.choice([None, rng.randint(1000, 5000)]),
        "rating_delta": rng.choice([None, rng.randint(-30, 30)]),
        "damage_assisted": assist1 + assist2, "xp_damage": rng.randint(0, 900),
        "xp_assist": rng.randint(0, 300), "xp_team": rng.randint(0, 100),
        "achievements": [{"id": rng.randint(400, 480), "value": rng.randint(1, 9), "g": rng.choice([27, 28])}
                         for _ in range(rng.randint(0, 4))],
        "mastery": rng.randint(0, 3),
    }


def record(rng, world, arena_id, when, raw_bytes=3600):
    owner_id, owner_nick = world.owners[0] if rng.random() < 0.8 else rng.choice(world.owners[1:])
    map_id = rng.choice(list(MAPS))
    room_id = rng.choice(list(ROOMS))
    result = rng.choices(["victory", "defeat", "draw"], [50, 45, 5])[0]
    author_team = rng.choice([1, 2])
    others = rng.sample(world.pool[6:], 13)
    in_platoon = rng.random() < 0.3
    mate_friend = rng.choice(world.friends) if in_platoon else None
    players = []
    roster = [(owner_id, owner_nick, rng.choice(CLANS), author_team)]
    if mate_friend:
        roster.append(mate_friend[:3] + (author_team,))
    while len(roster) < 7:
        roster.append(others.pop()[:3] + (author_team,))
    while len(roster) < 14:
        roster.append(others.pop()[:3] + (3 - author_team,))
    platoon_id = rng.randint(1000, 999999)
    for i, (acc, nick, clan, team) in enumerate(roster):
        platoon = platoon_id if (in_platoon and i < 2) else None
        players.append(player(rng, acc, nick, clan, team, platoon, rng.randint(0, 4500)))
    players.sort(key=lambda p: (p["team"], -p["damage_dealt"]))
    me = next(p for p in players if p["account_id"] == owner_id)
    targets = []
    for p in players:
        if p["team"] != author_team and rng.random() < 0.5:
            targets.append({
                "target_ref": rng.randint(1, 60), "target_account_id": p["account_id"],
                "target_nickname": p["nickname"], "target_tank_id": p["tank_id"],
                "spotted": rng.random() < 0.5, "killed": rng.random() < 0.3,
                "penetrations": rng.randint(0, 6), "hits": rng.randint(0, 8), "crits": rng.randint(0, 3),
                "damage": rng.randint(0, 1500), "assist": rng.randint(0, 400),
                "modules_damaged": [{"module": rng.randint(1, 9), "count": 1}],
                "modules_destroyed": [],
            })
    ts = int(when)
    battle = {
        "map_id": map_id, "map_name": MAPS[map_id], "mode_flag": rng.choice([0, 1, 2]),
        "room_type_id": room_id, "room_type": ROOMS[room_id], "timestamp": ts,
        "finished_at": None, "winner_team": author_team if result == "victory" else (
            None if result == "draw" else 3 - author_team),
        "result": result, "duration_s": rng.randint(90, 420), "arena_bonus_type": 1,
    }
    rec = {
        "arena_unique_id": str(arena_id),
        "battle": battle,
        "author": {
            "credits_total": rng.randint(10000, 200000), "xp_total": rng.randint(200, 5000),
            "shots": me["shots"], "hits": me["hits_dealt"], "splashes": rng.randint(0, 3),
            "penetrations": me["penetrations_dealt"], "damage_dealt": me["damage_dealt"],
            "account_id": owner_id, "team": author_team, "hitpoints_left": me["hitpoints_left"],
            "survived": me["survived"], "free_xp": rng.randint(10, 300), "mastery": rng.randint(0, 4),
            "personal_targets": targets,
            "stripes": [{"id": rng.choice(STRIPES), "ribbon": rng.randint(1, 40), "rarity": rng.choice(RARITY),
                         "rarity_level": rng.randint(0, 3), "count": rng.randint(1, 4), "value": rng.randint(0, 900)}
                        for _ in range(rng.randint(0, 5))],
            "economy": {
                "xp": {k: {"base": rng.randint(0, 900), "premium": rng.randint(0, 900)}
                       for k in ("damage", "assist", "active", "team", "free", "combat_total")},
                "credits": {"base": rng.randint(0, 90000), "premium": rng.randint(0, 90000),
                            "special_award": 0}},
            "nickname": owner_nick, "clan_tag": me["clan_tag"],
            "earned_achievements": rng.sample(ACHIEVEMENTS, rng.randint(0, 3)),
            "tank_name": rng.choice(["T-34-85", "Tiger II", "IS-7", "Löwe", "Т-62А"]),
            "camouflage_id": rng.randint(0, 50),
        },
        "players": players,
        "_unknown_tags": [11, 150, 183, 184],
        "client_version": "10.8.0.123",
        "source": {"kind": "replay", "file": "20240501_1251_%d.wotbreplay" % arena_id},
    }

    battle["finished_at"] = datetime.fromtimestamp(ts, timezone.utc).isoformat()
    if rng.random() < 0.5:
        rec["clutch_1vn"] = rng.choice([0, 1, 2, 3])
    raw = rng.randbytes(raw_bytes)
    return {
        "agent": {"version": "0.1.15", "platform": "linux"},
        "server": rng.choice(["EN", "NA", "ASIA", None]),
        "parsed": rec,
        "raw": {"meta_json": {"mapId": map_id, "playerName": owner_nick},
                "battle_results_b64": base64.b64encode(raw).decode("ascii")},
    }


def write_store(out, battles, seed, raw_bytes=3600):
    rng = random.Random(seed)
    world = World(rng)
    if os.path.exists(out):
        raise SystemExit(out + " exists; the store generator writes a fresh file")
    db = sqlite3.connect(out)
    db.execute("PRAGMA journal_mode=WAL")
    db.executescript(store_schema())
    start = 1700000000.0
    with db:
        for i in range(battles):
            arena = 3000000000000000 + i * 977 + rng.randint(0, 900)
            when = start + i * 600.0 + rng.random() * 300.0
            payload = record(rng, world, arena, when, raw_bytes)
            text = json.dumps(payload, ensure_ascii=False)
            status = rng.choices(["sent", "pending", "rejected"], [90, 8, 2])[0]
            db.execute("INSERT INTO battles (arena_unique_id, payload, source_file, discovered_at, status) "
                       "VALUES (?, ?, ?, ?, ?)",
                       (str(arena), text, payload["parsed"]["source"]["file"], when + 5.0, status))
    db.close()
