"""Battle JSON objects shared by the fixture set and the pickle catalogue."""

ARENA_ID = 12345678901234567

# Bytes that trip up hand-written pickle readers: quote characters, the
# backslash (also before letters that look like escapes, and last), line
# ends, NUL, 0x1a and both ends of the high half.
AWKWARD_BYTES = "5c6e5c7841275c220a0d001a7f80ff5c"


def small_battle():
    """A short message (< 256 bytes) holding every awkward byte at least once."""
    return {
        "arena_id": ARENA_ID,
        "mode_map": 458757,
        "timestamp": 1714567890,
        "winner": 2,
        "room": 1,
        "author": {"account_id": 50000009, "team": 2, "hitpoints_left": -1,
                   "damage_dealt": 2890},
        "players": [{"account_id": 50000009, "nickname": "Ёжик", "team": 2}],
        "extra_root": [{"field": 900, "bytes_hex": AWKWARD_BYTES}],
    }


_NAMES = [
    # team 1
    ("Вася_Танкист", "ТАНК"), ("Kolobok_2000", "RED"), ("Гроза_Морей", "ЁЖ"),
    ("Panzerfaust", ""), ("Штурмовик", "ТАНК"), ("Снайпер_007", "WGL"),
    ("Мишка_на_Севере", "ЩИТ"),
    # team 2; the author is the first of them
    ("Ёжик_в_тумане", "ЁЖ"), ("Stahlhelm", "PZR"), ("Лётчик", "НЕБО"),
    ("Бронебойщик", "ТАНК"), ("Fury_Road", "MAD"), ("Царь_Горы", "ЦАРЬ"),
    ("Шмель", ""),
]
AUTHOR_INDEX = 7
_TANKS = [3649, 5137, 20241, 54289, 1, 8737, 13825, 51985, 2817, 4385, 6417,
          60737, 12049, 7169]
# Exact single-precision values so the derived display numbers are known.
_RATINGS = [150.5, -1.25, 0.0, 1234.75, 88.0, 512.25, 2.5,
            990.5, 45.0, 300.125, 77.75, 1600.0, 10.5, 640.0]
_DELTAS = [0.25, -0.25, 0.35, -1.5, 0.0, 2.75, -0.35,
           1.25, -3.0, 0.5, 0.75, -0.125, 4.0, -2.5]


def _result(i):
    # Distinct, non-trivial figures per player; a few chosen to hit edges:
    # negative hit points (ten-byte varint), 0 hit points (destroyed).
    hp = [412, 0, -37, 120, 0, 1530, 5, 0, 870, 33, -1, 0, 244, 19][i]
    dealt = [1800, 2400, 950, 3100, 120, 2050, 1340, 2890, 2200, 760, 1900, 40, 1420, 3300][i]
    r = {
        "hitpoints_left": hp,
        "credits_earned": 9000 + 731 * i,
        "base_xp": 400 + 37 * i,
        "shots": 6 + i,
        "hits_dealt": 5 + i // 2,
        "penetrations_dealt": 4 + i // 3,
        "damage_dealt": dealt,
        "damage_assisted_1": 110 + 13 * i,
        "damage_assisted_2": 70 + 7 * i,
        "damage_received": 600 + 45 * i,
        "hits_received": 3 + i,
        "non_pen_hits_received": 1 + i % 4,
        "penetrations_received": 2 + i % 5,
        "enemies_spotted": i % 4,
        "enemies_damaged": 1 + i % 5,
        "enemies_destroyed": i % 3,
        "capture_points": (17 * i) % 90,
        "def_points": (23 * i) % 80,
        "medal_ids": [],
        "achievements27": [[12, 1 + i]],
        "achievements28": [[300 + i, 2]],
        "xp_damage": 200 + 11 * i,
        "xp_assist": 40 + 5 * i,
        "xp_team": 10 + i,
        "victory_points_earned": 3 * i,
        "victory_points_seized": 2 * i,
        "tank_id": _TANKS[i],
        "rating": _RATINGS[i],
        "rating_delta": _DELTAS[i],
        "damage_blocked": 250 * i,
    }
    if i == AUTHOR_INDEX:
        r.update(medal_ids=[417, 999, 473], def_points=75, hits_received=14,
                 damage_blocked=1750, hitpoints_left=412)
        r["achievements27"] = [[476, 1], [12, 3]]
    if i == 3:
        r["achievements27"] = [[474, 1]]
        r["medal_ids"] = [413, 454]
    return r


