"""A simulated 7-vs-7 battle: packet stream, battle record and ground truth.

The replay decoders are tested against a battle whose every position, shot
and hit is known beforehand.  The battle is simulated first (tanks driving
smooth paths, a kill order fixed by the chosen ending), then written out
twice from the same facts: as the client's packet stream ("data.wotreplay")
and as the battle record (battle_results.dat via battle_message and
results_stream, meta.json via battles.replay_meta).  The truth file lists
what went in, so a test compares a decoder's output with the simulation and
not with another reading of the same bytes.

Packet stream as the client writes it: magic, total size, a header text,
then packets of (u32 size, u32 type, f32 time, payload).  The first packet
(type 0) carries the setup pickle, written by CPython's pickle; its last few
bytes after the STOP opcode are chosen so that a reader that frames the
stream as (word, length, word, payload) from just after the pickle lands 4
bytes before every packet header, which is how the author-track reader
finds its way through the same bytes.

Every time in the stream is a float32; the truth holds the float32 values
exactly as written, so a test can apply sampling rules on the same numbers
the decoder sees.
"""

import math
import pickle
import random
import struct

import battle_message
import battles
import results_stream

MAGIC = 0x12345678
T_SETUP, T_SPAWN, T_TURRET, T_EVENT, T_POS, T_AIM = 0, 5, 7, 8, 10, 39
EVT_DAMAGE, EVT_GUN, EVT_PROJECTILE, EVT_SHOT, EVT_CRIT = 8, 13, 20, 29, 38
POS_SIZE, AIM_SIZE = 49, 28
MODULES = (31, 32, 33, 34, 35, 36)
MAP_ID = 5            # Alpenstadt: in the map table, no calibration row
MODE_FLAG = 1
ARENA_HALF = 380.0    # tanks stay inside +-ARENA_HALF metres
DT = 0.05             # integration step of the motion model
COUNTDOWN = 12.0      # tanks stand at their spawn points until about here

NAMES = [
    # (roster nickname, clan tag, spelling in the stream when it differs)
    ("Korvane_Ace", "KRV", None), ("IronMole_77", "DIG", None), ("Stugmeister", "", None),
    ("Ravenfield", "RVN", None), ("ShellShock_3", "BOOM", "shellshock_3"),
    ("tundra_fox", "ICE", None), ("HullDown42", "HD", None),
    ("Blitzkrieger", "BLZ", None), ("Maus_Pilot", "MAUS", None), ("Sniper_Wolf9", "", None),
    ("Gravedigger", "RIP", None), ("TankDaddy", "TD", None), ("Ferdinand_K", "FK", None),
    ("Zeta_Prime", "ZP", None),
]
AUTHOR = 0            # index of the recording player; team 1 is indices 0-6
TANK_IDS = [3649, 5137, 20241, 54289, 1, 8737, 13825, 51985, 2817, 4385, 6417,
            60737, 12049, 7169]


_F32 = struct.Struct("<f")


def f32(x):
    """The float32 value the stream holds for x, as a Python float."""
    return _F32.unpack(_F32.pack(x))[0]


class ArenaBonus:
    """Stands for the game's own setup classes: pickled as a call of the class
    with one dict, so readers that map every class to a plain map get the dict."""

    def __init__(self, values):
        self.values = values

    def __reduce__(self):
        return (ArenaBonus, (self.values,))


class CamoSlot:
    """A class instance with no state: pickled as NEWOBJ without BUILD."""


# --- motion -------------------------------------------------------------------

class Motion:
    """Hull positions on a DT grid; after death the tank stays where it is."""

    def __init__(self, rng, x, z, yaw, start, stop, end):
        self.xs, self.zs, self.yaws = [], [], []
        heading, speed = yaw, 0.0
        goal = None
        cruise = rng.uniform(6.0, 11.0)
        steps = int(end / DT) + 2
        for k in range(steps):
            t = k * DT
            self.xs.append(x)
            self.zs.append(z)
            self.yaws.append(math.atan2(math.sin(heading), math.cos(heading)))
            if t < start or t >= stop:
                speed = 0.0
                continue
            if goal is None or math.hypot(goal[0] - x, goal[1] - z) < 25.0:
                # The next waypoint lies ahead-ish, so paths bend rather than zigzag.
                for _ in range(20):
                    d = heading + rng.uniform(-1.4, 1.4)
                    r = rng.uniform(60.0, 160.0)
                    g = (x + r * math.sin(d), z + r * math.cos(d))
                    if abs(g[0]) < ARENA_HALF - 40 and abs(g[1]) < ARENA_HALF - 40:
                        break
                else:
                    g = (rng.uniform(-150, 150), rng.uniform(-150, 150))
                goal = g
            want = math.atan2(goal[0] - x, goal[1] - z)
            turn = math.atan2(math.sin(want - heading), math.cos(want - heading))
            heading += max(-0.7 * DT, min(0.7 * DT, turn))
            target_speed = cruise * (0.5 if abs(turn) > 0.8 else 1.0)
            speed += max(-4.0 * DT, min(2.5 * DT, target_speed - speed))
            x += speed * math.sin(heading) * DT
            z += speed * math.cos(heading) * DT
            x = max(-ARENA_HALF, min(ARENA_HALF, x))
            z = max(-ARENA_HALF, min(ARENA_HALF, z))

    def at(self, t):
        """(x, z, yaw) at time t, linear between grid points."""
        i = min(int(t / DT), len(self.xs) - 2)
        a = (t - i * DT) / DT
        x = self.xs[i] + (self.xs[i + 1] - self.xs[i]) * a
        z = self.zs[i] + (self.zs[i + 1] - self.zs[i]) * a
        y0, y1 = self.yaws[i], self.yaws[i + 1]
        dy = math.atan2(math.sin(y1 - y0), math.cos(y1 - y0))
        yaw = y0 + dy * a
        return x, z, math.atan2(math.sin(yaw), math.cos(yaw))


