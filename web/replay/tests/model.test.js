// The replay page's computations on small hand-made battles: the numbers a player reads off the
// page (positions, hit points, kills, reloads, captures, points) for cases worked out by hand.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  attributeKills, authorReloadAt, captureAt, damagePopups, efficiencyView, findAuthor, fmtClock, fmtHp, gunModel,
  gunText, hoverLines, hpAt, indexDamage, killFeed, labelText, logEntries, makeProjection, moduleBadges, moduleName,
  nearestSample, nextPointLetter, parseStoredPoints, pointsEstimate, positionAt, reloadState, roleOf, simulateCapture,
  speedAt, spotFlashAge, spottingMoments,
} from '../model.js';

const close = (a, b, eps = 1e-9) => assert.ok(Math.abs(a - b) <= eps, `${a} ≠ ${b}`);

// Shot times from intervals, starting at `start`, with two-decimal times as the battle has.
function shotsFrom(start, intervals) {
  const out = [start];
  for (const d of intervals) out.push(Math.round((out[out.length - 1] + d) * 100) / 100);
  return out;
}

describe('projection', () => {
  const bounds = { x_min: -200, x_max: 250, z_min: -100, z_max: 120 };
  const calib = { cx: 0.513, cy: 0.519, hx: 0.44, hy: 0.444 };
  const p = makeProjection(bounds, calib);

  test('the arena centre lands on the calibration centre and the farthest reach inside the frame', () => {
    close(p.H, 260);
    const [cx, cy] = p.toPx(0, 0);
    close(cx, 8 + 0.513 * 704);
    close(cy, 8 + 0.519 * 704);
    const [ex] = p.toPx(260, 0);
    close(ex, 8 + (0.513 + 0.44) * 704);
    const [, top] = p.toPx(0, 260);
    close(top, 8 + (0.519 - 0.444) * 704, 1e-9);
  });

  test('world z grows upwards and the inverse gives the world point back', () => {
    assert.ok(p.toPx(0, 50)[1] < p.toPx(0, -50)[1]);
    for (const [x, z] of [[0, 0], [250, -100], [-13.7, 99.1]]) {
      const [px, py] = p.toPx(x, z);
      const [bx, bz] = p.toWorld(px, py);
      close(bx, x, 1e-9);
      close(bz, z, 1e-9);
    }
  });

  test('no bounds still gives a usable projection', () => {
    const q = makeProjection({}, { cx: 0.5, cy: 0.5, hx: 0.44, hy: 0.44 });
    assert.deepEqual(q.toPx(0, 0), [360, 360]);
  });
});

