// The journal's data work, kept apart from drawing so that it runs once per state and not once per
// keystroke: every row gets its time, its order and one folded search text up front; a filter is
// then a single pass over plain values.
import { seconds } from '../format.js';

// Lower case without accents, and "ё" read as "е": "lowe" finds "Löwe", "еж" finds "ёж". The same
// folding is applied to the rows and to what the player types. Only Latin letters with marks are
// taken apart ("й" stays "й").
const MARKED = /[\u00c0-\u024f\u1e00-\u1eff]/;
const MARKED_ALL = /[\u00c0-\u024f\u1e00-\u1eff]/g;

export function fold(text) {
  let s = String(text).toLowerCase();
  if (MARKED.test(s)) s = s.replace(MARKED_ALL, (c) => c.normalize('NFD').replace(/[\u0300-\u036f]/g, ''));
  return s.indexOf('ё') >= 0 ? s.replace(/ё/g, 'е') : s;
}

const two = (n) => (n < 10 ? '0' : '') + n;

// The ways a player writes a battle's day and time: 23.01.2024, 23/01/2024, 2024-01-23, 08:45
// (local time, as the rows show it).
export function dateWords(t) {
  if (t === null) return '';
  const d = new Date(t * 1000);
  const day = two(d.getDate());
  const month = two(d.getMonth() + 1);
  const year = d.getFullYear();
  return `${day}.${month}.${year} ${day}/${month}/${year} ${year}-${month}-${day} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

// The room type a filter compares: its name, or its number when the name is unknown.
export function roomKey(row) {
  if (row.room_type) return row.room_type;
  if (row.room_type_id !== null && row.room_type_id !== undefined) return '#' + row.room_type_id;
  return '';
}

function tankKey(row) {
  return row.tank_id === null || row.tank_id === undefined ? '' : String(row.tank_id);
}

// Entries in display order: newest finished battle first. A row without a finish time keeps its
// place in the order given (newest stored first) by borrowing the time of the row before it.
//   words(row) -> the texts a player may search for (display texts in the page's language)
export function buildEntries(rows, words) {
  const entries = new Array(rows.length);
  // Map, tank, medal and result words repeat across thousands of rows: each is folded once.
  const folded = new Map();
  const foldOnce = (w) => {
    let f = folded.get(w);
    if (f === undefined) {
      f = fold(w);
      folded.set(w, f);
    }
    return f;
  };
  let last = Infinity;
  for (let i = 0; i < rows.length; i++) {
    const row = rows[i];
    const t = seconds(row.finished_at);
    const order = t === null ? last : t;
    last = order;
    entries[i] = {
      row,
      id: String(row.arena_unique_id),
      t,
      order,
      index: i,
      room: roomKey(row),
      tank: tankKey(row),
      map: row.map_name || '',
      key: searchKey(words(row), foldOnce) + '\u0001' + dateWords(t),
    };
  }
  // The agent lists battles newest stored first, which is nearly always newest finished first:
  // the sort is skipped when the order already holds.
  let sorted = true;
  for (let i = 1; i < entries.length && sorted; i++) sorted = entries[i - 1].order >= entries[i].order;
  if (!sorted) entries.sort((a, b) => (b.order - a.order) || (a.index - b.index));
  return entries;
}

function searchKey(words, foldOnce) {
  let key = '';
  for (const w of words) {
    if (w === null || w === undefined || w === '') continue;
    key += (key ? '\u0001' : '') + foldOnce(typeof w === 'string' ? w : String(w));
  }
  return key;
}

export const EMPTY_FILTER = Object.freeze({ q: '', result: '', room: '', tank: '', map: '', from: '', to: '' });

export function isFiltered(f) {
  return Object.keys(EMPTY_FILTER).some((k) => (f[k] || '').trim() !== '');
}

// A date field's value ("2024-01-23") as the local midnight that starts it, in seconds.
export function dayStart(value) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value || '');
  if (!m) return null;
  return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).getTime() / 1000;
}

function nextDayStart(value) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value || '');
  if (!m) return null;
  return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]) + 1).getTime() / 1000;
}

// The entries that pass every filter, in display order. The search text is split at blanks and
// every word must occur; the dates are whole local days, both ends included; a row without a time
// passes no date bound.
export function applyFilter(entries, f) {
  const terms = fold(f.q || '').split(/\s+/).filter(Boolean);
  const from = dayStart(f.from);
  const to = nextDayStart(f.to);
  const { result, room, tank, map } = f;
  const out = [];
  for (let i = 0; i < entries.length; i++) {
    const e = entries[i];
    if (result && e.row.result !== result) continue;
    if (room && e.room !== room) continue;
    if (tank && e.tank !== tank) continue;
    if (map && e.map !== map) continue;
    if (from !== null && (e.t === null || e.t < from)) continue;
    if (to !== null && (e.t === null || e.t >= to)) continue;
    let ok = true;
    for (let j = 0; j < terms.length; j++) {
      if (!e.key.includes(terms[j])) { ok = false; break; }
    }
    if (ok) out.push(e);
  }
  return out;
}

// Battles, win rate (victories over all battles, draws included) and average damage over the
// battles that recorded damage.
export function summarize(entries) {
  let wins = 0;
  let damage = 0;
  let withDamage = 0;
  for (const e of entries) {
    if (e.row.result === 'victory') wins++;
    const d = e.row.damage_dealt;
    if (typeof d === 'number' && Number.isFinite(d)) { damage += d; withDamage++; }
  }
  const n = entries.length;
  return {
    battles: n,
    winrate: n ? (100 * wins) / n : null,
    damage: withDamage ? damage / withDamage : null,
  };
}

// The values each filter offers: the ones that occur in the history, with how often.
export function filterOptions(entries) {
  const rooms = new Map();
  const tanks = new Map();
  const maps = new Map();
  for (const e of entries) {
    if (e.room) rooms.set(e.room, (rooms.get(e.room) || 0) + 1);
    if (e.tank) {
      const seen = tanks.get(e.tank);
      if (seen) seen.count++;
      else tanks.set(e.tank, { id: e.row.tank_id, name: e.row.tank_name, count: 1 });
    }
    if (e.map) maps.set(e.map, (maps.get(e.map) || 0) + 1);
  }
  return { rooms, tanks, maps };
}
