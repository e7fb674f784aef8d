// Sessions: the journal grouped by the pause between battles (the rule the "session finished"
// notification counts by), each with its win rate, average damage and WN8.
import { execFileSync } from 'node:child_process';
import { expect, screenshot, test } from './agent.js';
import { groupSessions, roundHalfEven } from '../src/views/sessions.js';
import { wn8, wn8OfBattles, wn8Region } from '../src/views/wn8.js';

const close = (a, b, digits = 6) => expect(a).toBeCloseTo(b, digits);

test.describe('WN8 formula', () => {
  test('hand-worked ratings', () => {
    // One strong battle, every clamp in play:
    //   rDAMAGE 2000/1600 = 1.25 → rDAMAGEc (1.25-0.22)/0.78 = 1.3205128
    //   rFRAG 1/0.8 = 1.25 → (1.25-0.12)/0.88 = 1.2840909 (under rDAMAGEc+0.2 = 1.5205128)
    //   rSPOT 2/1.25 = 1.6 → (1.6-0.38)/0.62 = 1.9677419, capped at rDAMAGEc+0.1 = 1.4205128
    //   rDEF 1/0.5 = 2 → (2-0.1)/0.9 = 2.1111111, capped at 1.4205128
    //   rWIN 100/50 = 2 → (2-0.71)/0.29 = 4.4482759, counted as 1.8
    //   980·1.3205128 + 210·1.3205128·1.2840909 + 155·1.2840909·1.4205128
    //     + 75·1.4205128·1.2840909 + 145·1.8 = 1294.1026 + 356.0883 + 282.7305 + 136.8051 + 261
    close(wn8({ damage: 2000, frags: 1, spot: 2, def: 1, wins: 1 },
      { damage: 1600, frags: 0.8, spot: 1.25, def: 0.5, winrate: 50 }), 2330.7264, 3);
    // Two battles summed: damage 1200+900 of 1500+1100, frags 0+1 of 0.9+0.9, spot 1+0 of 1.0+1.2,
    // def 0+1 of 0.6+0.6, one win of 50+52 expected percent. No clamp bites:
    //   rDAMAGEc (2100/2600-0.22)/0.78 = 0.7534517, rFRAGc (1/1.8-0.12)/0.88 = 0.4949495,
    //   rSPOTc (1/2.2-0.38)/0.62 = 0.1202346, rDEFc (1/1.2-0.1)/0.9 = 0.8148148,
    //   rWINc (100/102-0.71)/0.29 = 0.9323867
    //   738.3826 + 78.3128 + 9.2243 + 30.2469 + 135.1961 = 991.3627
    const rows = [
      { tank_id: 10, server: 'EN', damage_dealt: 1200, kills: 0, spotted: 1, def_points: 0, result: 'defeat' },
      { tank_id: 20, server: null, damage_dealt: 900, kills: 1, spotted: 0, def_points: 1, result: 'victory' },
    ];
    const expected = { WG: {
      10: { damage: 1500, frags: 0.9, spot: 1.0, def: 0.6, winrate: 50 },
      20: { damage: 1100, frags: 0.9, spot: 1.2, def: 0.6, winrate: 52 },
    } };
    const both = wn8OfBattles(rows, expected);
    close(both.value, 991.363, 2);
    expect([both.counted, both.skipped]).toEqual([2, 0]);
    // Many frags with little damage: rFRAGc is held to rDAMAGEc+0.2, the rest floors at 0.
    //   rDAMAGEc (800/1600-0.22)/0.78 = 0.3589744; rFRAG 3 → (3-0.12)/0.88 = 3.2727, capped at 0.5589744
    //   980·0.3589744 + 210·0.3589744·0.5589744 = 351.7949 + 42.1381
    close(wn8({ damage: 800, frags: 3, spot: 0, def: 0, wins: 0 },
      { damage: 1600, frags: 1, spot: 1, def: 1, winrate: 50 }), 393.9329, 3);
    // A weak battle floors every part at 0.
    expect(wn8({ damage: 100, frags: 0, spot: 0, def: 0, wins: 0 },
      { damage: 1600, frags: 0.8, spot: 1.25, def: 0.5, winrate: 50 })).toBe(0);
  });

  test('battles without expected values are left out and counted', () => {
    const e = { damage: 1000, frags: 1, spot: 1, def: 1, winrate: 50 };
    const rows = [
      { tank_id: 1, server: 'LESTA', damage_dealt: 1000, kills: 1, spotted: 1, def_points: 1, result: 'victory' },
      { tank_id: 1, server: 'EN', damage_dealt: 5000, kills: 5, spotted: 5, def_points: 5, result: 'victory' },
      { tank_id: 2, server: 'LESTA', damage_dealt: 9000, result: 'victory' },
      { tank_id: null, server: 'LESTA', damage_dealt: 9000, result: 'victory' },
    ];
    // Only the Lesta reference is loaded, and it knows tank 1 only: one battle counts.
    const r = wn8OfBattles(rows, { LESTA: { 1: e } });
    expect([r.counted, r.skipped]).toEqual([1, 3]);
    close(r.value, wn8({ damage: 1000, frags: 1, spot: 1, def: 1, wins: 1 }, e));
    expect(wn8OfBattles(rows.slice(2), { LESTA: { 1: e } })).toEqual({ value: null, counted: 0, skipped: 2 });
    const cases = [['LESTA', 'LESTA'], ['lesta', 'LESTA'], ['EN', 'WG'], ['NA', 'WG'], [null, 'WG'], ['', 'WG']];
    expect(cases.map(([s]) => wn8Region(s))).toEqual(cases.map(([, r]) => r));
  });
});