describe('position at a time', () => {
  const track = [[10, 0, 0, 0.1], [14, 40, 0, 0.2], [18.1, 80, 0, 0.3], [20, 90, 10, 0.4]];

  const cases = [
    ['before the first point: not shown', 9.99, null],
    ['at the first point', 10, { x: 0, z: 0 }],
    ['a 4.0 s gap is interpolated', 12, { x: 20, z: 0 }],
    ['a 4.1 s gap hides the tank', 16, null],
    ['at the point after the long gap', 18.1, { x: 80, z: 0 }],
    ['3 s after the last point: kept there', 23, { x: 90, z: 10 }],
    ['4 s after the last point: hidden', 24, null],
    ['long after: hidden', 100, null],
  ];
  for (const [name, t, want] of cases) {
    test(name, () => {
      const got = positionAt(track, t);
      if (want === null) assert.equal(got, null);
      else {
        close(got.x, want.x);
        close(got.z, want.z);
      }
    });
  }

  test('hull yaw is the nearest sample, not interpolated', () => {
    assert.equal(positionAt(track, 11.9).yaw, 0.1);
    assert.equal(positionAt(track, 12.1).yaw, 0.2);
    assert.equal(nearestSample([[1, 'a'], [2, 'b']], 0)[1], 'a');
    assert.equal(nearestSample([[1, 'a'], [2, 'b']], 1.5)[1], 'a');
    assert.equal(nearestSample([[1, 'a'], [2, 'b']], 1.6)[1], 'b');
    assert.equal(nearestSample([[1, 'a'], [2, 'b']], 9)[1], 'b');
    assert.equal(nearestSample([], 9), null);
  });

  test('an enemy first seen at 95 s: hidden before, a spotting flash at 95 s', () => {
    const enemy = [[95, 5, 5, 0], [95.1, 5, 6, 0], [95.2, 5, 7, 0], [101, 9, 9, 0]];
    assert.equal(positionAt(enemy, 94.9), null);
    assert.notEqual(positionAt(enemy, 95), null);
    const moments = spottingMoments(enemy);
    assert.deepEqual(moments, [95, 101]);
    assert.equal(spotFlashAge(moments, 94.9), null);
    close(spotFlashAge(moments, 95), 0);
    close(spotFlashAge(moments, 95.5), 0.5);
    assert.equal(spotFlashAge(moments, 95.7), null);
    close(spotFlashAge(moments, 101.2), 0.2, 1e-9);
  });

  test('speed over the last 0.4 s in km/h', () => {
    const t = [[0, 0, 0, 0], [0.2, 1, 0, 0], [0.4, 2, 0, 0], [0.6, 4, 0, 0], [1.0, 8, 0, 0]];
    // at 1.0: the point 1.0 and the latest at most 0.6 → 4 m in 0.4 s = 36 km/h
    assert.equal(speedAt(t, 1.0), 36);
    // at 0.3: the point 0.2 and the first point → 1 m in 0.2 s = 18 km/h
    assert.equal(speedAt(t, 0.3), 18);
    assert.equal(speedAt([[0, 0, 0, 0]], 5), 0);
    assert.equal(speedAt([[1, 0, 0, 0], [1, 5, 0, 0]], 1), 0);
  });
});

describe('hit points and kills', () => {
  test('hit points fall by the damage received', () => {
    const idx = indexDamage([[10, '1', '2', 300], [20, '1', '2', 200], [25, '3', '4', 50]]);
    const got = [0, 10, 15, 20].map((t) => hpAt(1000, idx.byTarget.get('2'), t));
    assert.deepEqual(got, [1000, 700, 700, 500]);
    assert.equal(hpAt(0, idx.byTarget.get('2'), 30), null);
    assert.equal(hpAt(800, undefined, 30), 800);
  });

  test('overkill: recorded damage above max_hp falls in proportion and reaches 0 at the last hit', () => {
    const idx = indexDamage([[10, '1', '2', 600], [20, '1', '2', 600], [30, '1', '2', 800]]);
    const recv = idx.byTarget.get('2');
    // R = 2000 > 1000: 1000 × (1 − S/R)
    assert.deepEqual([5, 10, 20, 29.99, 30].map((t) => hpAt(1000, recv, t)), [1000, 700, 400, 400, 0]);
  });

  test('killer: the latest row up to death + 0.4 s; equal times → the later row; none → no killer', () => {
    const players = [
      { eid: 1, survived: true, death_t: null },
      { eid: 2, survived: false, death_t: 50 },
      { eid: 3, survived: false, death_t: 60 },
      { eid: 4, survived: false, death_t: 70 },
      { eid: 5, survived: false, death_t: 80 },
    ];
    const rows = [
      [49, '1', '2', 100], [50.4, '3', '2', 100], [50.41, '4', '2', 100],
      [59, '1', '3', 100], [59, '5', '3', 100],
      [80.5, '1', '5', 100],
    ];
    const kills = attributeKills(players, rows);
    assert.deepEqual(kills.map((k) => [k.victim, k.killer]), [['2', '3'], ['3', '5'], ['4', null], ['5', null]]);
  });

  test('the log: newest first, deaths after the hits of their moment, nothing yet at 0', () => {
    const players = [{ eid: 7, survived: false, death_t: 12 }];
    const rows = [[5, '1', '7', 100], [12, '1', '7', 250, 34, 2]];
    const kills = attributeKills(players, rows);
    assert.deepEqual(logEntries(rows, kills, 0), []);
    assert.deepEqual(logEntries(rows, kills, 11).map((e) => e.kind + e.t), ['damage5']);
    const at12 = logEntries(rows, kills, 12);
    assert.deepEqual(at12.map((e) => e.kind + e.t), ['death12', 'damage12', 'damage5']);
    assert.equal(at12[0].killer, '1');
    assert.equal(at12[1].module, 34);
    assert.equal(at12[1].severity, 2);
    assert.equal(moduleName(34), 'гусеницы');
    assert.equal(moduleName(77), 'модуль 77');
  });

  test('kill feed: the last three of the last 5 s, fading in the last 1.5 s', () => {
    const kills = [10, 11, 12, 13].map((t, i) => ({ t, victim: String(i), killer: null }));
    const at = killFeed(kills, 14);
    assert.deepEqual(at.map((k) => k.t), [11, 12, 13]);
    assert.equal(at[2].alpha, 1);
    close(killFeed(kills, 16.5).find((k) => k.t === 13).alpha, 1);
    close(killFeed(kills, 15.25)[0].alpha, 0.5);
    assert.equal(killFeed(kills, 15.25)[0].t, 11);
    assert.equal(killFeed(kills, 18).length, 0);
  });

  test('module badges keep the worst hit per module; a burning fuel tank shows fire for 6 s', () => {
    const idx = indexDamage([[10, '1', '2', 100, 34, 1], [11, '1', '2', 100, 34, 2], [12, '1', '2', 100, 33, 2], [12.5, '1', '2', 90, 99, 1]]);
    const recv = idx.byTarget.get('2');
    assert.deepEqual(moduleBadges(recv, 13).map((b) => [b.letter, b.severity]), [['🔥', 2], ['Г', 2], ['⚙', 1]]);
    assert.deepEqual(moduleBadges(recv, 16.6).map((b) => b.letter), ['🔥']);
    assert.deepEqual(moduleBadges(recv, 18.1).map((b) => b.letter), []);
    assert.deepEqual(moduleBadges(recv, 9).map((b) => b.letter), []);
    assert.deepEqual(damagePopups(recv, 12.6).map((p) => p.points), [100, 90]);
  });
});