def rich_battle():
    """7 vs 7 with every field the decoder reads set to a non-trivial value."""
    players = []
    for i, (nick, clan) in enumerate(_NAMES):
        players.append({
            "account_id": 50000001 + i,
            "nickname": nick,
            "team": 1 if i < 7 else 2,
            "platoon": [0, 31, 31, 0, 0, 44, 44, 52, 52, 0, 0, 0, 61, 61][i],
            "clan_tag": clan,
            "rank": [0, 3, 7, 12, 1, 0, 5, 9, 2, 0, 4, 15, 6, 8][i],
            "ref": 11 + i,
            "result": _result(i),
        })
    author = players[AUTHOR_INDEX]
    ar = author["result"]
    return {
        "arena_id": ARENA_ID,
        "mode_map": 458757,
        "timestamp": 1714567890,
        "winner": 2,
        "room": 7,
        "free_xp": 63,
        "credits_base": 24310,
        "author": {
            "hitpoints_left": ar["hitpoints_left"], "credits_total": 25810,
            "xp_total": 1265, "shots": ar["shots"], "hits": ar["hits_dealt"],
            "splashes": 1, "penetrations": ar["penetrations_dealt"],
            "damage_dealt": ar["damage_dealt"], "account_id": author["account_id"],
            "team": 2,
        },
        "economy": {"damage": [340, 510], "assist": [120, 180], "active": [60, 90],
                    "team": [25, 37], "free": [31, 46], "combat_total": [545, 818]},
        "extras150": {"special_award": 1500, "mastery": 4},
        "ribbons": [
            {"ribbon": 1, "rarity": 0, "count": 3, "value": 2890},
            {"ribbon": 3, "rarity": 2, "count": 2, "value": 2},
            {"ribbon": 9, "rarity": 1, "count": 1, "value": 1},   # no stripe: dropped
            {"ribbon": 5, "rarity": 1, "count": 4, "value": 1750},
            {"ribbon": 8, "rarity": 1, "count": 0, "value": 0},   # empty: dropped
            {"ribbon": 17, "rarity": 7, "count": 1, "value": 640},
        ],
        "medal_names": ["avatar_high_caliber", "avatar_Medal_Kay", "avatar_wins_100",
                        "avatar_tank_EXPERT", "avatar_high_caliber", "not_an_avatar"],
        "players": players,
        "targets": [{"entries": [
            {"ref": 11, "details": [{
                "spotted": 1, "killed_flag": 0, "penetrations": 3, "hits": 4,
                "crits": 2, "damage": 1210, "assist": 140,
                "modules_damaged": [[3, 2], [7, 1]], "modules_destroyed": [[9, 1]]}]},
            {"ref": 14, "details": [{
                "spotted": 0, "killed_flag": 1, "penetrations": 2, "hits": 2,
                "crits": 1, "damage": 780, "assist": 0,
                "modules_damaged": [[1, 1]], "modules_destroyed": []}]},
            # No killed flag at all (counts as killed); reference of nobody.
            {"ref": 999, "details": [{"spotted": 1, "penetrations": 1, "hits": 1,
                                      "damage": 900}]},
        ]}],
    }


def replay_meta(battle):
    """A meta.json object in the shape the game writes, consistent with `battle`."""
    nick = None
    author_id = (battle.get("author") or {}).get("account_id")
    for p in battle.get("players") or ():
        if p.get("account_id") == author_id:
            nick = p.get("nickname")
    map_id = (battle.get("mode_map") or 0) & 0xFFFF
    return {
        "version": "10.8.0.472",
        "mapId": map_id,
        "mapName": "Alpenstadt" if map_id == 5 else "",
        "battleDuration": 312.5,
        "arenaBonusType": 1,
        "battleStartTime": str((battle.get("timestamp") or 1714567578) - 312),
        "playerName": nick,
        "playerVehicleName": "Т-34-85",
        "camouflageId": 31,
    }
