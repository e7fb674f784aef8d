"""demo: a game folder holding a month of one player's battles.

Writes a DAVAProject folder (replays/ and battle_results/<account>_europe/)
for trying the agent without the game: a few hundred battles over several
weeks, played in sessions (battles 3 to 8 minutes apart, then hours or days of
rest), on varied maps, tanks and battle types, with medals, stripes, platoons
and a cast of regulars met again and again, so that the journal, the sessions
and the insights (nemeses, platoon partners, clutch wins) have something to
show.  The newest battles also have replays whose packet streams come from the
battle simulator, so the 2D replays and the author's track work on them.

Every file is written by the same encoders as the test fixtures (protobuf,
CPython's pickle, zipfile).  The same seed and the same day of `end` give the
same bytes; file times are the battles' end times, long settled.

The figures come from a small combat model, not from the game: every point of
damage one team deals is damage the other team received, a destroyed tank lost
all its hit points, kills go to the last hitter, and the author's targets list
the hits behind its damage.
"""

import math
import os
import random
import time

import battle_message
import battle_sim
import results_stream

DAY = 86400

# Tanks the fixture generators use (the browser tests' tank reference knows
# these ids): id, name, class, tier.
TANKS = {
    1: ("T-34", "mediumTank", 5), 17: ("Pz.Kpfw. IV", "mediumTank", 6),
    2049: ("A-20", "lightTank", 4), 3329: ("MS-1", "lightTank", 1),
    14609: ("Leopard 1", "mediumTank", 10), 60417: ("Object 268", "AT-SPG", 10),
    3649: ("IS-7", "heavyTank", 10), 5137: ("Tiger II", "heavyTank", 8),
    20241: ("Cromwell", "mediumTank", 6), 54289: ("Löwe", "heavyTank", 8),
    8737: ("T-54", "mediumTank", 9), 13825: ("T29", "heavyTank", 7),
    51985: ("Type 59", "mediumTank", 8), 2817: ("KV-1", "heavyTank", 5),
    4385: ("M4 Sherman", "mediumTank", 5), 6417: ("T-28", "mediumTank", 4),
    60737: ("SU-152", "AT-SPG", 7), 12049: ("Hellcat", "AT-SPG", 7),
    7169: ("IS", "heavyTank", 7),
}
HP_BY_TIER = {1: 180, 4: 420, 5: 640, 6: 860, 7: 1120, 8: 1400, 9: 1700, 10: 2000}
HP_BY_CLASS = {"heavyTank": 1.25, "mediumTank": 1.0, "lightTank": 0.8, "AT-SPG": 0.95}

# Maps of the agent's map table (id: name), a few played more often.
MAPS = {1: "Karelia", 2: "Desert Sands", 3: "Middleburg", 4: "Copperfield", 5: "Alpenstadt",
        6: "Mines", 7: "Dead Rail", 8: "Fort Despair", 9: "Himmelsdorf", 10: "Black Goldville",
        11: "Oasis Palms", 12: "Ghost Factory", 14: "Molendijk", 15: "Port Bay",
        19: "Winter Malinovka", 20: "Castilla", 21: "Canal", 23: "Vineyards",
        25: "Yamato Harbor", 26: "Lagoon", 27: "Canyon", 30: "Mayan Ruins", 38: "Falls Creek",
        39: "Faust", 40: "New Bay", 42: "Normandy"}
# Room types: regular battles mostly, some rating, a few events.
ROOMS = [(1, 74), (7, 14), (8, 4), (24, 3), (22, 3), (26, 2)]

# The owner's garage (tank id, how often it is taken out) and a second account
# played now and then, so the page has an owner to choose.
OWNER = {"account_id": 594859321, "nickname": "Korvane_Ace", "clan_tag": "KRV", "region": "europe",
         "garage": [(3649, 20), (8737, 18), (5137, 14), (51985, 12), (14609, 12), (7169, 9),
                    (12049, 8), (60417, 7)]}
ALT = {"account_id": 594859877, "nickname": "Korvane_Rookie", "clan_tag": "", "region": "europe",
       "garage": [(1, 30), (2817, 25), (4385, 20), (20241, 15), (17, 10)]}