describe('reload estimate', () => {
  test('magazine: 2.1, 2.0, 2.2, 15.0, 2.1, 2.0, 2.2, 15.1 → clip 4, 2.1 s inside, 15.05 s full', () => {
    const m = gunModel(shotsFrom(30, [2.1, 2.0, 2.2, 15.0, 2.1, 2.0, 2.2, 15.1]));
    assert.equal(m.kind, 'magazine');
    assert.equal(m.clip, 4);
    close(m.intra, 2.1);
    close(m.full, 15.05);
  });

  const singles = [
    ['one valid interval of 9.3 s', [9.3], 9.3],
    ['one valid among invalid ones', [0.1, 9.3, 50], 9.3],
    ['no interval at all', [], 8],
    ['only invalid intervals', [0.2, 46], 8],
    ['all intervals equal', [7.5, 7.5, 7.5, 7.5], 7.5],
    ['two clusters but short median not below 4 s', [5, 5, 20, 5, 5, 20], 5],
    ['a lone short interval is no magazine', [2, 12, 12.5, 13], 2],
    ['long median not above 2.2 × short', [3, 3, 6.6, 3, 3, 6.6], 3],
  ];
  for (const [name, intervals, reload] of singles) {
    test(`single-shot: ${name} → ${reload} s`, () => {
      const m = gunModel(intervals.length ? shotsFrom(10, intervals) : [10]);
      assert.equal(m.kind, 'single');
      close(m.reload, reload);
    });
  }
  test('no shots at all: single-shot, 8 s', () => assert.deepEqual(gunModel([]), { kind: 'single', reload: 8 }));

  test('clip size: the most frequent run, the first to reach the count wins a tie', () => {
    // runs 3, 2, 2, 3 → 3 reached two first? counts: 3→1, 2→1, 2→2 (first to 2), 3→2 → 2 wins
    const m = gunModel(shotsFrom(0, [1, 1, 10, 1, 10, 1, 10, 1, 1]));
    assert.equal(m.kind, 'magazine');
    assert.equal(m.clip, 2);
  });

  test('single-shot state: progress, remaining time, ready', () => {
    const m = { kind: 'single', reload: 10 };
    const shots = [20, 40];
    assert.deepEqual(reloadState(m, shots, 5), { ready: true, progress: 1, remaining: 0, magazine: false, pos: null, clip: null, full: false, exact: false });
    const s = reloadState(m, shots, 24);
    assert.equal(s.ready, false);
    close(s.progress, 0.4);
    close(s.remaining, 6);
    assert.equal(gunText(s), 'перезарядка: 6.0s');
    assert.equal(reloadState(m, shots, 30).ready, true);
    assert.equal(gunText(reloadState(m, shots, 30)), 'орудие: готово');
  });

  test('the author: the recorded reload time, marked exact', () => {
    const entries = [[10, 7.5], [30, 6.2], [50, 0]];
    assert.equal(authorReloadAt(entries, 5), null);
    assert.equal(authorReloadAt(entries, 29.9), 6.2);
    assert.equal(authorReloadAt(entries, 29.85), 7.5);
    assert.equal(authorReloadAt(entries, 60), null);
    const s = reloadState({ kind: 'single', reload: 10 }, [30], 33, authorReloadAt(entries, 33));
    assert.equal(s.exact, true);
    close(s.remaining, 3.2);
    assert.equal(gunText(s), 'перезарядка: 3.2s (точно)');
    assert.equal(gunText(reloadState({ kind: 'single', reload: 10 }, [30], 45, 6.2)), 'орудие: готово (точно)');
  });

  test('magazine state: position in the clip, intra-clip and full reload', () => {
    const shots = shotsFrom(30, [2.1, 2.0, 2.2, 15.0, 2.1, 2.0, 2.2, 15.1]);
    const m = gunModel(shots);
    const second = reloadState(m, shots, shots[1] + 1);
    assert.equal(second.pos, 2);
    assert.equal(second.full, false);
    close(second.remaining, 1.1);
    assert.equal(gunText(second), 'дозарядка: 1.1s [барабан 2/4]');
    const fourth = reloadState(m, shots, shots[3] + 5);
    assert.equal(fourth.pos, 4);
    assert.equal(fourth.full, true);
    assert.equal(gunText(fourth), 'перезарядка барабана: 10.1s [барабан 4/4]');
    const fifth = reloadState(m, shots, shots[4] + 1);
    assert.equal(fifth.pos, 1);
    assert.equal(fifth.full, false);
    const last = reloadState(m, shots, shots[8] + 3);
    assert.equal(last.pos, 1);
    assert.equal(gunText(last), 'орудие: готово [барабан 1/4]');
    assert.equal(gunText(reloadState(m, shots, 1)), 'орудие: готово [барабан ?/4]');
  });
});

