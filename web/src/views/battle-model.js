// What the battle page derives from a stored battle record: the author's own player entry, the
// teams in the order the page shows them, platoon marks and the medal list. Pure functions of the
// record, so the page and the battle card read the same figures.

const MASTERY_IDS = { 4: 'markOfMastery', 3: 'markOfMasteryI', 2: 'markOfMasteryII', 1: 'markOfMasteryIII' };

export function obj(value) {
  return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
}

export function list(value) {
  return Array.isArray(value) ? value : [];
}

function idText(value) {
  return value === null || value === undefined ? '' : String(value);
}

// The author's own entry among the players (empty when the roster does not list the author).
export function authorEntry(record) {
  const author = obj(record?.author);
  const id = idText(author.account_id);
  if (!id) return {};
  return list(record?.players).find((p) => idText(p?.account_id) === id) || {};
}

// Teams as the page shows them: the author's team first, then the others by number, then the
// players without a team. Inside a team the record's order (damage, highest first) is kept.
// Each player carries `platoon_mark` (1, 2, … per platoon inside its team, or null) and
// `is_author`, `is_mate` (same platoon as the author).
export function teams(record) {
  const author = obj(record?.author);
  const me = authorEntry(record);
  const authorId = idText(author.account_id);
  const ownTeam = me.team ?? (author.team || null);
  const groups = new Map();
  for (const p of list(record?.players)) {
    if (!p || typeof p !== 'object') continue;
    const key = p.team ?? null;
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(p);
  }
  const keys = [...groups.keys()].sort((a, b) => {
    const rank = (k) => (k === null ? 2 : k === ownTeam ? 0 : 1);
    return rank(a) - rank(b) || (a ?? 0) - (b ?? 0);
  });
  return keys.map((key) => {
    const marks = new Map();
    const players = groups.get(key).map((p) => {
      let mark = null;
      if (p.platoon_id) {
        if (!marks.has(p.platoon_id)) marks.set(p.platoon_id, marks.size + 1);
        mark = marks.get(p.platoon_id);
      }
      const isAuthor = authorId !== '' && idText(p.account_id) === authorId;
      const isMate = !isAuthor && !!me.platoon_id && p.platoon_id === me.platoon_id;
      return { ...p, platoon_mark: mark, is_author: isAuthor, is_mate: isMate };
    });
    return { team: key, own: key !== null && key === ownTeam, players, totals: totals(players) };
  });
}

function sum(players, key) {
  let s = 0;
  let any = false;
  for (const p of players) {
    const v = Number(p[key]);
    if (p[key] !== null && p[key] !== undefined && Number.isFinite(v)) { s += v; any = true; }
  }
  return any ? s : null;
}

function totals(players) {
  return {
    damage_dealt: sum(players, 'damage_dealt'),
    damage_assisted: sum(players, 'damage_assisted'),
    damage_blocked: sum(players, 'damage_blocked'),
    enemies_destroyed: sum(players, 'enemies_destroyed'),
    base_xp: sum(players, 'base_xp'),
    alive: players.filter((p) => p.survived === true).length,
  };
}

// The author's medals: the journal row already merges earned achievements with the numeric medal
// ids; a record alone gives its earned achievements. The mastery badge leads when it is not
// listed yet.
export function medalIds(record, row) {
  const author = obj(record?.author);
  const ids = list(row?.medals).length ? list(row.medals) : list(author.earned_achievements);
  const out = ids.filter((id) => typeof id === 'string' && id).slice();
  const mastery = MASTERY_IDS[author.mastery];
  if (mastery && !out.includes(mastery)) out.unshift(mastery);
  return out;
}

// Hit ratio and the like, or null when there is nothing to divide by.
export function ratio(part, whole) {
  const p = Number(part);
  const w = Number(whole);
  if (!Number.isFinite(p) || !Number.isFinite(w) || w <= 0) return null;
  return (100 * p) / w;
}

// "Name" of a map as the record gives it, or "#id" when only the number is known.
export function mapTitle(battle, row) {
  const b = obj(battle);
  if (typeof b.map_name === 'string' && b.map_name) return b.map_name;
  if (row && typeof row.map_name === 'string' && row.map_name) return row.map_name;
  return b.map_id ? '#' + b.map_id : null;
}