# Platoon mates: (nickname, clan, how often, how the platoon goes: a win-chance shift).
FRIENDS = [("Tundra_Fox", "KRV", 5, 0.14), ("IronMole_77", "KRV", 3, 0.03),
           ("HullDown42", "HD", 2, -0.06)]
# Regulars met again and again, mostly as opponents: (nickname, clan, how often,
# the win-chance shift against them; positive ones are the owner's nemeses).
REGULARS = [("Ravenfield", "RVN", 0.10, 0.30), ("Maus_Pilot", "MAUS", 0.08, 0.22),
            ("Sniper_Wolf9", "", 0.09, 0.12), ("Gravedigger", "RIP", 0.07, 0.08),
            ("Ferdinand_K", "FK", 0.06, 0.0), ("Zeta_Prime", "ZP", 0.07, -0.12),
            ("Blitzkrieger", "BLZ", 0.06, -0.20), ("TankDaddy", "TD", 0.05, 0.05)]

_FIRST = ["Iron", "Steel", "Shadow", "Panzer", "Red", "Wolf", "Night", "Storm", "Silent", "Lucky",
          "Grim", "Rusty", "Frost", "Thunder", "Crazy", "Dark", "Swift", "Baltic", "Ural", "Nord",
          "Hammer", "Tiger", "Viper", "Copper", "Granite", "Ghost", "Desert", "Polar", "Echo", "Rapid"]
_SECOND = ["Hunter", "Fox", "Rider", "Tanker", "Bear", "Hawk", "Gunner", "Driver", "Wall", "Shot",
           "Track", "Blade", "Knight", "Raven", "Wolf", "Storm", "Falcon", "Badger", "Lynx", "Mole"]
# Strangers: so many that hardly one is met three times in a month, as in random battles, and the
# frequent opponents are the regulars.
CROWD = 100000
_CLANS = ["", "", "", "RED", "ACE", "PZ", "BLITZ", "NOOB", "WOLF", "ICE", "STORM", "OLD", "TOP", "DIG"]

# Numeric medal ids the decoder names: warrior, scout, supporter, mainGun,
# Kolobanov, Radley-Walters, brothers in arms, crucial contribution.
M_WARRIOR, M_SCOUT, M_SUPPORTER, M_MAINGUN = 413, 419, 418, 473
M_KOLOBANOV, M_RADLEY, M_BROTHERS, M_CRUCIAL = 434, 442, 454, 455


class World:
    """Who plays: the owner, the alt, the platoon mates, the regulars and a
    large crowd of strangers, most met once."""

    def __init__(self, rng):
        self.rng = rng
        self.friends = [dict(nickname=n, clan_tag=c, account_id=561000101 + i * 13, weight=w, shift=s)
                        for i, (n, c, w, s) in enumerate(FRIENDS)]
        self.regulars = [dict(nickname=n, clan_tag=c, account_id=562000211 + i * 17, p=p, shift=s)
                         for i, (n, c, p, s) in enumerate(REGULARS)]
        names = set(p["nickname"] for p in self.friends + self.regulars)
        names |= {OWNER["nickname"], ALT["nickname"]}
        # Account ids of their own range, each once; nicknames each once too, so no
        # two players of a battle share one (the replays bind tanks to players by name).
        ids = rng.sample(range(600000000, 700000000), CROWD)
        self.crowd = []
        while len(self.crowd) < CROWD:
            nick = rng.choice(_FIRST) + rng.choice(["_", "", "_"]) + rng.choice(_SECOND)
            if rng.random() < 0.6:
                nick += str(rng.randrange(1, 2000))
            if nick in names or len(nick) > 20:
                continue
            names.add(nick)
            self.crowd.append(dict(nickname=nick, clan_tag=rng.choice(_CLANS),
                                   account_id=ids[len(self.crowd)]))


def tank_for(rng, tier):
    """An opponent's or teammate's tank within one tier of `tier`."""
    ids = [i for i, (_, _, t) in TANKS.items() if abs(t - tier) <= 1]
    return rng.choice(ids)