describe('Supremacy', () => {
  const point = { id: 'A', x: 0, z: 0 };
  // A tank standing at (x, z) for the whole battle (points every second).
  const standing = (team, x, z, from = 0, eid = Math.random()) => {
    const track = [];
    for (let t = from; t <= 60; t++) track.push([t, x, z, 0]);
    return { team, track, player: { eid, team, survived: true, death_t: null } };
  };

  test('two allies alone: 2/15 a step, the point is allied in the eighth step', () => {
    const tanks = [standing(1, 1, 1), standing(1, -5, 3)];
    const capture = simulateCapture([point], tanks, 1, 20);
    const sim = capture[0];
    // owned at 7, 8, 9, 10 s: 231 + 4 × 1.56 = 237.24
    assert.equal(pointsEstimate(capture, tanks.map((k) => k.player), 1, 1, 10), 237);
    assert.equal(pointsEstimate(capture, tanks.map((k) => k.player), 2, 1, 10), 231);
    close(sim[0].progress, 2 / 15);
    assert.equal(sim[0].capturing, 1);
    close(sim[6].progress, 14 / 15);
    assert.equal(sim[6].owner, null);
    assert.equal(sim[7].owner, 1);
    assert.equal(sim[7].progress, 0);
    // the owner alone keeps the progress at 0
    assert.equal(sim[12].owner, 1);
    assert.equal(sim[12].progress, 0);
  });

  test('three allies 3/15 a step; a fourth adds nothing', () => {
    const three = [standing(1, 0, 0), standing(1, 5, 0), standing(1, 0, 5)];
    const a = simulateCapture([point], three, 1, 10)[0];
    const b = simulateCapture([point], [...three, standing(1, 5, 5)], 1, 10)[0];
    close(a[0].progress, 3 / 15);
    assert.equal(a[4].owner, 1);
    assert.deepEqual(a, b);
    assert.deepEqual(a.map((s) => s.held[1]), [0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7]);
  });

  test('tanks 30 m away or more, dead or unseen do not count', () => {
    const dead = standing(2, 0, 0);
    dead.player = { eid: 9, team: 2, survived: false, death_t: 0 };
    const sim = simulateCapture([point], [standing(2, 30, 0), dead, standing(2, 0, 0, 40)], 1, 10)[0];
    assert.ok(sim.every((s) => s.progress === 0 && s.owner === null));
  });

  test('both sides on an allied point: the enemy progress decays and the owner keeps it', () => {
    const allies = [standing(1, 0, 0), standing(1, 1, 0), standing(1, 2, 0)];
    const enemyTrack = [];
    for (let t = 0; t <= 60; t++) enemyTrack.push([t, t < 5 ? 500 : 0, 0, 0]);
    // allies leave the point at 10 s, come back at 13 s
    const leaving = allies.map((a) => ({ ...a, track: a.track.map(([t, x, z, y]) => [t, t >= 10 && t < 13 ? 500 : x, z, y]) }));
    const sim = simulateCapture([point], [...leaving, { team: 2, track: enemyTrack, player: { team: 2, survived: true } }], 1, 20)[0];
    assert.equal(sim[4].owner, 1); // taken in 5 steps by three allies
    close(sim[12].progress, 3 / 15); // 10, 11, 12: the enemy alone
    assert.equal(sim[12].capturing, 2);
    close(sim[13].progress, 2 / 15); // 13: both sides: decay
    close(sim[14].progress, 1 / 15);
    assert.equal(sim[15].progress, 0);
    assert.equal(sim[15].capturing, null);
    assert.ok(sim.slice(4).every((s) => s.owner === 1));
    assert.equal(captureAt(sim, 12.7), sim[12]);
    assert.equal(captureAt(sim, 999), sim[20]);
  });

  test('points estimate: 231 + 1.56 × seconds held + 12.5 × kills, halves up', () => {
    // A point the allies (side 1) own from the second step on, as the simulation records it.
    const steps = [0, 1, 2, 3, 4].map((t) => ({ t, owner: t >= 2 ? 1 : null, held: { 1: Math.max(0, t - 1), 2: 0 } }));
    const capture = [steps];
    const players = [
      { team: 2, survived: false, death_t: 3 },
      { team: 1, survived: false, death_t: 1 },
      { team: 2, survived: true, death_t: null },
    ];
    assert.equal(pointsEstimate(capture, players, 1, 1, 0), 231);
    // held at 2 and 3 → 231 + 3.12 + 12.5 = 246.62 → 247
    assert.equal(pointsEstimate(capture, players, 1, 1, 3), 247);
    // enemy: no points held, one kill → 243.5 → 244 (half up)
    assert.equal(pointsEstimate(capture, players, 2, 1, 3), 244);
    // ally team 2: its enemy is side 1
    assert.equal(pointsEstimate(capture, players, 2, 2, 3), 244);
  });

  test('stored points and the letters of hand-marked points', () => {
    assert.deepEqual(parseStoredPoints('[{"id":"A","x":1,"z":-2}]'), [{ id: 'A', x: 1, z: -2 }]);
    for (const bad of [null, '', 'x', '{}', '[]', '[{"id":1,"x":1,"z":2}]']) assert.equal(parseStoredPoints(bad), null);
    assert.deepEqual([0, 1, 2, 3, 4, 5, 6].map(nextPointLetter), ['A', 'B', 'C', 'D', 'E', '?', '?']);
    // Two points with the letter "?" keep their own samples.
    const sim = simulateCapture([{ id: '?', x: 0, z: 0 }, { id: '?', x: 500, z: 0 }], [standing(1, 0, 0)], 1, 20);
    assert.equal(sim.length, 2);
    assert.equal(sim[0][15].owner, 1);
    assert.equal(sim[1][15].owner, null);
  });
});