test.describe('session grouping', () => {
  const at = (s) => new Date(Date.UTC(2026, 11, 10, 20, 0, 0) - s * 1000).toISOString().replace('.000Z', '+00:00');

  test('a pause longer than 900 s starts a new session; 900 s exactly does not', () => {
    // Offsets in seconds before 20:00 UTC, given out of order as the journal (by discovery) may be.
    const rows = [
      [1, 300], [2, 0], [3, 1200], [4, 2101], [5, 11000], [6, 10000], [7, 10060], [8, 10960], [9, null],
      [10, 90500], [11, 90000],
    ].map(([id, s]) => ({ arena_unique_id: String(id), finished_at: s === null ? null : at(s), result: 'victory', damage_dealt: id * 100 }));
    const { sessions, undated } = groupSessions(rows);
    expect(sessions.map((x) => x.battles.map((b) => b.arena_unique_id))).toEqual([
      ['2', '1', '3'], ['4'], ['6', '7', '8', '5'], ['11', '10'],
    ]);
    expect(undated).toBe(1);
  });

  test('session figures: win rate, average damage with halves to even, start from the first battle\'s length', () => {
    const row = (s, result, damage, duration_s = 0) => ({ arena_unique_id: String(s), finished_at: at(s), result, damage_dealt: damage, duration_s });
    const cases = [
      // battles → [count, wins, losses, draws, winrate, avgDamage]
      [[row(0, 'victory', 1000), row(60, 'defeat', 2001)], [2, 1, 1, 0, 50, 1500]],   // 1500.5 → 1500
      [[row(0, 'victory', 1000), row(60, 'draw', 2003)], [2, 1, 0, 1, 50, 1502]],     // 1501.5 → 1502
      [[row(0, 'defeat', null), row(60, 'defeat', 300), row(120, 'victory', 301)], [3, 1, 2, 0, 100 / 3, 200]],
    ];
    for (const [battles, want] of cases) {
      const [s] = groupSessions(battles).sessions;
      expect([s.count, s.wins, s.losses, s.draws, s.winrate, s.avgDamage]).toEqual(want);
    }
    const [s] = groupSessions([row(0, 'victory', 1, 200), row(500, 'victory', 1, 240)]).sessions;
    expect(s.end - s.start).toBe(500 + 240);
    expect([0.5, 1.5, 2.5, -0.5, 2.4, 2.6].map(roundHalfEven)).toEqual([0, 2, 2, -0, 2, 3]);
  });
});

// The journal of a small generated store, its end times, tanks and servers rewritten to a known
// timetable (newest discovery first): the sessions it must make are known in advance.
const TIMETABLE = [
  // [seconds before 20:00 UTC, tank id (null: keep), server (undefined: keep)]
  [0], [300], [1200],                            // session A: 300 s and 900 s pauses
  [2101],                                        // session B: 901 s after A's first battle
  [10000], [10060, 999999], [10960], [11000],    // session C: one battle in a tank without WN8 values
  [90000, null, 'LESTA'], [90500, null, 'LESTA'], // session D, the day before, on Lesta
  [null],                                        // no end time: in no session
];
const SESSIONS = [3, 1, 4, 2];

function rewriteStore(db) {
  const script = `
import json, sqlite3, sys
from datetime import datetime, timezone, timedelta
plan = json.loads(sys.argv[2])
base = datetime(2026, 12, 10, 20, 0, 0, tzinfo=timezone.utc)
db = sqlite3.connect(sys.argv[1])
rows = db.execute("SELECT arena_unique_id, payload FROM battles ORDER BY discovered_at DESC").fetchall()
for (aid, payload), step in zip(rows, plan):
    env = json.loads(payload)
    p = env["parsed"]
    s = step[0]
    p["battle"]["finished_at"] = None if s is None else (base - timedelta(seconds=s)).isoformat()
    if len(step) > 1 and step[1] is not None:
        acc = p["author"]["account_id"]
        for pl in p.get("players") or []:
            if pl.get("account_id") == acc:
                pl["tank_id"] = step[1]
    if len(step) > 2:
        env["server"] = step[2]
    db.execute("UPDATE battles SET payload = ? WHERE arena_unique_id = ?", (json.dumps(env), aid))
db.commit()
`;
  execFileSync('/usr/bin/python3', ['-c', script, db, JSON.stringify(TIMETABLE)]);
}