def max_hp(tank_id):
    _, kind, tier = TANKS[tank_id]
    return int(HP_BY_TIER[tier] * HP_BY_CLASS[kind]) // 10 * 10


# --- the plan: sessions, battles, who is in them, how they end ---------------

def plan(rng, world, battles, days, end):
    """The battles in time order: each a dict with the account, time, map, room,
    tank, roster (14 players, the author first, team 1 first) and the result."""
    day0 = int(end) // DAY * DAY
    sessions = []
    for d in range(days, 0, -1):
        if rng.random() < 0.25:
            continue
        weekend = (day0 // DAY - d + 4) % 7 in (5, 6)  # 1970-01-01 was a Thursday
        start = day0 - d * DAY + int(rng.uniform(13 if weekend else 16, 21) * 3600)
        for _ in range(1 + (rng.random() < (0.5 if weekend else 0.25))):
            sessions.append([start, rng.randint(4, 16)])
            start += int(rng.uniform(1.5, 3.5) * 3600) + sessions[-1][1] * 420
    if not sessions:
        sessions.append([day0 - DAY + 18 * 3600, battles])
    # Stretch the session lengths to the wanted number of battles.
    total = sum(n for _, n in sessions)
    for s in sessions:
        s[1] = max(1, round(s[1] * battles / total))
    while sum(n for _, n in sessions) > battles:
        max(sessions, key=lambda s: s[1])[1] -= 1
    while sum(n for _, n in sessions) < battles:
        rng.choice(sessions)[1] += 1
    sessions = [s for s in sessions if s[1] > 0]

    out = []
    last_end = 0
    for start, count in sessions:
        owner = ALT if rng.random() < 0.08 else OWNER
        garage = owner["garage"]
        today = rng.sample([t for t, _ in garage], k=min(3, len(garage)))
        weights = [dict(garage)[t] for t in today]
        friend = None
        if rng.random() < 0.35:
            friend = rng.choices(world.friends, [f["weight"] for f in world.friends])[0]
        when = max(start, last_end + 3600)
        for _ in range(count):
            duration = int(rng.uniform(150, 330))
            when += duration
            tank = rng.choices(today, weights)[0]
            b = battle_plan(rng, world, owner, tank, friend if rng.random() < 0.8 else None)
            b.update(time=when, duration=duration)
            out.append(b)
            when += int(rng.uniform(30, 100))   # lobby and queue before the next one
        last_end = when
    return out


def battle_plan(rng, world, owner, tank, friend):
    tier = TANKS[tank][2]
    map_id = rng.choice(list(MAPS))
    room = rng.choices([r for r, _ in ROOMS], [w for _, w in ROOMS])[0]
    me = dict(nickname=owner["nickname"], clan_tag=owner["clan_tag"],
              account_id=owner["account_id"], tank_id=tank)
    mates, enemies = [me], []
    shift = 0.04
    platoon_id = 0
    if friend is not None:
        platoon_id = rng.randrange(100000, 999999)
        me["platoon_id"] = platoon_id
        mates.append(dict(friend, tank_id=tank_for(rng, tier), platoon_id=platoon_id))
        shift += friend["shift"]
    for r in world.regulars:
        if rng.random() < r["p"]:
            if rng.random() < 0.8:
                enemies.append(dict(r, tank_id=tank_for(rng, tier)))
                shift -= r["shift"]
            else:
                mates.append(dict(r, tank_id=tank_for(rng, tier)))
    enemies = enemies[:7]
    mates = mates[:7]
    used = {p["account_id"] for p in mates + enemies}
    while len(mates) < 7 or len(enemies) < 7:
        stranger = rng.choice(world.crowd)
        if stranger["account_id"] in used:
            continue
        used.add(stranger["account_id"])
        (mates if len(mates) < 7 else enemies).append(dict(stranger, tank_id=tank_for(rng, tier)))
    # Strangers sometimes come as a platoon of two.
    if rng.random() < 0.4:
        pid = rng.randrange(100000, 999999)
        for p in enemies[-2:]:
            p["platoon_id"] = pid
    roster = mates + enemies
    for p in roster:
        p.setdefault("platoon_id", 0)
        p.pop("p", None)
        p.pop("shift", None)
        p.pop("weight", None)
    p_win = min(0.85, max(0.15, 0.5 + shift))
    r = rng.random()
    result = "draw" if r < 0.015 else ("victory" if r < 0.015 + p_win else "defeat")
    return dict(owner=owner, map_id=map_id, room=room, tank=tank, roster=roster, result=result,
                mode_flag=1 if rng.random() < 0.7 else 0)


# --- figures of a battle without a replay: a small combat model ----------------

def combat(rng, roster, result, clutch):
    """Damage, kills, hits per player for the planned result; returns per-player
    stats dicts and the author's hits on each enemy (index -> [damage, hits, pens, killed])."""
    n = len(roster)
    team = [1 if i < 7 else 2 for i in range(n)]
    hp = [max_hp(p["tank_id"]) for p in roster]
    skill = [rng.lognormvariate(0.0, 0.35) for _ in range(n)]
    skill[0] *= 1.35
    winner = {"victory": 1, "defeat": 2, "draw": 0}[result]
    dead = [False] * n
    for i in range(n):
        if winner == 0:
            dead[i] = rng.random() < 0.55
        elif team[i] == winner:
            dead[i] = rng.random() < 0.4
        else:
            dead[i] = rng.random() < 0.92
    if winner and all(dead[i] for i in range(n) if team[i] == winner):
        dead[rng.choice([i for i in range(n) if team[i] == winner])] = False
    if clutch:
        # The author outlives every teammate and wins alone.
        for i in range(1, 7):
            dead[i] = True
        dead[0] = False
        for i in range(7, n):
            dead[i] = True
    stats = [dict(dealt=0, received=0, kills=0, hits=0, pens=0, shots=0, hits_received=0,
                  pens_received=0, damaged=set()) for _ in range(n)]
    author_hits = {}
    for v in range(n):
        taken = hp[v] if dead[v] else int(hp[v] * rng.uniform(0.0, 0.85))
        if taken <= 0:
            continue
        foes = [a for a in range(n) if team[a] != team[v]]
        chunks = rng.randint(2, 5)
        left = taken
        for k in range(chunks):
            # Every chunk but the last leaves at least a point for the last one,
            # which kills when the tank is destroyed.
            part = left if k == chunks - 1 else min(int(taken * rng.uniform(0.15, 0.35)), left - 1)
            if part <= 0:
                continue
            left -= part
            if clutch and k == chunks - 1 and team[v] == 2 and v >= 7 + 4:
                a = 0   # the last enemies fall to the author
            else:
                a = rng.choices(foes, [skill[f] for f in foes])[0]
            shell = 60 + 32 * TANKS[roster[a]["tank_id"]][2]
            hits = max(1, round(part / shell))
            s, t = stats[a], stats[v]
            s["dealt"] += part
            s["hits"] += hits
            s["pens"] += hits
            s["damaged"].add(v)
            t["received"] += part
            t["hits_received"] += hits
            t["pens_received"] += hits
            killed = dead[v] and k == chunks - 1
            if killed:
                s["kills"] += 1
            if a == 0:
                h = author_hits.setdefault(v, [0, 0, 0, 0])
                h[0] += part
                h[1] += hits
                h[2] += hits
                h[3] = h[3] or int(killed)
    for i, s in enumerate(stats):
        # Hits that did not penetrate: on the shooter's count and on some opponent's.
        for _ in range(rng.randrange(0, 4)):
            s["hits"] += 1
            stats[rng.choice([v for v in range(n) if team[v] != team[i]])]["hits_received"] += 1
        s["shots"] = s["hits"] + rng.randrange(0, 6)
        s["hp_left"] = 0 if dead[i] else hp[i] - s["received"]
    return stats, author_hits, winner


def results_battle(rng, b, arena):
    roster, result = b["roster"], b["result"]
    clutch = (result == "victory" and rng.random() < 0.08)
    stats, author_hits, winner = combat(rng, roster, result, clutch)
    b["alone"] = clutch
    players = []
    for i, (p, s) in enumerate(zip(roster, stats)):
        players.append({
            "account_id": p["account_id"], "nickname": p["nickname"],
            "platoon": p["platoon_id"], "team": 1 if i < 7 else 2, "clan_tag": p["clan_tag"],
            "ref": 11 + i,
            "result": {
                "hitpoints_left": s["hp_left"], "shots": s["shots"], "hits_dealt": s["hits"],
                "penetrations_dealt": s["pens"], "damage_dealt": s["dealt"],
                "damage_received": s["received"], "hits_received": s["hits_received"],
                "penetrations_received": s["pens_received"], "enemies_destroyed": s["kills"],
                "enemies_damaged": len(s["damaged"]), "tank_id": p["tank_id"],
                "base_xp": 250 + s["dealt"] // 4 + 120 * s["kills"] + (150 if winner == (1 if i < 7 else 2) else 0),
                "credits_earned": 9000 + s["dealt"] * 9 + 2500 * s["kills"],
            },
        })
    entries = []
    for v, (damage, hits, pens, killed) in author_hits.items():
        modules = [[rng.randint(1, 9), 1]] if rng.random() < 0.5 else []
        entries.append({"ref": 11 + v, "details": [{
            "spotted": int(rng.random() < 0.6), "killed_flag": killed, "penetrations": pens,
            "hits": hits, "crits": len(modules), "damage": damage,
            "assist": rng.randrange(0, 300) if rng.random() < 0.3 else 0,
            "modules_damaged": modules, "modules_destroyed": []}]})
    a = stats[0]
    battle = {
        "arena_id": arena, "map_id": b["map_id"], "mode_flag": b["mode_flag"],
        "timestamp": b["time"], "winner": winner, "room": b["room"],
        "author": {"hitpoints_left": a["hp_left"], "shots": a["shots"], "hits": a["hits"],
                   "splashes": 0, "penetrations": a["pens"], "damage_dealt": a["dealt"],
                   "account_id": roster[0]["account_id"], "team": 1},
        "players": players,
        "targets": [{"entries": entries}],
    }
    decorate(rng, battle, b["room"])
    return battle


# --- what both kinds share: medals, stripes, economy, assistance ----------------

def decorate(rng, battle, room):
    """Figures the combat model leaves out: assistance, spotting, blocked damage,
    rating points, the author's medals, stripes, mastery and economy."""
    players = battle["players"]
    win_team = battle["winner"]
    for p in players:
        r = p["result"]
        kind = TANKS[r["tank_id"]][1]
        r["damage_assisted_1"] = rng.randrange(0, 900) if rng.random() < 0.6 else 0
        r["damage_assisted_2"] = rng.randrange(0, 500) if rng.random() < 0.35 else 0
        r["enemies_spotted"] = rng.choices([0, 1, 2, 3, 4, 5], [30, 30, 18, 12, 6, 4])[0]
        r["damage_blocked"] = (rng.randrange(0, 2600) if kind == "heavyTank"
                               else rng.randrange(0, 900))
        r["non_pen_hits_received"] = r["hits_received"] - r["penetrations_received"]
        r.setdefault("enemies_damaged", max(r["enemies_destroyed"], min(7, -(-r["damage_dealt"] // 700))))
        r["capture_points"] = rng.choice([0, 0, 0, 0, 20, 45, 100]) if p["team"] == win_team else 0
        r["def_points"] = rng.choice([0, 0, 0, 0, 0, 15, 40, 75])
        r["xp_damage"] = r["damage_dealt"] // 5
        r["xp_assist"] = (r["damage_assisted_1"] + r["damage_assisted_2"]) // 8
        r["xp_team"] = 40 if p["team"] == win_team else 0
        if room == 7:
            # Rating battles carry each player's rating and its change.
            r["rating"] = rng.randrange(-40, 1000) / 4.0
            r["rating_delta"] = (rng.randrange(4, 120) if p["team"] == win_team
                                 else -rng.randrange(4, 120)) / 4.0
        if rng.random() < 0.12:
            r["medal_ids"] = [rng.choice([M_WARRIOR, M_SCOUT, M_SUPPORTER, M_MAINGUN])]
    me = players[0]["result"]
    author = battle["author"]
    won = author["team"] == win_team
    top = lambda key: all(me[key] >= p["result"][key] for p in players)  # noqa: E731
    medals = []
    if top("damage_dealt") and me["damage_dealt"] >= 1000:
        medals.append(M_MAINGUN)
    if top("enemies_destroyed") and me["enemies_destroyed"] >= 3:
        medals.append(M_WARRIOR)
    if me["enemies_spotted"] >= 4:
        medals.append(M_SCOUT)
    if me["damage_assisted_1"] + me["damage_assisted_2"] >= 1100:
        medals.append(M_SUPPORTER)
    if me["enemies_destroyed"] >= 5 and won:
        medals.append(M_RADLEY)
    if players[0]["platoon"] and won and rng.random() < 0.3:
        medals.append(M_BROTHERS)
    if won and rng.random() < 0.05:
        medals.append(M_CRUCIAL)
    me["medal_ids"] = medals
    names = []
    if rng.random() < 0.04:
        names.append("avatar_Medal_Kay")
    if me["hits_dealt"] >= 8 and me["shots"] and me["hits_dealt"] / me["shots"] >= 0.85:
        names.append("avatar_sniper")
    battle["medal_names"] = names
    ratio = me["damage_dealt"] / max(1, max_hp(me["tank_id"]))
    mastery = 0
    if won or ratio > 1.2:
        mastery = rng.choices([0, 1, 2, 3, 4], [60, 18, 12, 7, 3 + 10 * (ratio > 2)])[0]
    ribbons = []
    if me["damage_dealt"]:
        ribbons.append({"ribbon": 1, "rarity": min(3, int(ratio)), "count": 1 + me["damage_dealt"] // 1500,
                        "value": me["damage_dealt"]})
    if me["enemies_destroyed"]:
        ribbons.append({"ribbon": 3, "rarity": min(3, me["enemies_destroyed"] - 1),
                        "count": me["enemies_destroyed"], "value": me["enemies_destroyed"]})
    if me["enemies_spotted"] >= 2:
        ribbons.append({"ribbon": 2, "rarity": 0, "count": me["enemies_spotted"],
                        "value": me["enemies_spotted"]})
    if me["damage_blocked"] >= 800:
        ribbons.append({"ribbon": 5, "rarity": 1 if me["damage_blocked"] > 1800 else 0,
                        "count": 1, "value": me["damage_blocked"]})
    if me["damage_assisted_2"] >= 300:
        ribbons.append({"ribbon": 17, "rarity": 0, "count": 1, "value": me["damage_assisted_2"]})
    if rng.random() < 0.2:
        ribbons.append({"ribbon": 8, "rarity": 0, "count": rng.randint(1, 4), "value": 0})
    battle["ribbons"] = ribbons
    xp = me["base_xp"]
    premium = rng.random() < 0.6
    parts = {"damage": me["xp_damage"], "assist": me["xp_assist"], "active": 40,
             "team": me["xp_team"], "free": xp // 20, "combat_total": xp}
    battle["economy"] = {k: [v, int(v * 1.5) if premium else v] for k, v in parts.items()}
    battle["free_xp"] = xp // 20
    battle["credits_base"] = me["credits_earned"]
    battle["extras150"] = {"special_award": 0, "mastery": mastery}
    author["credits_total"] = int(me["credits_earned"] * (1.5 if premium else 1.0)) - rng.randrange(0, 6000)
    author["xp_total"] = int(xp * (1.5 if premium else 1.0))


# --- writing ---------------------------------------------------------------------

def _replay_job(job):
    """Simulates one battle and writes its replay; run in a worker process."""
    path, seed, ending, duration, cast, meta, when = job
    rng = random.Random(seed)
    cast["decorate"] = lambda battle: decorate(rng, battle, cast["room"])
    for attempt in range(8):
        try:
            truth = battle_sim.simulate(path, None, seed + 7919 * attempt, ending, "none",
                                        duration, 20.0, cast=cast, meta=meta)
            break
        except ValueError:
            continue   # a seed the simulator cannot place every death with
    else:
        raise SystemExit("no simulation for " + path)
    os.utime(path, (when, when))
    battle = truth["battle"]
    return {"arena_id": battle["arena_id"], "result_bytes": _results_of(battle),
            "clutch_1vn": truth["expected"]["clutch_1vn"], "winner": battle["winner"],
            "timestamp": battle["timestamp"], "account_id": battle["author"]["account_id"]}


def _results_of(battle):
    return results_stream.stream(battle["arena_id"], battle_message.encode(battle), 2, "bytes", "tuple")


def _slug(name):
    return name.lower().replace(" ", "_").replace("'", "")


def write_demo(out, battles=300, days=28, replays=25, seed=1, end=None, jobs=None):
    """Writes the demo folder and returns one summary per battle, oldest first:
    arena_id, account_id, timestamp, result, has_replay, clutch_1vn (the count the
    replay's stream gives; None without a replay) and alone (a clutch win)."""
    if end is None:
        end = time.time()
    rng = random.Random(seed)
    world = World(rng)
    planned = plan(rng, world, battles, days, end)
    replay_dir = os.path.join(out, "replays")
    os.makedirs(replay_dir, exist_ok=True)
    folders = {}
    for owner in (OWNER, ALT):
        folders[owner["account_id"]] = os.path.join(
            out, "battle_results", f"{owner['account_id']}_{owner['region']}")
    first_replay = len(planned) - min(replays, len(planned))
    summaries, jobs_list = [], []
    for i, b in enumerate(planned):
        arena = 3100000000000000 + b["time"] * 1000 + rng.randrange(1000)
        s = {"arena_id": arena, "account_id": b["owner"]["account_id"], "timestamp": b["time"],
             "result": b["result"], "has_replay": i >= first_replay, "clutch_1vn": None,
             "alone": False}
        summaries.append(s)
        folder = folders[b["owner"]["account_id"]]
        os.makedirs(folder, exist_ok=True)
        if i < first_replay:
            data = _results_of(results_battle(rng, b, arena))
            s["alone"] = b["alone"]
            path = os.path.join(folder, f"{arena}_full.dat")
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, (b["time"], b["time"]))
            continue
        # A replay: the simulator decides the figures; its endings are a defeat,
        # a win or a win alone against the last enemies.
        if b["result"] == "victory":
            ending = "clutch" if rng.random() < 0.4 else "win"
        else:
            ending = "plain"
        s["result"] = "defeat" if ending == "plain" else "victory"
        cast = {"players": b["roster"], "map_id": b["map_id"], "mode_flag": b["mode_flag"],
                "room": b["room"], "arena_id": arena, "timestamp": b["time"]}
        stamp = time.strftime("%Y%m%d_%H%M", time.gmtime(b["time"] - b["duration"]))
        name = f"{stamp}_{_slug(MAPS[b['map_id']])}_{arena}.wotbreplay"
        meta = {"mapName": MAPS[b["map_id"]], "playerVehicleName": TANKS[b["tank"]][0],
                "battleStartTime": str(b["time"] - b["duration"]), "version": "11.6.0.512"}
        jobs_list.append((i, (os.path.join(replay_dir, name), rng.randrange(1, 10**6), ending,
                              float(max(150, b["duration"])), cast, meta, b["time"])))
    for i, done in zip([i for i, _ in jobs_list], _run(_replay_job, [j for _, j in jobs_list], jobs)):
        s = summaries[i]
        s["clutch_1vn"] = done["clutch_1vn"]
        s["alone"] = done["clutch_1vn"] is not None
        # The battle-results file of a replayed battle: the same record, as the
        # client writes both while recording is on.
        folder = folders[s["account_id"]]
        path = os.path.join(folder, f"{s['arena_id']}_full.dat")
        with open(path, "wb") as f:
            f.write(done["result_bytes"])
        os.utime(path, (s["timestamp"], s["timestamp"]))
    return summaries


def _run(fn, items, jobs):
    """fn over items, in order; in worker processes when there are several cores."""
    if jobs is None:
        jobs = min(len(items), os.cpu_count() or 1, 4)
    if jobs <= 1 or len(items) < 2:
        return [fn(item) for item in items]
    import multiprocessing
    with multiprocessing.get_context("fork").Pool(jobs) as pool:
        return pool.map(fn, items, chunksize=1)