def height(x, z):
    return 20.0 + 6.0 * math.sin(x / 90.0) + 4.0 * math.cos(z / 70.0)


# --- the rules the readers apply, for the expected values in the truth ---------

def timeline_track(samples, step=0.1):
    """Samples kept at the timeline's step, rounded as the timeline rounds them."""
    out, last = [], None
    for t, x, z, yaw in samples:
        if last is not None and (t < last or t - last < step):
            continue
        out.append([round(t, 2), round(x, 1), round(z, 1), round(yaw, 3)])
        last = t
    return out


def death_time(track):
    if not track:
        return None
    if len(track) == 1:
        return track[0][0]
    lx, lz = track[-1][1], track[-1][2]
    start = 1
    for i in range(len(track) - 1, 0, -1):
        if math.hypot(track[i][1] - lx, track[i][2] - lz) > 1.5:
            start = i + 1
            break
    start = min(start, len(track) - 1)
    t0 = track[start][0]
    return t0 if track[-1][0] - t0 > 2.0 else track[-1][0]


def match_start(tracks):
    times = []
    for tr in tracks:
        for p in tr:
            if math.hypot(p[1] - tr[0][1], p[2] - tr[0][2]) > 5.0:
                times.append(p[0])
                break
    times.sort()
    if not times:
        return 0.0
    return round(times[2] if len(times) >= 3 else times[0], 1)


def author_track_points(samples):
    """The author-track filter (0.25 s, 45 m) over the owner's samples, before thinning."""
    pts, last_t, last = [], -9.0, None
    for t, x, z in sorted(samples):
        if t - last_t < 0.25:
            continue
        if last is not None and math.hypot(x - last[0], z - last[1]) > 45.0:
            continue
        pts.append([round(t, 2), round(x, 1), round(z, 1)])
        last_t, last = t, (x, z)
    return pts


def author_track_result(pts, limit=1200):
    """What author_track returns for these points (already filtered and rounded), or None."""
    if len(pts) < 8 or limit <= 0:
        return None
    if len(pts) > limit:
        step = len(pts) / limit
        pts = [pts[int(i * step)] for i in range(limit)]
    xs = [p[1] for p in pts]
    zs = [p[2] for p in pts]
    return {"points": pts, "bounds": [min(xs), min(zs), max(xs), max(zs)],
            "duration": pts[-1][0]}


# --- pickle walk and author-track framing (used to prove the layout holds) ------

def pickle_end(body, start):
    """Offset just after the STOP opcode of the pickle at `start`, or -1."""
    import pickletools
    import io
    try:
        for op, _, pos in pickletools.genops(io.BytesIO(body[start:])):
            if op.name == "STOP":
                return start + pos + 1
    except Exception:  # noqa: BLE001 - any failure means "cannot be walked"
        return -1
    return -1


def author_frames(body, start):
    """(base delta, frames) of the first base offset that frames the body to its end."""
    for delta in (0, 1, 2, -1, 3):
        off, frames = start + delta, []
        while len(body) - off >= 12:
            first, length, _ = struct.unpack_from("<III", body, off)
            if length > 500000 or off + 12 + length > len(body):
                break
            frames.append((first, body[off + 12:off + 12 + length]))
            off += 12 + length
        if off >= len(body) - 16 and len(frames) > 100:
            return delta, frames
    return None, []


def author_samples(frames):
    """Per entity key, the samples the author-track reader keeps, in frame order."""
    per, order = {}, []
    for _, p in frames:
        if len(p) < 28:
            continue
        t, = struct.unpack_from("<f", p, 0)
        key, = struct.unpack_from("<Q", p, 8)
        x, y, z = struct.unpack_from("<fff", p, 16)
        if not (0 <= t < 3600 and -800 < x < 800 and -800 < z < 800 and -60 < y < 320
                and (abs(x) > 1 or abs(z) > 1)):
            continue
        if key not in per:
            per[key] = []
            order.append(key)
        per[key].append((t, x, z))
    return per, order


# --- the battle ----------------------------------------------------------------

ENDINGS = ("clutch", "plain", "win")


