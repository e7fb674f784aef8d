// Everything the replay page computes from the embedded battle, with no access to the page: the
// projection onto the map, where a tank is at a time, hit points, kills, guns and reloads, the
// Supremacy capture simulation and points, speeds and the texts built from them. The page draws
// what these functions answer; the tests call them directly with small battles.

export const CANVAS = 720;
export const INSET = 8;
export const AREA = CANVAS - 2 * INSET;

// A track is only drawn where it has data: a longer silence means the tank was not spotted.
export const GAP_S = 4;
export const LINGER_S = 4;
export const KILL_SLACK_S = 0.4;
export const MODULE_BADGE_S = 4.0;
export const FIRE_S = 6.0;
export const POPUP_S = 1.3;
export const SPOT_FLASH_S = 0.7;
export const EXPLOSION_S = 0.9;
export const TRACER_S = 0.6;
export const TRAIL_S = 6;
export const KILL_FEED_S = 5;
export const CAPTURE_RADIUS_M = 30;
export const CAPTURE_STEPS = 15;

export const COLORS = {
  author: '#ffd54f',
  platoon: '#ff9800',
  ally: '#4caf50',
  enemy: '#e05353',
  dead: '#5b6270',
};

export const MODULE_NAMES = {
  31: 'двигатель',
  32: 'боеукладка',
  33: 'топл.бак',
  34: 'гусеницы',
  35: 'орудие',
  36: 'башня',
};
export const MODULE_LETTERS = { 31: 'Д', 32: 'Б', 33: 'Т', 34: 'Г', 35: 'О', 36: 'Ш' };
export const FUEL_TANK = 33;

export const BUILTIN_POINTS = {
  normandy: [['A', -184, 10], ['B', 3, 12], ['C', 144, -50], ['D', 148, 70]],
  winter_malinovka: [['A', -122, -141], ['B', 98, 84], ['C', 226, 226]],
  black_goldville: [['A', -84, 78], ['B', 87, -76], ['C', 211, -225]],
  canal: [['A', -183, -3], ['B', 1, 8], ['C', 189, 12]],
  desert_sands: [['A', -99, -15], ['B', 129, -15], ['C', 218, -15]],
};

// Times in the battle carry two decimals; comparing sums of them needs a little room.
const EPS = 1e-6;

export function moduleName(code) {
  return MODULE_NAMES[code] || 'модуль ' + code;
}

export function moduleLetter(code) {
  return MODULE_LETTERS[code] || '⚙';
}