describe('texts', () => {
  const author = { eid: 1, nickname: 'Me', team: 1, platoon_id: 5, is_author: true, clan_tag: 'KRV', base_xp: 900, max_hp: 1500, survived: true, death_t: null, wait: 12.5 };
  const mate = { eid: 2, nickname: 'Mate', team: 1, platoon_id: 5 };
  const ally = { eid: 3, nickname: 'Al', team: 1, platoon_id: null };
  const foe = { eid: 4, nickname: 'Foe', team: 2, platoon_id: 5, survived: false, death_t: 125.4, max_hp: 0, base_xp: null, wait: null, clan_tag: null };
  const stranger = { eid: 5, nickname: 'X', team: null, platoon_id: null };

  test('roles and the author', () => {
    assert.deepEqual([author, mate, ally, foe, stranger].map((p) => roleOf(p, author, 1)), ['author', 'platoon', 'ally', 'platoon', 'enemy']);
    assert.equal(findAuthor([ally, { ...mate, nickname: 'Me' }], 'Me').eid, 2);
    assert.equal(findAuthor([ally], 'Me'), null);
  });

  test('clock and hit point labels', () => {
    assert.deepEqual([0, 59.99, 60, 125.4, 600].map(fmtClock), ['0:00', '0:59', '1:00', '2:05', '10:00']);
    assert.deepEqual([999, 1000, 12345].map(fmtHp), ['999', '1.0k', '12.3k']);
    assert.equal(labelText(author, { xp: true, hpMode: 'число', hp: 1234.4 }), 'Me 900xp 1234hp');
    assert.equal(labelText(author, { xp: false, hpMode: 'полоска', hp: 1234 }), 'Me');
  });

  test('hover card lines', () => {
    const gun = reloadState({ kind: 'single', reload: 10 }, [30], 33, 6.2);
    assert.deepEqual(hoverLines({ player: author, role: 'author', hp: 1200, speed: 31, dealt: 500, received: 300, duration: 240, gun }), [
      'Me [KRV]', 'союзник · автор', 'HP: 1200 / 1500', 'скорость: 31 км/ч', 'опыт: 900', 'нанёс: 500 · получил: 300',
      'в живых: 4:00 (весь бой)', 'в очереди: 12.5с', 'перезарядка: 3.2s (точно)',
    ]);
    assert.deepEqual(hoverLines({ player: foe, role: 'enemy', hp: null, speed: 0, dealt: 0, received: 0, duration: 240, gun: null }), [
      'Foe', 'противник', 'скорость: 0 км/ч', 'нанёс: 0 · получил: 0', 'в живых: 2:05',
    ]);
  });

  test('efficiency card: the author with targets, another player without', () => {
    const st = { dmg: 3639, ast: 120, blk: null, spot: 2, kills: 3, xp: 1659, shots: 15, hits: 10, pen: 7, recv: 641, hpl: 709 };
    const targets = [
      { nick: 'B', damage: 300, pen: 0, killed: false, mod_dmg: [], mod_kill: [] },
      { nick: 'A', damage: 900, pen: 3, killed: true, mod_dmg: [34, 77], mod_kill: [33] },
    ];
    const v = efficiencyView({ st }, true, targets);
    assert.equal(v.summary, '1200 урона · 1 фраг.');
    assert.deepEqual(v.tiles.map((x) => x.label), ['урон', 'фраги', 'помощь', 'засвет', 'опыт']);
    assert.deepEqual(v.notes, ['выстрелов 15 · попаданий 10 · пробитий 7', 'получено 641 · выжил (709 HP)']);
    assert.deepEqual(v.byTarget, [
      { text: 'A: 900 ур. · 3 проб. · топл.бак ✕, гусеницы, модуль 77', killed: true },
      { text: 'B: 300 ур.', killed: false },
    ]);
    const other = efficiencyView({ st: { ...st, shots: 0, hpl: 0 } }, false, targets);
    assert.equal(other.summary, '3639 урона · 3 фраг.');
    assert.deepEqual(other.notes, ['попаданий 10 · пробитий 7', 'получено 641 · уничтожен']);
    assert.equal(other.byTarget, null);
    assert.equal(efficiencyView({ st: { dmg: 10 } }, true, []).summary, '10 урона');
  });
});