class Battle:
    """One simulated battle.

    `cast` (optional) replaces who fought where without touching the
    simulation: "players" (14 objects with "nickname", "clan_tag",
    "account_id", "tank_id", "platoon_id"; index 0 is the author, 0-6 team 1),
    "map_id", "mode_flag", "room", "arena_id", "timestamp", and figures the
    stream does not carry, merged into the record: "record" (top-level battle
    JSON keys such as "economy", "ribbons", "medal_names", "extras150"),
    "author" (author keys) and "results" (one object per player, merged into
    its result); last, "decorate" (a function) may change the battle JSON in
    place.  Nicknames and clan tags must be ASCII, as the stream spells
    them.  The same seed with or without a cast gives the same battle."""

    def __init__(self, seed=1, ending="clutch", duration=240.0, author_rate=20.0, cast=None):
        if ending not in ENDINGS:
            raise ValueError("ending is clutch, plain or win")
        if duration < 90:
            raise ValueError("duration must be at least 90 seconds")
        if not 12.0 <= author_rate <= 60.0:
            # The author-track reader takes the entity with the most samples for
            # the author; the other tanks are sent at about 10 Hz.
            raise ValueError("author rate must be between 12 and 60 Hz")
        self.rng = random.Random(seed * 7919 + ENDINGS.index(ending) + 1)
        self.salt = 0   # varies the bytes after the setup pickle, see simulate()
        self.seed, self.ending, self.duration, self.author_rate = seed, ending, duration, author_rate
        self.cast = cast or {}
        self.map_id = self.cast.get("map_id", MAP_ID)
        self.mode_flag = self.cast.get("mode_flag", MODE_FLAG)
        self._tanks()
        self._plan_deaths()
        self._motion()
        self._combat()
        self._visibility()

    # tanks, hit points, spawn points
    def _tanks(self):
        rng = self.rng
        used = set()
        self.tanks = []
        for i, (nick, clan, spelled) in enumerate(NAMES):
            while True:
                eid = rng.randrange(1_000_000, 40_000_000)
                if eid not in used:
                    used.add(eid)
                    break
            team = 1 if i < 7 else 2
            side = -1.0 if team == 1 else 1.0
            slot = i % 7
            self.tanks.append({
                "i": i, "eid": eid, "account_id": 60000001 + i, "nickname": nick,
                "stream_nickname": spelled or nick, "clan_tag": clan, "team": team,
                "tank_id": TANK_IDS[i], "max_hp": rng.choice((1150, 1350, 1600, 1850, 2100)),
                "platoon_id": [0, 71, 71, 0, 0, 0, 0, 0, 0, 82, 82, 0, 0, 0][i],
                "spawn": ((slot - 3) * 30.0 + rng.uniform(-6, 6),
                          side * (300.0 + rng.uniform(-10, 10))),
                "yaw0": 0.0 if team == 1 else math.pi,
                "go": COUNTDOWN + rng.uniform(0.2, 2.5),
                "death": None, "kind": None, "damage_recorded": True,
                "received": 0, "dealt": 0, "shots": 0, "hits": 0, "pens": 0, "kills": 0,
                "hits_received": 0, "pens_received": 0,
            })
        for t, who in zip(self.tanks, self.cast.get("players") or ()):
            # Identities only: the draws above stay the same with or without a cast.
            t.update(nickname=who["nickname"], stream_nickname=who["nickname"],
                     clan_tag=who.get("clan_tag") or "", account_id=who["account_id"],
                     tank_id=who["tank_id"], platoon_id=who.get("platoon_id") or 0)
        self.author = self.tanks[AUTHOR]

    def _spread(self, n, lo, hi, gap=4.0):
        """n sorted times in [lo, hi] at least `gap` apart."""
        span = (hi - lo) / n
        return [lo + span * k + self.rng.uniform(0.0, max(0.0, span - gap)) for k in range(n)]

    def _plan_deaths(self):
        rng = self.rng
        end = self.duration - 8.0
        t0 = COUNTDOWN + 35.0
        mates = [t for t in self.tanks[:7] if t is not self.author]
        enemies = self.tanks[7:]
        rng.shuffle(mates)
        rng.shuffle(enemies)
        if self.ending == "clutch":
            self.clutch_n = 2 + self.seed % 2
            early_enemies, late_enemies = enemies[:7 - self.clutch_n], enemies[7 - self.clutch_n:]
            t_last = t0 + (end - t0) * 0.6
            early = mates[:-1] + early_enemies
            rng.shuffle(early)
            times = self._spread(len(early), t0, t_last - 6.0)
            for tank, when in zip(early, times):
                tank["death"] = when
            mates[-1]["death"] = t_last
            for tank, when in zip(late_enemies, self._spread(len(late_enemies), t_last + 8.0, end)):
                tank["death"] = when
                tank["killer"] = self.author["i"]
            self.winner = 1
            # Two deaths leave no damage in the stream: a teammate whose wreck
            # stays in view, and an enemy killed out of sight who just stops
            # appearing. Their times come from the tracks alone.
            mates[0]["kind"] = "frozen"
            early_enemies[0]["kind"] = "vanished"
        elif self.ending == "plain":
            self.clutch_n = None
            # The author falls in the middle; three enemies survive.
            order = mates[:3] + enemies[:2] + [mates[3], self.author, enemies[2], mates[4],
                                               enemies[3], mates[5]]
            for tank, when in zip(order, self._spread(len(order), t0, end)):
                tank["death"] = when
            self.winner = 2
            mates[1]["kind"] = "frozen"
            enemies[1]["kind"] = "vanished"
        else:
            self.clutch_n = None
            # Team 1 wins without a clutch: the author falls in the middle and
            # three teammates see the end.
            order = enemies[:3] + mates[:2] + [enemies[3], self.author, enemies[4], mates[2],
                                               enemies[5], enemies[6]]
            for tank, when in zip(order, self._spread(len(order), t0, end)):
                tank["death"] = when
            self.winner = 1
            mates[1]["kind"] = "frozen"
            enemies[1]["kind"] = "vanished"
        for t in self.tanks:
            if t["death"] is not None:
                t["kind"] = t["kind"] or "damage"
                t["damage_recorded"] = t["kind"] == "damage"
                t["death"] = f32(t["death"])

    def _motion(self):
        for t in self.tanks:
            rng = random.Random(self.rng.random())
            stop = t["death"] if t["death"] is not None else self.duration + 1
            t["motion"] = Motion(rng, t["spawn"][0], t["spawn"][1], t["yaw0"], t["go"], stop,
                                 self.duration + 1)

    def alive(self, tank, when):
        return tank["death"] is None or when < tank["death"]

    # shots, hits, damage
    def _combat(self):
        rng = self.rng
        self.shots, self.damage, self.crits, self.gun = [], [], [], []
        self.next_projectile = 0x10000 + rng.randrange(1000)
        reload_time = f32(round(rng.uniform(6.5, 9.5), 2))
        self.reload_time = reload_time
        t0 = COUNTDOWN + 25.0

        author_shots = []

        def busy(shooter, when):
            """The author's gun is still loading (the others are not tracked)."""
            return shooter is self.author and any(abs(when - s) < 3.0 for s in author_shots)

        def pick(pool, when):
            free = [a for a in pool if not busy(a, when)]
            return rng.choice(free or pool)

        def fire(shooter, target, when, points, pen=True):
            self.next_projectile += rng.randrange(1, 9)
            pid = self.next_projectile
            tx, tz, _ = target["motion"].at(when + 0.3) if target else (0.0, 0.0, 0.0)
            hit = target is not None
            if not hit:
                sx, sz, syaw = shooter["motion"].at(when)
                tx = sx + 120 * math.sin(syaw) + rng.uniform(-10, 10)
                tz = sz + 120 * math.cos(syaw) + rng.uniform(-10, 10)
            shot = {"t": f32(when), "shooter": shooter["eid"], "projectile": pid,
                    "target": target["eid"] if hit else None,
                    "impact_t": f32(when + 0.3),
                    "impact": [f32(tx + rng.uniform(-1, 1)), f32(tz + rng.uniform(-1, 1))]}
            self.shots.append(shot)
            shooter["shots"] += 1
            if shooter is self.author:
                author_shots.append(f32(when))
            if not hit:
                return
            shooter["hits"] += 1
            target["hits_received"] += 1
            row = {"t": shot["impact_t"], "attacker": shooter["eid"], "target": target["eid"],
                   "points": points if pen else 0, "recorded": True}
            if pen:
                shooter["pens"] += 1
                target["pens_received"] += 1
                shooter["dealt"] += points
                target["received"] += points
            self.damage.append(row)
            if shooter is self.author and pen and rng.random() < 0.5:
                self.crits.append({"t": row["t"], "target": target["eid"],
                                   "module": rng.choice(MODULES),
                                   "severity": rng.choice((1, 1, 2))})

        def attackers_of(victim, when):
            return [a for a in self.tanks if a["team"] != victim["team"] and self.alive(a, when)
                    and a["go"] < when]

        def moment(victim, lo, hi):
            """A time in [lo, hi] at which someone can shoot at `victim`."""
            for _ in range(50):
                w = rng.uniform(lo, hi)
                if attackers_of(victim, w):
                    return w
            raise ValueError("no attacker alive; try another seed")

        # Lethal damage, spread over the last minute or so of each victim's life.
        for v in sorted(self.tanks, key=lambda t: t["death"] or 1e9):
            if v["death"] is None:
                continue
            n = rng.randrange(2, 6)
            parts = [rng.uniform(0.6, 1.4) for _ in range(n)]
            scale = v["max_hp"] / sum(parts)
            points = [max(1, int(p * scale)) for p in parts]
            points[-1] = v["max_hp"] - sum(points[:-1])
            when = sorted(moment(v, max(t0, v["death"] - 60.0), v["death"] - 2.0)
                          for _ in range(n - 1)) + [v["death"] - 0.3]
            for k, (w, p) in enumerate(zip(when, points)):
                last = k == n - 1
                if last and v.get("killer") is not None:
                    a = self.tanks[v["killer"]]
                else:
                    pool = attackers_of(v, w)
                    a = pick(pool, w)
                if last:
                    a["kills"] += 1
                    v["killer"] = a["i"]
                fire(a, v, w, p)
        # The deaths are the impact times of the killing shots.
        for v in self.tanks:
            if v["death"] is not None:
                v["death"] = [d for d in self.damage if d["target"] == v["eid"]][-1]["t"]
        # Non-lethal hits on the survivors, non-penetrations and misses for everyone.
        for v in self.tanks:
            if v["death"] is None:
                left = v["max_hp"] - rng.randrange(150, v["max_hp"] // 2)
                taken = v["max_hp"] - left
                for p in (taken // 2, taken - taken // 2):
                    w = moment(v, t0, self.duration - 20)
                    fire(pick(attackers_of(v, w), w), v, w, p)
        for a in self.tanks:
            for _ in range(rng.randrange(2, 5) + (6 if a is self.author else 0)):
                w = rng.uniform(t0, (a["death"] or self.duration) - 5)
                if w <= t0 or busy(a, w):
                    continue
                pool = attackers_of(a, w)   # the opponents alive then
                if pool and rng.random() < 0.3:
                    fire(a, rng.choice(pool), w, 0, pen=False)
                else:
                    fire(a, None, w, 0)
        for d in self.damage:
            # Hits on a tank whose end the stream does not show are not in it at
            # all, so that its death comes from the track alone.
            d["recorded"] = next(t for t in self.tanks if t["eid"] == d["target"])["damage_recorded"]
        # One penetrating hit is sent twice, as the client sometimes does.
        pens = [d for d in self.damage if d["recorded"] and d["points"] > 0]
        self.damage.sort(key=lambda d: d["t"])
        self.dup = rng.choice(pens)
        self.shots.sort(key=lambda s: s["t"])
        # Gun states of the author: loading after each shot (state 0, with the
        # reload time), loaded (state 2). The gun is a three-shell autoloader:
        # a short reload inside the clip when the next shot follows soon.
        author_shots.sort()
        for k, s in enumerate(author_shots):
            gap = author_shots[k + 1] - s if k + 1 < len(author_shots) else 1e9
            r = reload_time if gap >= reload_time + 0.2 else f32(round(max(1.5, min(
                reload_time, gap - 0.2)), 2))
            self.gun.append((f32(s + 0.02), 0, r))
            if s + 0.02 + r < self.duration:
                self.gun.append((f32(s + 0.02 + r), 2, 0.0))
        self.gun.sort()

    def _visibility(self):
        """Gaps while enemies are unseen; never around a death or in the countdown."""
        rng = self.rng
        for t in self.tanks:
            t["gaps"] = []
            if t["team"] == self.author["team"]:
                continue
            last = (t["death"] or self.duration) - 15.0
            start = COUNTDOWN + 20.0
            for _ in range(rng.randrange(1, 3)):
                if last - start < 12.0:
                    break
                a = rng.uniform(start, last - 8.0)
                b = min(last, a + rng.uniform(4.0, 20.0))
                t["gaps"].append((f32(a), f32(b)))
                start = b + 5.0

    def visible(self, tank, when):
        if any(a <= when < b for a, b in tank["gaps"]):
            return False
        if tank["kind"] == "vanished" and when > tank["death"]:
            return False
        return True

    # --- the packet stream ------------------------------------------------------

    def _ticks(self, rate, first, rng):
        """Send times at about `rate` Hz; every interval is a little longer than
        1/rate so that float32 rounding never brings two samples closer."""
        out, t, step = [], first, 1.0 / rate
        while t < self.duration:
            out.append(f32(t))
            t += step * rng.uniform(1.004, 1.04)
        return out

    def setup_values(self, rng):
        waits = {}
        for t in self.tanks:
            w = round(rng.uniform(3.0, 95.0), 2)
            key = t["account_id"] if self.ending == "clutch" else str(t["account_id"])
            waits[key] = w
        # A wait that rounds to nothing.
        waits[next(iter(waits))] = 0.04
        return {
            "avgMmr": round(rng.uniform(1200.0, 2400.0), 3),
            "mmType": 3,
            "battleLevel": 8,
            "playerWaitTimes": waits,
            "arenaBonus": ArenaBonus({"kind": 1, "premium": False, "factor": 1.5}),
            "camouflageSlot": CamoSlot(),
            "gameplayId": 1,
            "spawnGroups": [(1, 2), (3, 4)],
            "weather": None,
            "seasonId": 2**40 + 5,
        }

    def packets(self):
        """(time, type, payload) in stream order; made once per battle."""
        if not hasattr(self, "_packets"):
            self._packets = self._make_packets()
        return self._packets

    def _make_packets(self):
        rng = random.Random(self.seed * 31 + 17)
        out = []
        seq = [0]

        def put(t, ptype, payload):
            out.append((f32(t), seq[0], ptype, bytes(payload)))
            seq[0] += 1

        # Setup: a little filler (with a 0x80 that starts no valid pickle), the
        # pickle, then the bytes that put the author-track framing in step.
        self.setup = self.setup_values(rng)
        pick = pickle.dumps(self.setup, protocol=2)
        filler = bytes([0x10, 0x00, 0x80, 0x07]) + bytes(rng.randrange(0x10, 0x70)
                                                           for _ in range(18 + self.seed % 11))
        # The author-track reader tries the offsets just after STOP, +1, +2, -1
        # and +3; `tail` - 4 picks which of them meets the next packet header.
        self.frame_delta = 0 if self.ending == "clutch" else 2
        tail = bytes((rng.randrange(1, 0x70) + 41 * self.salt) % 0x6F + 1
                     for _ in range(4 + self.frame_delta))
        # The author-track reader takes the first 80 02 of the body for the
        # pickle; the packet header and the filler must not hold one.
        while b"\x80\x02" in struct.pack("<IIf", len(filler + pick + tail), 0, 0.0) + filler:
            filler += b"\x11"
        self.setup_payload = filler + pick + tail
        self.pickle_offset = len(filler)
        put(0.0, T_SETUP, self.setup_payload)

        # Creation of destructibles and bases: short type-5 packets.
        for k in range(12):
            p = struct.pack("<IIfff", 900000 + k, 3, rng.uniform(-300, 300), 12.0,
                            rng.uniform(-300, 300)) + bytes(rng.randrange(256) for _ in range(31))
            put(0.0, T_SPAWN, p)
        # Creation of the tanks, in a shuffled order as they enter the arena.
        order = self.tanks[:]
        rng.shuffle(order)
        self.creation_order = [t["eid"] for t in order]
        for k, t in enumerate(order):
            x, z = t["spawn"]
            name = t["stream_nickname"].encode("ascii")
            clan = t["clan_tag"].encode("ascii")
            head = struct.pack("<IIIfffQHBB", t["eid"], 0x0B, 0x77, x, height(x, z), z,
                               t["account_id"], t["tank_id"], t["team"], 0)
            names = bytes([len(name)]) + name + bytes([0, 1]) + bytes([len(clan)]) + clan
            if t["i"] == 12:   # this client version puts the clan tag first
                names = bytes([len(clan)]) + clan + bytes([0, 1]) + bytes([len(name)]) + name
            body = head + bytes([0x20, 0x03]) + names
            pad = bytes(rng.choice((0, 0, 0, 1, 0xFF, 0x3F, 0x80)) for _ in range(
                rng.randrange(max(0, 101 - len(body)), 170 - len(body))))
            put(0.01 * (k + 1), T_SPAWN, body + pad)
        # A second setup packet, which readers ignore.
        put(0.5, T_SETUP, pickle.dumps({}, protocol=2))

        self.samples, self.turret, self.aim, self.author_xyz = {}, {}, [], []
        for t in self.tanks:
            is_author = t is self.author
            rate = self.author_rate if is_author else 10.0
            ticks = self._ticks(rate, 0.2 + rng.uniform(0, 0.09), rng)
            pts = []
            for when in ticks:
                if not self.visible(t, when):
                    continue
                x, z, yaw = t["motion"].at(when)
                y = height(x, z)
                x, y, z, yaw = f32(x), f32(y), f32(z), f32(yaw)
                vx, vz = 0.0, 0.0
                if self.alive(t, when):
                    x2, z2, _ = t["motion"].at(min(when + 0.1, self.duration))
                    vx, vz = (x2 - x) * 10, (z2 - z) * 10
                p = struct.pack("<IIIfffffffffB", t["eid"], t["eid"], 1, x, y, z, vx, 0.0, vz,
                                yaw, 0.01, 0.0, 1 if self.alive(t, when) else 0)
                assert len(p) == POS_SIZE
                put(when, T_POS, p)
                pts.append([when, x, z, yaw])
                if is_author:
                    self.author_xyz.append((when, x, y, z))
            self.samples[t["eid"]] = pts
            # Turret: 2 Hz for others, 10 Hz for the author; sizes 13-15.
            size = 13 + t["i"] % 3
            trate = 10.0 if is_author else 2.0
            tr = []
            for k, when in enumerate(self._ticks(trate, 0.3 + rng.uniform(0, 0.2), rng)):
                if not self.visible(t, when) or not self.alive(t, when):
                    continue
                x, z, yaw = t["motion"].at(when)
                foes = [f["motion"].at(when) for f in self.tanks
                        if f["team"] != t["team"] and self.alive(f, when)]
                if foes:
                    fx, fz, _ = min(foes, key=lambda f: math.hypot(f[0] - x, f[1] - z))
                    gun = math.atan2(fx - x, fz - z)
                else:
                    gun = yaw
                rel = (gun - yaw - math.pi) % (2 * math.pi)
                value = int(round(rel / (2 * math.pi) * 65536)) % 65536
                mid = bytes([1, 0, 0, 0, 0][:size - 10])
                put(when, T_TURRET, struct.pack("<II", t["eid"], 2) + mid + struct.pack("<H", value))
                tr.append([when, value / 65536 * 2 * math.pi])
                if k % 7 == 3:   # another turret message, not the angle one
                    put(when, T_TURRET, struct.pack("<II", t["eid"], 1) + mid + b"\x00\x40")
            self.turret[t["eid"]] = tr
        # The author's aim point: 28 bytes, x at 0 and z at 16.
        for when in self._ticks(10.0, 0.25, rng):
            if not self.alive(self.author, when):
                continue
            x, z, yaw = self.author["motion"].at(when)
            ax, az = f32(x + 150 * math.sin(yaw)), f32(z + 150 * math.cos(yaw))
            put(when, T_AIM, struct.pack("<fffffff", ax, height(ax, az), 0.0, 0.0, az, 0.0, 0.0))
            self.aim.append([when, ax, az])

        def event(when, host, code, body, length=None):
            put(when, T_EVENT, struct.pack("<III", host, code, len(body) if length is None
                                           else length) + body)

        for s in self.shots:
            event(s["t"], s["shooter"], EVT_SHOT,
                  struct.pack("<IIHH", s["shooter"], s["projectile"], 3, 0))
            ix, iz = s["impact"]
            event(s["impact_t"], s["shooter"], EVT_PROJECTILE,
                  struct.pack("<Ifffi", s["projectile"], ix, 6.0, iz, 0))
        crit_at = {(c["t"], c["target"]): c for c in self.crits}
        usable = [d for d in self.damage if d["recorded"] and d["points"] and d is not self.dup]
        overlong = next((d for d in usable if d["attacker"] == self.author["eid"]), usable[0])
        self.overlong = overlong
        for d in self.damage:
            if not d["recorded"]:
                continue
            body = struct.pack("<IIIIHHI", d["attacker"], d["target"], 1, 0, 7, d["points"], 0)
            times = 2 if d is self.dup else 1
            for _ in range(times):
                # One event announces a longer body than it carries; the body is
                # then what is left of the payload.
                event(d["t"], d["target"], EVT_DAMAGE, body,
                      len(body) + 16 if d is overlong else None)
            c = crit_at.get((d["t"], d["target"]))
            if c:
                event(d["t"], d["target"], EVT_CRIT,
                      struct.pack("<IIBBBB", d["target"], d["attacker"], 1, c["module"],
                                  c["severity"], 0))
        # A crit message whose flag byte says it is not a module hit.
        event(self.duration / 2, self.author["eid"], EVT_CRIT,
              struct.pack("<IIBBBB", self.author["eid"], 0, 0, 34, 1, 0))
        for when, state, reload_time in self.gun:
            body = struct.pack("<IBf", self.author["eid"], state, reload_time) + b"\x00\x00\x00\x00"
            event(when, self.author["eid"], EVT_GUN, body)
        # Unknown packet types that readers skip.
        for k in range(int(self.duration // 10)):
            put(k * 10.0 + 0.05, 22, struct.pack("<IH", k, 0))
        out.sort(key=lambda p: (p[0], p[1]))
        return [(t, ptype, payload) for t, _, ptype, payload in out]

    def data_member(self, broken="none"):
        header = (f"arena {self.seed} map {self.map_id} mode {self.mode_flag} "
                  f"client 10.8.0.472 blitz").encode("ascii")
        body = bytearray()
        for t, ptype, payload in self.packets():
            body += struct.pack("<IIf", len(payload), ptype, t) + payload
        if broken == "truncated":
            del body[-1:]   # the last packet now announces one byte more than is left
        data = struct.pack("<III", MAGIC, 12 + len(header) + len(body), len(header)) + header + body
        if broken == "bad-magic":
            data = struct.pack(">I", MAGIC) + data[4:]
        self.header_len = len(header)
        return bytes(data)

    # --- the battle record --------------------------------------------------------

    def battle_json(self):
        players = []
        for t in self.tanks:
            dead = t["death"] is not None
            players.append({
                "account_id": t["account_id"], "nickname": t["nickname"],
                "platoon": t["platoon_id"], "team": t["team"], "clan_tag": t["clan_tag"],
                "rank": t["i"] % 5, "ref": 101 + t["i"],
                "result": {
                    "hitpoints_left": 0 if dead else t["max_hp"] - t["received"],
                    "credits_earned": 8000 + 97 * t["dealt"] // 100,
                    "base_xp": 300 + t["dealt"] // 4 + 150 * t["kills"],
                    "shots": t["shots"], "hits_dealt": t["hits"],
                    "penetrations_dealt": t["pens"], "damage_dealt": t["dealt"],
                    "damage_received": t["received"], "hits_received": t["hits_received"],
                    "penetrations_received": t["pens_received"],
                    "enemies_destroyed": t["kills"], "tank_id": t["tank_id"],
                    "damage_assisted_1": 40 * t["i"], "damage_assisted_2": 0,
                },
            })
        a = self.author
        battle = {
            "arena_id": 7000000000000000 + self.seed,
            "map_id": MAP_ID, "mode_flag": MODE_FLAG,
            "timestamp": 1714567890 + 1000 * self.seed,
            "winner": self.winner, "room": 1,
            "author": {
                "hitpoints_left": 0 if a["death"] is not None else a["max_hp"] - a["received"],
                "credits_total": 15000, "xp_total": 900, "shots": a["shots"],
                "hits": a["hits"], "penetrations": a["pens"], "damage_dealt": a["dealt"],
                "account_id": a["account_id"], "team": a["team"],
            },
            "players": players,
        }
        if not self.cast:
            return battle
        cast = self.cast
        for key in ("arena_id", "map_id", "mode_flag", "timestamp", "room"):
            if key in cast:
                battle[key] = cast[key]
        battle["author"].update(cast.get("author") or {})
        for player, extra in zip(players, cast.get("results") or ()):
            player["result"].update(extra or {})
        battle["targets"] = [{"entries": self.author_targets()}]
        battle.update(cast.get("record") or {})
        if cast.get("decorate"):
            cast["decorate"](battle)
        return battle

    def author_targets(self):
        """The author's target entries as the record states them: every enemy
        the author hit, with the hits, penetrations, damage and module crits."""
        by_eid = {t["eid"]: t for t in self.tanks}
        out = {}
        for d in self.damage:
            if d["attacker"] != self.author["eid"]:
                continue
            e = out.setdefault(d["target"], {"spotted": 1, "killed_flag": 0, "penetrations": 0,
                                             "hits": 0, "crits": 0, "damage": 0, "assist": 0,
                                             "modules_damaged": {}, "modules_destroyed": []})
            e["hits"] += 1
            if d["points"]:
                e["penetrations"] += 1
                e["damage"] += d["points"]
        for c in self.crits:
            e = out.get(c["target"])
            if e is not None:
                e["crits"] += 1
                e["modules_damaged"][c["module"]] = e["modules_damaged"].get(c["module"], 0) + 1
        entries = []
        for eid, e in out.items():
            target = by_eid[eid]
            e["killed_flag"] = 1 if target.get("killer") == self.author["i"] else 0
            e["modules_damaged"] = sorted(e["modules_damaged"].items())
            entries.append({"ref": 101 + target["i"], "details": [e]})
        return entries

    # --- what the readers must find -------------------------------------------------

    def truth(self, broken, packets, data, track_ok):
        samples = dict(self.samples)
        if broken == "truncated" and packets[-1][1] == T_POS:
            # The cut packet is not read; neither is its sample.
            eid = struct.unpack_from("<I", packets[-1][2])[0]
            samples[eid] = samples[eid][:-1]
        turret, aim = dict(self.turret), self.aim
        if broken == "truncated" and packets[-1][1] == T_AIM:
            aim = aim[:-1]
        if broken == "truncated" and packets[-1][1] == T_TURRET:
            eid, kind = struct.unpack_from("<II", packets[-1][2])
            if kind == 2:
                turret[eid] = turret[eid][:-1]
        tracks = {eid: timeline_track(s) for eid, s in samples.items()}
        # Rows as the timeline keeps them: recorded, non-zero, deduplicated on the
        # rounded time.
        rows, seen = [], set()
        for d in self.damage:
            if not d["recorded"] or d["points"] == 0:
                continue
            key = (round(d["t"], 2), d["attacker"], d["target"], d["points"])
            if key not in seen:
                seen.add(key)
                rows.append(key)
        last_hit = {}
        for t2, _, target, _ in rows:
            last_hit[target] = t2
        death_t = {}
        for t in self.tanks:
            if t["death"] is None:
                death_t[t["eid"]] = None
            elif last_hit.get(t["eid"]):
                death_t[t["eid"]] = last_hit[t["eid"]]
            else:
                death_t[t["eid"]] = death_time(tracks[t["eid"]])
        clutch = None
        a = self.author
        mates = [t for t in self.tanks if t["team"] == a["team"] and t is not a]
        if a["death"] is None and self.winner == a["team"] and all(m["death"] for m in mates):
            alone = max(death_t[m["eid"]] for m in mates)
            clutch = sum(1 for t in self.tanks if t["team"] != a["team"]
                         and (death_t[t["eid"]] is None or death_t[t["eid"]] > alone))
        times = [t for t, _, _ in packets if t < 100000]
        owner_pts = author_track_points(
            [(t, x, z) for t, x, y, z in self.author_xyz
             if -60 < y < 320 and (abs(x) > 1 or abs(z) > 1)])
        xs = [p[1] for p in owner_pts]
        zs = [p[2] for p in owner_pts]
        waits = self.setup["playerWaitTimes"]
        readable = broken in ("none", "truncated")
        return {
            "seed": self.seed, "ending": self.ending, "broken": broken,
            "duration_simulated": self.duration, "author_rate": self.author_rate,
            "map_id": self.map_id, "winner_team": self.winner,
            "author": {"eid": a["eid"], "account_id": a["account_id"],
                       "nickname": a["nickname"], "team": a["team"]},
            "entities": [{
                "eid": t["eid"], "account_id": t["account_id"], "nickname": t["nickname"],
                "stream_nickname": t["stream_nickname"], "clan_tag": t["clan_tag"],
                "team": t["team"], "tank_id": t["tank_id"], "platoon_id": t["platoon_id"],
                "is_author": t is a, "max_hp": t["max_hp"], "damage_received": t["received"],
                "damage_dealt": t["dealt"], "hitpoints_left": 0 if t["death"] is not None
                else t["max_hp"] - t["received"], "survived": t["death"] is None,
                "kills": t["kills"], "shots": t["shots"],
                "wait": waits.get(t["account_id"], waits.get(str(t["account_id"]))),
                "death": None if t["death"] is None else {
                    "t": t["death"], "kind": t["kind"],
                    "killer_eid": self.tanks[t["killer"]]["eid"]},
                "gaps": [list(g) for g in t["gaps"]],
            } for t in self.tanks],
            "creation_order": self.creation_order,
            "samples": {str(eid): s for eid, s in samples.items()},
            "turret": {str(eid): s for eid, s in turret.items()},
            "aim": aim,
            "shots": self.shots,
            "damage": [dict(d, duplicate=d is self.dup, overlong=d is self.overlong)
                       for d in self.damage],
            "crits": self.crits,
            "gun_states": [[t, s, r] for t, s, r in self.gun],
            "setup": {"avgMmr": self.setup["avgMmr"], "mmType": self.setup["mmType"],
                      "battleLevel": self.setup["battleLevel"],
                      "playerWaitTimes": {str(k): v for k, v in waits.items()},
                      "wait_keys": "int" if self.ending == "clutch" else "text"},
            "stream": {
                "member_size": len(data) if broken != "no-member" else None,
                "header_len": self.header_len, "packets": len(packets),
                "setup_pickle_offset": self.pickle_offset,
                "author_frame_delta": self.frame_delta,
                "last_packet_truncated": broken == "truncated"},
            "expected": {
                "readable": readable,
                "packets_yielded": (len(packets) - (1 if broken == "truncated" else 0))
                if readable else 0,
                "duration": round(max(times[:-1] if broken == "truncated" else times), 1)
                if readable else None,
                "match_start": round(match_start([tracks[t["eid"]] for t in self.tanks]), 1)
                if readable else None,
                "death_t": {str(k): v for k, v in death_t.items()},
                "damage_rows": [list(r) for r in rows],
                "clutch_1vn": clutch if readable else None,
                "author_track": {
                    "available": track_ok and len(owner_pts) >= 8,
                    "owner_key": a["eid"] | 1 << 32,
                    "points": owner_pts,
                    "bounds": [min(xs), min(zs), max(xs), max(zs)] if xs else [],
                    "duration": owner_pts[-1][0] if owner_pts else None,
                    # The whole answer at the default limit of 1200 points: thinned when
                    # longer, with bounds and duration of what is left.
                    "result": author_track_result(owner_pts)
                    if track_ok and len(owner_pts) >= 8 else None,
                },
            },
        }


ZIP_TIME = (2024, 5, 1, 12, 51, 30)
_battles = {}


def simulate(out, truth_path=None, seed=1, ending="clutch", broken="none",
             duration=240.0, author_rate=20.0, cast=None, meta=None):
    """Write the replay container (and the truth JSON); returns the truth object.
    `cast` is the Battle's; `meta` holds meta.json keys that replace the made ones."""
    import json
    import zipfile
    if broken not in ("none", "no-member", "bad-magic", "truncated"):
        raise ValueError("broken is none, no-member, bad-magic or truncated")
    key = (seed, ending, duration, author_rate)
    if cast is not None:
        _battles.clear()
        b = Battle(seed, ending, duration, author_rate, cast)
    else:
        if key not in _battles:
            # The broken variants of one battle share its simulation.
            _battles.clear()
            _battles[key] = Battle(seed, ending, duration, author_rate)
        b = _battles[key]
    for salt in range(b.salt, 32):
        # The two framings must both hold on what was written. An offset tried
        # before the meant one can, by chance, fall back into step with the
        # packets further on and frame to the end too; other bytes after the
        # pickle move where it lands.
        if salt != b.salt:
            b.salt = salt
            del b._packets
        data = b.data_member("none")
        packets = b.packets()
        body = data[12 + b.header_len:]
        start = pickle_end(body, body.find(b"\x80\x02"))
        delta, frames = author_frames(body, start)
        if delta == b.frame_delta:
            break
    else:
        raise ValueError(f"author framing found at {delta}, meant {b.frame_delta}")
    per, _ = author_samples(frames)
    owner = max(per, key=lambda k: len(per[k]))
    if owner != b.author["eid"] | 1 << 32:
        raise ValueError("the author's tank is not the one with the most samples")
    if broken != "none":
        data = b.data_member(broken)
    track_ok = broken == "none"
    if broken == "truncated":
        body = data[12 + b.header_len:]
        delta, frames = author_frames(body, pickle_end(body, body.find(b"\x80\x02")))
        track_ok = delta is not None
    truth = b.truth(broken, packets, data, track_ok)
    # Unbroken, the frames are the ones read above; the truncated stream is framed anew.
    owner_samples = per[owner] if broken == "none" else author_samples(frames)[0].get(owner)
    if track_ok and author_track_points(owner_samples) \
            != truth["expected"]["author_track"]["points"]:
        raise ValueError("author track read back differs from the simulated one")
    battle = b.battle_json()
    results = results_stream.stream(battle["arena_id"], battle_message.encode(battle),
                                     2, "bytes", "tuple")
    made = battles.replay_meta(battle)
    made.update(battleDuration=round(max(p[0] for p in packets), 1), mapName="Alpenstadt",
                playerVehicleName="T-44")
    made.update(meta or {})
    members = [("meta.json", json.dumps(made, indent=1, ensure_ascii=False).encode()),
               ("battle_results.dat", results),
               ("data.wotreplay", None if broken == "no-member" else data)]
    with zipfile.ZipFile(out, "w") as z:
        for name, content in members:
            if content is None:
                continue
            info = zipfile.ZipInfo(name, date_time=ZIP_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, content)
    truth["battle"] = battle
    if truth_path:
        with open(truth_path, "w", encoding="utf-8") as f:
            f.write(json.dumps(truth, separators=(",", ":")))
    return truth