// m:ss, whole seconds cut off.
export function fmtClock(seconds) {
  const s = Math.max(0, Math.floor(seconds + EPS));
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

export function fmtHp(value) {
  return value >= 1000 ? (value / 1000).toFixed(1) + 'k' : String(value);
}

// Nearest integer, exact halves to the even one.
export function roundEven(v) {
  const f = Math.floor(v);
  const d = v - f;
  if (Math.abs(d - 0.5) < 1e-9) return f % 2 === 0 ? f : f + 1;
  return Math.round(v);
}

// --- projection -----------------------------------------------------------------------------

// The farthest position of the battle, a little enlarged, lands on the edge of the calibrated
// frame; world z grows upwards on the screen.
export function makeProjection(bounds, calib) {
  const b = bounds || {};
  const c = calib || { cx: 0.5, cy: 0.5, hx: 0.44, hy: 0.44 };
  const reach = Math.max(Math.abs(b.x_min || 0), Math.abs(b.x_max || 0), Math.abs(b.z_min || 0), Math.abs(b.z_max || 0));
  const H = reach > 0 ? reach * 1.04 : 1;
  return {
    H,
    calib: c,
    toPx(x, z) {
      return [INSET + (c.cx + (x / H) * c.hx) * AREA, INSET + (c.cy - (z / H) * c.hy) * AREA];
    },
    toWorld(px, py) {
      return [(((px - INSET) / AREA - c.cx) * H) / c.hx, ((c.cy - (py - INSET) / AREA) * H) / c.hy];
    },
    // Pixels per metre along each axis.
    scale: [(c.hx * AREA) / H, (c.hy * AREA) / H],
  };
}

// A direction θ points along (sin θ, cos θ) in the world, so (sin θ, −cos θ) on the screen.
export function screenDir(theta) {
  return [Math.sin(theta), -Math.cos(theta)];
}

// --- tracks ---------------------------------------------------------------------------------

// Index of the last row whose time (first element) is at most t, or −1.
export function lastAtOrBefore(rows, t) {
  let lo = 0;
  let hi = rows.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (rows[mid][0] <= t + EPS) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

// Index of the last number at most t in an ascending array, or −1.
export function lastNumberAtOrBefore(values, t) {
  let lo = 0;
  let hi = values.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (values[mid] <= t + EPS) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

// Where a track's tank is at t, or null when it is not shown then: before its first point, inside
// a silence of more than 4 s, or 4 s after its last point. Positions are interpolated, the hull
// yaw is the nearest sample's.
export function positionAt(track, t) {
  if (!track || track.length === 0) return null;
  const i = lastAtOrBefore(track, t);
  if (i < 0) return null;
  const a = track[i];
  if (i === track.length - 1) {
    if (t - a[0] >= LINGER_S - EPS) return null;
    return { x: a[1], z: a[2], yaw: a[3] };
  }
  const b = track[i + 1];
  const gap = b[0] - a[0];
  if (t - a[0] < EPS) return { x: a[1], z: a[2], yaw: a[3] };
  if (gap > GAP_S + EPS) return null;
  const f = gap > 0 ? (t - a[0]) / gap : 0;
  return {
    x: a[1] + (b[1] - a[1]) * f,
    z: a[2] + (b[2] - a[2]) * f,
    yaw: t - a[0] <= b[0] - t ? a[3] : b[3],
  };
}

// The sample nearest in time (the earlier of two equally near), or null for no samples.
export function nearestSample(rows, t) {
  if (!rows || rows.length === 0) return null;
  const i = lastAtOrBefore(rows, t);
  if (i < 0) return rows[0];
  if (i === rows.length - 1) return rows[i];
  return t - rows[i][0] <= rows[i + 1][0] - t ? rows[i] : rows[i + 1];
}

// The moments an enemy came into sight: its first point and every point after a long silence.
export function spottingMoments(track) {
  const out = [];
  if (!track || track.length === 0) return out;
  out.push(track[0][0]);
  for (let i = 1; i < track.length; i++) {
    if (track[i][0] - track[i - 1][0] > GAP_S + EPS) out.push(track[i][0]);
  }
  return out;
}

// Seconds since the latest spotting moment when that is less than the flash lasts, else null.
export function spotFlashAge(moments, t) {
  let age = null;
  for (const m of moments) {
    if (m <= t + EPS && t - m < SPOT_FLASH_S) age = Math.max(0, t - m);
  }
  return age;
}

// Speed in km/h from the point at or before t and the latest one at least 0.4 s before it.
export function speedAt(track, t) {
  if (!track || track.length < 2) return 0;
  const i = lastAtOrBefore(track, t);
  if (i < 0) return 0;
  const before = track[i][0] - 0.4;
  let j = lastAtOrBefore(track, before);
  if (j < 0) j = 0;
  const dt = track[i][0] - track[j][0];
  if (dt <= 0) return 0;
  const d = Math.hypot(track[i][1] - track[j][1], track[i][2] - track[j][2]);
  return Math.round((d / dt) * 3.6);
}

// --- players --------------------------------------------------------------------------------

export function isDead(player, t) {
  return player.survived === false && player.death_t != null && t >= player.death_t - EPS;
}

export function findAuthor(players, authorNick) {
  return players.find((p) => p.is_author) || players.find((p) => authorNick && p.nickname === authorNick) || null;
}

// 'author', 'platoon', 'ally' or 'enemy'; unknown teams count as enemies.
export function roleOf(player, author, ally) {
  if (author && player.eid === author.eid) return 'author';
  if (author && author.platoon_id != null && player.platoon_id === author.platoon_id) return 'platoon';
  if (player.team === ally) return 'ally';
  return 'enemy';
}

export function colorOf(player, author, ally) {
  return COLORS[roleOf(player, author, ally)];
}

// --- damage, hit points, kills --------------------------------------------------------------

// Per entity the damage rows it received and dealt, each in time order, with running sums.
export function indexDamage(rows) {
  const byTarget = new Map();
  const byAttacker = new Map();
  const add = (map, key, row) => {
    if (!map.has(key)) map.set(key, []);
    map.get(key).push(row);
  };
  rows.forEach((row, order) => {
    const r = { t: row[0], attacker: row[1], target: row[2], points: row[3], module: row.length > 4 ? row[4] : null, severity: row.length > 5 ? row[5] : null, order };
    add(byTarget, String(row[2]), r);
    add(byAttacker, String(row[1]), r);
  });
  const finish = (map) => {
    for (const [key, list] of map) {
      list.sort((a, b) => a.t - b.t || a.order - b.order);
      const times = [];
      const sums = [];
      let s = 0;
      for (const r of list) {
        s += r.points;
        times.push([r.t]);
        sums.push(s);
      }
      map.set(key, { rows: list, times, sums, total: s });
    }
  };
  finish(byTarget);
  finish(byAttacker);
  return { byTarget, byAttacker };
}

// The sum of an indexed list's points up to t.
export function sumUpTo(entry, t) {
  if (!entry) return 0;
  const i = lastAtOrBefore(entry.times, t);
  return i < 0 ? 0 : entry.sums[i];
}

// Hit points at t, or null without known hit points. When the recorded damage is more than the
// tank had (overkill), the bar falls in proportion, so it reaches 0 exactly at the last hit.
export function hpAt(maxHp, received, t) {
  if (!(maxHp > 0)) return null;
  const S = sumUpTo(received, t);
  const R = received ? received.total : 0;
  if (R <= maxHp) return Math.max(0, maxHp - S);
  return Math.max(0, roundEven(maxHp * (1 - S / R)));
}

// The killer of every dead player: the attacker of the latest damage row on it no later than its
// death plus 0.4 s, the later row of equal times; null when no row qualifies. Sorted by death time.
export function attributeKills(players, rows) {
  const kills = [];
  for (const p of players) {
    if (p.survived !== false || p.death_t == null) continue;
    const limit = p.death_t + KILL_SLACK_S + EPS;
    let best = null;
    for (const row of rows) {
      if (String(row[2]) !== String(p.eid) || row[0] > limit) continue;
      if (!best || row[0] >= best[0]) best = row;
    }
    kills.push({ t: p.death_t, victim: String(p.eid), killer: best ? String(best[1]) : null });
  }
  kills.sort((a, b) => a.t - b.t);
  return kills;
}

// The battle log at t, newest first: damage rows and deaths up to t.
export function logEntries(rows, kills, t) {
  const out = [];
  rows.forEach((row, order) => {
    if (row[0] <= t + EPS) {
      out.push({ kind: 'damage', t: row[0], order, attacker: String(row[1]), target: String(row[2]), points: row[3], module: row.length > 4 ? row[4] : null, severity: row.length > 5 ? row[5] : null });
    }
  });
  kills.forEach((k, i) => {
    if (k.t <= t + EPS) out.push({ kind: 'death', t: k.t, order: rows.length + i, killer: k.killer, victim: k.victim });
  });
  // Chronological with deaths after the hits of the same moment, then newest first.
  out.sort((a, b) => a.t - b.t || a.order - b.order);
  return out.reverse();
}

// The kill feed: the last three kills of the last 5 s, oldest first, with their opacity.
export function killFeed(kills, t) {
  const shown = kills.filter((k) => k.t <= t + EPS && t - k.t < KILL_FEED_S);
  return shown.slice(-3).map((k) => {
    const left = KILL_FEED_S - (t - k.t);
    return { ...k, alpha: Math.max(0, Math.min(1, left / 1.5)) };
  });
}

// Module badges of a target at t: per module the highest severity of its hits of the last 4 s, a
// fire sign for 6 s after the fuel tank was destroyed. Sorted by module code.
export function moduleBadges(received, t) {
  const per = new Map();
  if (!received) return [];
  for (const r of received.rows) {
    if (r.module == null) continue;
    const age = t - r.t;
    if (age < -EPS) break;
    if (r.module === FUEL_TANK && r.severity === 2 && age < FIRE_S) {
      per.set(r.module, { module: r.module, severity: 2, fire: true });
      continue;
    }
    if (age < MODULE_BADGE_S) {
      const had = per.get(r.module);
      if (had && had.fire) continue;
      if (!had || (r.severity || 0) > had.severity) per.set(r.module, { module: r.module, severity: r.severity || 0, fire: false });
    }
  }
  return [...per.values()]
    .sort((a, b) => a.module - b.module)
    .map((b) => ({ ...b, letter: b.fire ? '🔥' : moduleLetter(b.module) }));
}

// Damage received within the last 1.3 s, with its age.
export function damagePopups(received, t) {
  if (!received) return [];
  const out = [];
  for (const r of received.rows) {
    const age = t - r.t;
    if (age >= -EPS && age < POPUP_S) out.push({ points: r.points, age: Math.max(0, age) });
  }
  return out;
}

// --- guns and reloads -----------------------------------------------------------------------

function median(sorted) {
  const n = sorted.length;
  return n % 2 ? sorted[(n - 1) / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

function intervalsOf(shots) {
  const out = [];
  for (let i = 1; i < shots.length; i++) out.push(Math.round((shots[i] - shots[i - 1]) * 100) / 100);
  return out;
}

// What kind of gun a shooter has, from the intervals between its shots: a magazine gun shows a
// cluster of short intervals (inside the clip) and one of long ones (the full reload).
export function gunModel(shots) {
  const all = intervalsOf(shots || []);
  const valid = all.filter((d) => d >= 0.3 && d <= 45);
  if (valid.length < 2) return { kind: 'single', reload: valid.length ? valid[0] : 8 };
  const sorted = [...valid].sort((a, b) => a - b);
  let cut = -1;
  let widest = 0;
  for (let i = 0; i + 1 < sorted.length; i++) {
    const gap = sorted[i + 1] - sorted[i];
    if (gap > widest + EPS) {
      widest = gap;
      cut = i;
    }
  }
  // All intervals equal: one cluster, a single-shot gun with that interval.
  if (cut < 0) return { kind: 'single', reload: sorted[0] };
  const short = sorted.slice(0, cut + 1);
  const long = sorted.slice(cut + 1);
  const shortMed = median(short);
  const longMed = median(long);
  if (short.length >= 2 && longMed > 2.2 * shortMed && shortMed < 4) {
    const limit = (shortMed + longMed) / 2;
    const runs = [];
    let run = 1;
    for (const d of all) {
      if (d <= limit) {
        run += 1;
      } else {
        runs.push(run);
        run = 1;
      }
    }
    runs.push(run);
    const counts = new Map();
    let clip = runs[0];
    let best = 0;
    for (const r of runs) {
      const c = (counts.get(r) || 0) + 1;
      counts.set(r, c);
      if (c > best) {
        best = c;
        clip = r;
      }
    }
    return { kind: 'magazine', intra: shortMed, full: longMed, clip, limit };
  }
  return { kind: 'single', reload: shortMed };
}

// The reload time the game recorded for the author: the last entry at most t + 0.1, when above 0.
export function authorReloadAt(entries, t) {
  if (!entries || entries.length === 0) return null;
  const i = lastAtOrBefore(entries, t + 0.1);
  if (i < 0) return null;
  return entries[i][1] > 0 ? entries[i][1] : null;
}

// The state of a gun at t. `exactReload` is the author's recorded reload time (or null).
export function reloadState(model, shots, t, exactReload = null) {
  const magazine = model.kind === 'magazine';
  const base = { ready: true, progress: 1, remaining: 0, magazine, pos: null, clip: magazine ? model.clip : null, full: false, exact: false };
  const i = lastNumberAtOrBefore(shots || [], t);
  if (i < 0) return base;
  const since = t - shots[i];
  if (!magazine) {
    const exact = exactReload != null;
    const r = exact ? exactReload : model.reload;
    const progress = r > 0 ? Math.min(1, since / r) : 1;
    return { ...base, ready: progress >= 1, progress, remaining: Math.max(0, r - since), exact };
  }
  let pos = 1;
  for (let j = i; j > 0; j--) {
    if (Math.round((shots[j] - shots[j - 1]) * 100) / 100 <= model.limit) pos += 1;
    else break;
  }
  const full = pos >= model.clip;
  const wait = full ? model.full : model.intra;
  const progress = wait > 0 ? Math.min(1, since / wait) : 1;
  return { ...base, ready: progress >= 1, progress, remaining: Math.max(0, wait - since), pos, full };
}

// The gun line of the hover card.
export function gunText(state) {
  if (state.magazine) {
    let head;
    if (state.ready) head = 'орудие: готово';
    else head = (state.full ? 'перезарядка барабана: ' : 'дозарядка: ') + state.remaining.toFixed(1) + 's';
    return head + ' [барабан ' + (state.pos == null ? '?' : state.pos) + '/' + state.clip + ']';
  }
  const head = state.ready ? 'орудие: готово' : 'перезарядка: ' + state.remaining.toFixed(1) + 's';
  return head + (state.exact ? ' (точно)' : '');
}

// --- Supremacy ------------------------------------------------------------------------------

export function enemySide(ally) {
  return ally === 1 ? 2 : 1;
}

export function builtinPoints(mapkey) {
  return (BUILTIN_POINTS[mapkey] || []).map(([id, x, z]) => ({ id, x, z }));
}

// Points as stored by hand: a JSON array of {id, x, z}; anything else is not a list of points.
export function parseStoredPoints(text) {
  if (!text) return null;
  try {
    const v = JSON.parse(text);
    if (!Array.isArray(v) || v.length === 0) return null;
    const ok = v.every((p) => p && typeof p.id === 'string' && Number.isFinite(p.x) && Number.isFinite(p.z));
    return ok ? v.map((p) => ({ id: p.id, x: p.x, z: p.z })) : null;
  } catch {
    return null;
  }
}

export function nextPointLetter(count) {
  return count < 5 ? 'ABCDE'[count] : '?';
}

// Who holds each capture point every second of the battle (one list of samples per point, in the
// order of the points: hand-marked points may share the letter "?"). Each step counts the living, visible
// tanks within 30 m: a lone side that does not own the point captures it (up to three tanks
// speed it up), the owner alone resets the capture, both sides or nobody let it decay.
// `tanks` is an array of {team, track, player}.
export function simulateCapture(points, tanks, ally, duration) {
  const foe = enemySide(ally);
  const steps = Math.floor(duration + EPS);
  const state = points.map(() => ({ owner: null, progress: 0, capturing: null, held: { [ally]: 0, [foe]: 0 }, samples: [] }));
  const near = points.map(() => [0, 0]);
  for (let s = 0; s <= steps; s++) {
    for (const n of near) n[0] = n[1] = 0;
    // Each tank's position once per step, then its distance to every point.
    for (const tank of tanks) {
      if (isDead(tank.player, s)) continue;
      const at = positionAt(tank.track, s);
      if (!at) continue;
      const side = tank.player.team === ally ? 0 : 1;
      for (let i = 0; i < points.length; i++) {
        if (Math.hypot(at.x - points[i].x, at.z - points[i].z) < CAPTURE_RADIUS_M) near[i][side] += 1;
      }
    }
    for (let i = 0; i < points.length; i++) {
      const st = state[i];
      const [allies, others] = near[i];
      if ((allies > 0) !== (others > 0)) {
        const side = allies > 0 ? ally : foe;
        const count = allies > 0 ? allies : others;
        if (side === st.owner) {
          st.progress = 0;
        } else {
          if (st.capturing !== side) {
            st.capturing = side;
            st.progress = 0;
          }
          st.progress += Math.min(3, count) / CAPTURE_STEPS;
          if (st.progress >= 1 - EPS) {
            st.owner = side;
            st.progress = 0;
            st.capturing = null;
          }
        }
      } else {
        st.progress = Math.max(0, st.progress - 1 / CAPTURE_STEPS);
        if (st.progress <= EPS) {
          st.progress = 0;
          st.capturing = null;
        }
      }
      if (st.owner != null) st.held[st.owner] += 1;
      // Seconds each side has owned the point so far, so that the points need no walk.
      st.samples.push({ t: s, owner: st.owner, progress: st.progress, capturing: st.capturing, held: { ...st.held } });
    }
  }
  return state.map((st) => st.samples);
}

export function captureAt(samples, t) {
  if (!samples || samples.length === 0) return null;
  const i = Math.max(0, Math.min(samples.length - 1, Math.floor(t + EPS)));
  return samples[i];
}

// A side's points at t: 231 + 1.56 per second it held a point + 12.5 per destroyed opponent,
// halves rounded up (computed in hundredths so that no float error tips a half).
export function pointsEstimate(capture, players, side, ally, t) {
  let held = 0;
  for (const samples of capture) {
    const s = captureAt(samples, t);
    if (s && s.t <= t + EPS) held += s.held[side] || 0;
  }
  const other = side === ally ? enemySide(ally) : ally;
  const kills = players.filter((p) => p.team === other && p.survived === false && p.death_t != null && p.death_t <= t + EPS).length;
  const hundredths = 23100 + 156 * held + 1250 * kills;
  return Math.max(0, Math.floor((hundredths + 50) / 100));
}

// --- texts ----------------------------------------------------------------------------------

export function nameWithClan(p) {
  return p.clan_tag ? p.nickname + ' [' + p.clan_tag + ']' : p.nickname;
}

// The name label: nickname, experience and hit points as the settings say.
export function labelText(p, { xp, hpMode, hp }) {
  let s = p.nickname;
  if (xp && p.base_xp != null) s += ' ' + p.base_xp + 'xp';
  if (hpMode === 'число' && hp != null) s += ' ' + Math.round(hp) + 'hp';
  return s;
}

// The hover card's lines for one tank at t.
export function hoverLines({ player, role, hp, speed, dealt, received, duration, gun }) {
  const lines = [nameWithClan(player)];
  let side = role === 'enemy' ? 'противник' : 'союзник';
  if (role === 'author') side += ' · автор';
  if (role === 'platoon') side += ' · взвод';
  lines.push(side);
  if (hp != null && player.max_hp > 0) lines.push('HP: ' + hp + ' / ' + player.max_hp);
  lines.push('скорость: ' + speed + ' км/ч');
  if (player.base_xp != null) lines.push('опыт: ' + player.base_xp);
  lines.push('нанёс: ' + dealt + ' · получил: ' + received);
  if (player.survived === false && player.death_t != null) lines.push('в живых: ' + fmtClock(player.death_t));
  else lines.push('в живых: ' + fmtClock(duration) + ' (весь бой)');
  if (player.wait != null) lines.push('в очереди: ' + player.wait + 'с');
  if (gun) lines.push(gunText(gun));
  return lines;
}

// The efficiency card's content for a player: summary, tiles, notes and (for the author) the
// damage by target. Pure data; the page turns it into elements.
export function efficiencyView(player, isAuthor, targets) {
  const st = player.st || {};
  const known = (v) => v !== null && v !== undefined;
  let summary;
  if (isAuthor && targets && targets.length) {
    const dmg = targets.reduce((s, x) => s + (x.damage || 0), 0);
    const killed = targets.filter((x) => x.killed).length;
    summary = dmg + ' урона · ' + killed + ' фраг.';
  } else {
    summary = (known(st.dmg) ? st.dmg : '—') + ' урона';
    if (known(st.kills)) summary += ' · ' + st.kills + ' фраг.';
  }
  const tiles = [['урон', st.dmg], ['фраги', st.kills], ['помощь', st.ast], ['заблок.', st.blk], ['засвет', st.spot], ['опыт', st.xp]]
    .filter(([, v]) => known(v))
    .map(([label, value]) => ({ label, value }));
  const first = [];
  if (known(st.shots) && st.shots > 0) first.push('выстрелов ' + st.shots);
  if (known(st.hits)) first.push('попаданий ' + st.hits);
  if (known(st.pen)) first.push('пробитий ' + st.pen);
  const second = [];
  if (known(st.recv)) second.push('получено ' + st.recv);
  if (known(st.hpl)) second.push(st.hpl > 0 ? 'выжил (' + st.hpl + ' HP)' : 'уничтожен');
  const notes = [first.join(' · '), second.join(' · ')].filter(Boolean);
  let byTarget = null;
  if (isAuthor) {
    byTarget = [...(targets || [])]
      .sort((a, b) => (b.damage || 0) - (a.damage || 0))
      .map((x) => {
        let text = x.nick + ': ' + (x.damage || 0) + ' ур.';
        if (x.pen) text += ' · ' + x.pen + ' проб.';
        const mods = [...(x.mod_kill || []).map((m) => moduleName(m) + ' ✕'), ...(x.mod_dmg || []).map(moduleName)];
        if (mods.length) text += ' · ' + mods.join(', ');
        return { text, killed: !!x.killed };
      });
  }
  return { summary, tiles, notes, byTarget };
}

// --- the battle as the page uses it -----------------------------------------------------------

// Everything that does not change with the time, computed once when the page opens.
export function prepareBattle(page) {
  const tl = page.data || {};
  const players = tl.players || [];
  const rows = tl.damage || [];
  const ally = page.ally;
  const author = findAuthor(players, page.author);
  const damage = indexDamage(rows);
  const tanks = players.map((player) => {
    const eid = String(player.eid);
    const track = (tl.tracks && tl.tracks[eid]) || [];
    const shots = (tl.shots && tl.shots[eid]) || [];
    const role = roleOf(player, author, ally);
    return {
      player, eid, track, shots, role,
      turret: (tl.turret && tl.turret[eid]) || [],
      gun: gunModel(shots),
      color: COLORS[role],
      isAlly: player.team === ally,
      moments: spottingMoments(track),
      received: damage.byTarget.get(eid),
      dealt: damage.byAttacker.get(eid),
    };
  });
  const byEid = new Map(tanks.map((k) => [k.eid, k]));
  return {
    timeline: tl,
    players,
    rows,
    ally,
    author,
    authorTank: author ? byEid.get(String(author.eid)) : null,
    tanks,
    byEid,
    damage,
    kills: attributeKills(players, rows),
    projection: makeProjection(tl.bounds, page.playable),
    duration: tl.duration || page.dur || 0,
    matchStart: tl.match_start || 0,
    turretOffset: tl.turret_offset == null ? Math.PI : tl.turret_offset,
    authorReload: tl.author_reload || [],
    tracers: tl.tracers || [],
  };
}

// The direction of a tank's gun at t, or null without turret samples.
export function gunAngle(tank, yaw, t, offset) {
  const s = nearestSample(tank.turret, t);
  return s ? yaw + s[1] + offset : null;
}

// A tank's reload state at t; the author's is exact where the game recorded its reload time.
export function tankReload(battle, tank, t) {
  const exact = battle.authorTank === tank && tank.gun.kind === 'single' ? authorReloadAt(battle.authorReload, t) : null;
  return reloadState(tank.gun, tank.shots, t, exact);
}

// Where a tank is drawn at t: a wreck at its last point once dead, else its position when seen.
export function tankAt(tank, t) {
  if (isDead(tank.player, t)) {
    const last = tank.track[tank.track.length - 1];
    return last ? { x: last[1], z: last[2], yaw: last[3], dead: true } : null;
  }
  const p = positionAt(tank.track, t);
  return p ? { ...p, dead: false } : null;
}

// The team's living tanks, current hit points and total hit points at t.
export function teamState(battle, allies, t) {
  let alive = 0;
  let hp = 0;
  let total = 0;
  for (const k of battle.tanks) {
    if (k.isAlly !== allies) continue;
    total += k.player.max_hp || 0;
    if (isDead(k.player, t)) continue;
    alive += 1;
    const v = hpAt(k.player.max_hp, k.received, t);
    hp += v == null ? k.player.max_hp || 0 : v;
  }
  return { alive, hp, total };
}
