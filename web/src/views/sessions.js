// Playing sessions: battles that follow one another with short pauses. The rule is the one the
// agent's "session finished" notification counts by, so the page and the notification agree:
// battles ordered by end time, newest first; a battle joins the session of the one after it when
// it ended at most SESSION_GAP_S seconds earlier, and a longer pause starts a new session.
import { seconds } from '../format.js';

export const SESSION_GAP_S = 900;

// Round to the nearest integer with exact halves to the even one, as the notification does.
export function roundHalfEven(x) {
  const r = Math.round(x);
  return Math.abs(x % 1) === 0.5 && r % 2 !== 0 ? r - 1 : r;
}

// Groups journal rows into sessions, newest session first, each session's battles newest first.
// Rows without a readable end time belong to no session; their count comes back as `undated`.
export function groupSessions(rows, gap = SESSION_GAP_S) {
  const dated = [];
  let undated = 0;
  for (const row of rows || []) {
    const at = typeof row?.finished_at === 'string' ? seconds(row.finished_at) : null;
    if (at === null) { undated += 1; continue; }
    dated.push({ at, row });
  }
  // Array.prototype.sort is stable: rows ending at the same instant keep the journal's order.
  dated.sort((a, b) => b.at - a.at);

  const sessions = [];
  let current = null;
  for (let i = 0; i < dated.length; i += 1) {
    if (!current || dated[i - 1].at - dated[i].at > gap) {
      current = { end: dated[i].at, start: dated[i].at, battles: [] };
      sessions.push(current);
    }
    current.start = dated[i].at;
    current.battles.push(dated[i].row);
  }
  return { sessions: sessions.map(summarize), undated };
}

// Figures of one session: counts, win rate (percent, unrounded), average damage (integer).
export function summarize(session) {
  const { battles } = session;
  let wins = 0;
  let losses = 0;
  let damage = 0;
  for (const b of battles) {
    if (b.result === 'victory') wins += 1;
    else if (b.result === 'defeat') losses += 1;
    if (typeof b.damage_dealt === 'number') damage += b.damage_dealt;
  }
  const count = battles.length;
  return {
    ...session,
    count,
    wins,
    losses,
    draws: count - wins - losses,
    winrate: count ? (100 * wins) / count : null,
    avgDamage: count ? roundHalfEven(damage / count) : null,
    // The first battle's start is its end minus its length, when the length is known.
    start: session.start - durationOf(battles[battles.length - 1]),
    key: battles.length ? String(battles[battles.length - 1].arena_unique_id ?? session.start) : String(session.start),
  };
}

function durationOf(row) {
  const d = row?.duration_s;
  return typeof d === 'number' && d > 0 ? d : 0;
}

// The regions whose expected WN8 values the rows need.
export function regionsOf(rows, regionOf) {
  const set = new Set();
  for (const row of rows || []) set.add(regionOf(row.server));
  return [...set].sort();
}