test.describe('sessions view', () => {
  // Lesta's reference differs from WG's, so a session of Lesta battles must use its own.
  const lesta = (req, url) => (url.searchParams.get('region') === 'LESTA'
    ? { tanks: [1, 17, 2049, 3329, 14609, 60417].map((tankId) => ({ tankId, expDamage: 900, expFrags: 0.5, expSpot: 0.7, expDef: 0.4, expWinrate: 49 })) }
    : undefined);
  test.use({ agentOptions: { store: TIMETABLE.length, onboarded: true, prepare: (a) => rewriteStore(a.db) } });

  test('sessions are grouped at the 900-s rule, with their figures and WN8', async ({ page, agent, request }) => {
    const backendWn8 = agent.backend.routes['/api/wn8/expected/blitz'];
    agent.backend.routes['/api/wn8/expected/blitz'] = (req, url) => lesta(req, url) ?? backendWn8;
    const rows = (await (await request.get(agent.url + 'api/battles')).json()).battles;
    const expectedByRegion = {};
    for (const region of ['WG', 'LESTA']) {
      expectedByRegion[region] = (await (await request.get(agent.url + 'api/wn8?region=' + region)).json()).expected;
    }
    expect(Object.keys(expectedByRegion.WG).length).toBeGreaterThan(0);

    // The sessions the timetable makes, newest first, from the rows by their planned offsets.
    const base = Date.UTC(2026, 11, 10, 20, 0, 0) / 1000;
    const offset = (r) => base - Date.parse(r.finished_at) / 1000;
    const dated = rows.filter((r) => r.finished_at).sort((a, b) => offset(a) - offset(b));
    const planned = [];
    let i = 0;
    for (const n of SESSIONS) { planned.push(dated.slice(i, i + n)); i += n; }

    await page.goto(agent.url + '#/sessions');
    const sessions = page.locator('tbody.session');
    await expect(sessions).toHaveCount(SESSIONS.length);
    const fmt = (v, d = 0) => new Intl.NumberFormat('ru-RU', { minimumFractionDigits: d, maximumFractionDigits: d }).format(v);
    for (const [k, battles] of planned.entries()) {
      const row = sessions.nth(k).locator('tr.session-row');
      const wins = battles.filter((b) => b.result === 'victory').length;
      const damage = battles.reduce((s, b) => s + (b.damage_dealt || 0), 0);
      await expect(row.locator('[data-k=battles]')).toHaveText(String(battles.length));
      await expect(row.locator('[data-k=winrate]')).toHaveText(fmt((100 * wins) / battles.length, 1) + '%');
      await expect(row.locator('[data-k=damage]')).toHaveText(fmt(roundHalfEven(damage / battles.length)));
      const rating = wn8OfBattles(battles, expectedByRegion);
      await expect(row.locator('[data-k=wn8] .wn8')).toHaveText(fmt(rating.value));
      // Session C holds the battle in a tank without expected values: the rating says so.
      if (k === 2) await expect(row.locator('[data-k=wn8] .partial')).toHaveText('по 3 из 4');
      else await expect(row.locator('[data-k=wn8] .partial')).toHaveCount(0);
    }
    // The Lesta session is measured against the Lesta reference, not WG's.
    const d = planned[3];
    expect(wn8OfBattles(d, expectedByRegion).value).not.toBeCloseTo(wn8OfBattles(d, { WG: expectedByRegion.WG, LESTA: expectedByRegion.WG }).value ?? -1, 0);
    await expect(page.getByText('Боёв без времени окончания (не вошли в сессии): 1')).toBeVisible();
  });

  test('a session expands to its battles, which open the battle detail', async ({ page, agent }) => {
    await page.goto(agent.url + '#/sessions');
    const third = page.locator('tbody.session').nth(2);
    const toggle = third.getByRole('button', { name: 'Показать бои сессии' });
    await expect(toggle).toHaveAttribute('aria-expanded', 'false');
    await toggle.focus();
    await page.keyboard.press('Enter');
    await expect(third.getByRole('button', { name: 'Скрыть бои сессии' })).toHaveAttribute('aria-expanded', 'true');
    const battles = third.locator('table.battles tbody tr');
    await expect(battles).toHaveCount(4);
    for (let k = 0; k < 4; k += 1) {
      await expect(battles.nth(k).locator('td').first()).not.toHaveText(/undefined|NaN|object/);
    }
    await screenshot(page, 'sessions');
    const id = await battles.first().getAttribute('data-battle');
    await battles.first().getByRole('link').click();
    await expect(page).toHaveURL(new RegExp(`#/battle/${id}$`));
  });
});
