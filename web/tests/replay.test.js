// The standalone 2D replay page in a real browser: pages of simulated battles, taken from the
// agent's "/api/replay-view" route, saved to disk and opened from a file:// address with the
// network off, as a player opens a page somebody sent them.
//
// KORVANE_REPLAY_DEV=1 fills the template with web/replay/dev/make-page.mjs from the agent's
// `--parse` and `--telemetry` instead of asking the route (for a build without the route).
import { test as base, expect } from '@playwright/test';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { forge, launch, REPO } from './agent.js';
import { makePage } from '../replay/dev/make-page.mjs';

const SIM = '20240501_1200_5_1000000001.wotbreplay';
const HOSTILE = '</script><img src=x onerror="window.__owned=1">';
const DEV = process.env.KORVANE_REPLAY_DEV === '1';

// The data element of a page, changed by `fn` and written back the way the builder writes it.
function withData(html, fn) {
  const re = /(<script type="application\/json" id="replay-data">)([\s\S]*?)(<\/script>)/;
  const m = re.exec(html);
  const data = JSON.parse(m[2]);
  fn(data);
  const json = JSON.stringify(data).replace(/</g, '\\u003c');
  return html.slice(0, m.index) + m[1] + json + m[3] + html.slice(m.index + m[0].length);
}

function readData(html) {
  return JSON.parse(/id="replay-data">([\s\S]*?)<\/script>/.exec(html)[1]);
}

// One simulated battle's page, made once for the whole file.
let dir;
let html;
let data;
let agent;

base.beforeAll(async () => {
  base.setTimeout(120000);
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-replay-'));
  if (DEV) {
    const replay = path.join(dir, SIM);
    forge('battle-sim', '--out', replay, '--seed', 1, '--ending', 'clutch');
    makePage(replay, path.join(dir, 'base.html'), {});
    html = fs.readFileSync(path.join(dir, 'base.html'), 'utf8');
  } else {
    agent = await launch({ sims: [{ name: SIM, seed: 1, ending: 'clutch' }] });
    const r = await fetch(agent.url + 'api/replay-view?file=' + encodeURIComponent(SIM));
    expect(r.status, await r.clone().text().then((t) => t.slice(0, 300))).toBe(200);
    expect(r.headers.get('content-type')).toBe('text/html; charset=utf-8');
    html = await r.text();
  }
  data = readData(html);
});

base.afterAll(async () => {
  if (agent) {
    await agent.stop();
    agent.remove();
  }
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// A page opened from a file with the network off; every request but the file itself and data:
// addresses, every console error and every uncaught exception fails the test.
const test = base.extend({
  open: async ({ browser }, use) => {
    const problems = [];
    const contexts = [];
    let n = 0;
    await use(async (variant = (d) => d, { keepStorage } = {}) => {
      const file = path.join(dir, `page-${process.pid}-${n++}.html`);
      fs.writeFileSync(file, typeof variant === 'string' ? variant : withData(html, variant));
      const context = keepStorage || (await browser.newContext({ viewport: { width: 1340, height: 900 }, locale: 'ru-RU' }));
      if (!keepStorage) contexts.push(context);
      await context.setOffline(true);
      const page = await context.newPage();
      const url = 'file://' + file;
      page.on('console', (m) => m.type() === 'error' && problems.push(`console error: ${m.text()}`));
      page.on('pageerror', (e) => problems.push(`uncaught: ${e.message}`));
      page.on('request', (r) => {
        if (r.url() !== url && !r.url().startsWith('data:')) problems.push(`request: ${r.url()}`);
      });
      await page.goto(url);
      await expect(page.locator('#clock')).toContainText(' / ');
      return page;
    });
    for (const c of contexts) await c.close();
    expect(problems, 'console errors, uncaught exceptions and requests').toEqual([]);
  },
});

async function seek(page, t) {
  await page.locator('#slider').evaluate((s, v) => {
    s.value = String(v);
    s.dispatchEvent(new Event('input'));
  }, t);
}

const frame = (page) => page.evaluate(() => window.korvaneReplay.frame());
const eidOf = (nick) => String(data.data.players.find((p) => p.nickname === nick).eid);
const clock = (t) => Math.floor(t / 60) + ':' + String(Math.floor(t % 60)).padStart(2, '0');

// Seeks to the first of `times` at which the tank is on the map (alive) and answers it.
async function seekVisible(page, eid, times) {
  for (const t of times) {
    await seek(page, t);
    const p = data.data.players.find((x) => String(x.eid) === String(eid));
    const dead = p.survived === false && t >= p.death_t;
    if (!dead && (await page.evaluate((e) => window.korvaneReplay.tankPixel(e), eid))) return t;
  }
  throw new Error(`tank ${eid} is not on the map at any of ${times}`);
}

// Moves the mouse onto a tank (or clicks it) through its drawn position.
async function atTank(page, eid, click = false) {
  const px = await page.evaluate((e) => window.korvaneReplay.tankPixel(e), eid);
  expect(px, `tank ${eid} is on the map`).not.toBeNull();
  const box = await page.locator('#map').boundingBox();
  const x = box.x + px[0];
  const y = box.y + px[1];
  if (click) await page.mouse.click(x, y);
  else await page.mouse.move(x, y);
}

test('header, badge, warning, legend, settings and legend card read as written', async ({ open }) => {
  const page = await open();
  const author = data.author;
  expect(await page.title()).toBe('2D-реплей — ' + data.title);
  await expect(page.locator('h1')).toHaveText(data.title);
  expect(data.title.startsWith(author + ' — ')).toBe(true);
  await expect(page.locator('#beta')).toHaveText('BETA · В РАЗРАБОТКЕ');
  await expect(page.locator('#beta')).toHaveAttribute('title', '2D-реплей ещё не доделан и активно дорабатывается — возможны неточности и баги. Карты некоторых боёв могут отображаться перевёрнутыми, захваты врага в тумане могут не учитываться, очки Превосходства — приблизительная оценка.');
  await expect(page.locator('.sub')).toHaveText(data.mapname + ' · ' + data.dur + ' c');
  await expect(page.locator('.warn')).toHaveText('⚠ 2D-реплей ещё не доделан: возможны неточности и баги. Ориентация некоторых карт, захваты врага в тумане и очки Превосходства — приблизительны.');
  await expect(page.locator('#legend > span')).toHaveText(['Союзники (' + data.ally + ')', 'Противник', 'Автор', 'Взвод', '— прицел']);
  const labels = page.locator('#settings label:has(input[type=checkbox])');
  await expect(labels).toHaveText([
    'Своя скорость (в углу)', 'Опыт (XP)', 'Линия прицела (автор)', 'Ствол (азимут башни)', 'Корпус (стрелка)',
    'Перезарядка (кольцо, оценка)', 'Трассеры (полёт снаряда)', 'Засвет врага (вспышка)', 'Криты модулей / пожар (по врагам)',
    'Всплывающий урон (−HP над танком)', 'Подписи ников',
  ].map((s) => new RegExp('^\\s*' + s.replace(/[()]/g, '\\$&') + '$')));
  for (const box of await page.locator('#settings input[type=checkbox]').all()) await expect(box).toBeChecked();
  await expect(page.locator('.hp-choice label')).toHaveText([/полоска/, /число/, /скрыть/]);
  await expect(page.locator('.hp-choice input[value="полоска"]')).toBeChecked();
  const legend = page.locator('.legend-card');
  await expect(legend.locator('h2')).toHaveText('Обозначения на карте');
  await expect(legend).toContainText('Г — гусеницы · Д — двигатель · О — орудие · Б — боеукладка · Т — топл. бак · Ш — башня · 🔥 — пожар.');
  await expect(legend).toContainText('Пунктирные квадраты A/B/C/D — точки захвата «Превосходства» (цвет = чья точка).');
  await expect(page.locator('#play')).toHaveText('▶ Играть');
  await expect(page.locator('#clock')).toHaveText('0:00 / ' + clock(data.dur));
});

test('the switches and the hit point choice change what the map writes', async ({ open }) => {
  const page = await open();
  await seek(page, 90);
  const author = data.data.players.find((p) => p.is_author);
  let f = await frame(page);
  expect(f.labels).toContain(`${author.nickname} ${author.base_xp}xp`);
  expect(f.speed).toMatch(/^\d+ км\/ч$/);
  await page.locator('.hp-choice input[value="число"]').check();
  f = await frame(page);
  expect(f.labels.length).toBeGreaterThan(0);
  for (const l of f.labels) expect(l).toMatch(/ \d+hp$/);
  await page.locator('.hp-choice input[value="скрыть"]').check();
  await page.locator('#settings input[data-opt="xp"]').uncheck();
  f = await frame(page);
  expect(f.labels).toContain(author.nickname);
  for (const l of f.labels) expect(l).not.toMatch(/(xp|hp)$/);
  await page.locator('#settings input[data-opt="speed"]').uncheck();
  await page.locator('#settings input[data-opt="names"]').uncheck();
  f = await frame(page);
  expect(f.labels).toEqual([]);
  expect(f.speed).toBe('');
  // Every switch off still draws the battle: the band and the kill feed stay.
  for (const box of await page.locator('#settings input[type=checkbox]').all()) await box.uncheck();
  f = await frame(page);
  expect(f.centre).not.toBe('');
});

test('the battle log at chosen times: nothing yet, hits, modules, kills with and without a killer', async ({ open }) => {
  const rows = data.data.damage;
  const nick = (eid) => data.data.players.find((p) => String(p.eid) === eid).nickname;
  // A module code the page has no name for, and a victim nobody is recorded to have hit.
  const withUnknown = (d) => {
    const [r, destroyed] = d.data.damage.filter((x) => x.length > 4);
    r[4] = 77;
    r[5] = 1;
    destroyed[5] = 2;
  };
  const page = await open(withUnknown);
  const log = page.locator('#log');
  await expect(log).toHaveText('Пока пусто…');

  const first = rows[0];
  await seek(page, first[0]);
  await expect(log.locator('.row')).toHaveText([`${clock(first[0])}${nick(first[1])} → ${nick(first[2])} ${first[3]}`]);

  await seek(page, data.dur);
  const deaths = data.data.players.filter((p) => p.survived === false);
  await expect(log.locator('.row')).toHaveCount(rows.length + deaths.length);
  const texts = await log.locator('.row').allTextContents();
  // Newest first.
  const times = texts.map((s) => s.match(/^(\d+):(\d\d)/)).map((m) => Number(m[1]) * 60 + Number(m[2]));
  expect([...times].sort((a, b) => b - a)).toEqual(times);
  for (const p of deaths) {
    const limit = p.death_t + 0.4 + 1e-6;
    let killer = null;
    for (const r of rows) if (r[2] === String(p.eid) && r[0] <= limit && (!killer || r[0] >= killer[0])) killer = r;
    const want = killer ? `${clock(p.death_t)}${nick(killer[1])} ✕ ${p.nickname}` : `${clock(p.death_t)}☠ ${p.nickname}`;
    expect(texts).toContain(want);
  }
  const modules = { 31: 'двигатель', 32: 'боеукладка', 33: 'топл.бак', 34: 'гусеницы', 35: 'орудие', 36: 'башня' };
  const moduleRows = readData(withData(html, withUnknown)).data.damage.filter((r) => r.length > 4);
  expect(moduleRows.length).toBeGreaterThan(1);
  for (const r of moduleRows) {
    const name = (modules[r[4]] || 'модуль ' + r[4]) + (r[5] === 2 ? ' ✕' : '');
    expect(texts).toContain(`${clock(r[0])}${nick(r[1])} → ${nick(r[2])} ${r[3]} · ${name}`);
  }
  expect(texts.some((s) => s.endsWith('модуль 77'))).toBe(true);
  await expect(log.locator('.mod.kill').first()).toHaveCSS('color', 'rgb(224, 83, 83)');
  await expect(log.locator('.mod:not(.kill)').first()).toHaveCSS('color', 'rgb(255, 152, 0)');
  // A kill with no damage row on the victim: "☠" and the victim.
  const lone = deaths[deaths.length - 1];
  const page2 = await open((d) => {
    d.data.damage = d.data.damage.filter((r) => r[2] !== String(lone.eid));
  });
  await seek(page2, lone.death_t);
  await expect(page2.locator('#log .row').first()).toHaveText(`${clock(lone.death_t)}☠ ${lone.nickname}`);
});

test('the log stays where the reader scrolled until its entries change', async ({ open }) => {
  const page = await open();
  await seek(page, data.dur);
  const log = page.locator('#log');
  await log.evaluate((e) => { e.scrollTop = 200; });
  expect(await log.evaluate((e) => e.scrollTop)).toBeGreaterThan(0);
  await page.locator('#settings input[data-opt="names"]').uncheck();
  expect(await log.evaluate((e) => e.scrollTop)).toBeGreaterThan(0);
  await seek(page, data.dur / 2);
  expect(await log.evaluate((e) => e.scrollTop)).toBe(0);
});

test('play, pause and the slider; the end stops playback and play starts again from 0', async ({ open }) => {
  const page = await open();
  const play = page.locator('#play');
  await page.locator('#speed').selectOption('4');
  await play.click();
  await expect(play).toHaveText('⏸ Пауза');
  await expect.poll(() => page.evaluate(() => window.korvaneReplay.time())).toBeGreaterThan(2);
  await play.click();
  await expect(play).toHaveText('▶ Играть');
  const stopped = await page.evaluate(() => window.korvaneReplay.time());
  await page.waitForTimeout(300);
  expect(await page.evaluate(() => window.korvaneReplay.time())).toBe(stopped);

  await play.click();
  await seek(page, 125.3);
  await expect(play).toHaveText('▶ Играть');
  expect(await page.evaluate(() => window.korvaneReplay.time())).toBeCloseTo(125.3, 5);
  await expect(page.locator('#clock')).toHaveText('2:05 / ' + clock(data.dur));

  await seek(page, data.dur - 1);
  await page.locator('#speed').selectOption('0.5');
  await play.click();
  await expect(play).toHaveText('▶ Играть', { timeout: 5000 });
  expect(await page.evaluate(() => window.korvaneReplay.time())).toBe(data.dur);
  await play.click();
  await expect(play).toHaveText('⏸ Пауза');
  expect(await page.evaluate(() => window.korvaneReplay.time())).toBeLessThan(data.dur / 2);
});

test('the countdown before the battle starts, and none when it starts at 0.0', async ({ open }) => {
  const ms = data.data.match_start;
  expect(ms).toBeGreaterThan(2);
  const page = await open();
  expect((await frame(page)).centre).toBe('⏱ БОЙ ЧЕРЕЗ ' + Math.ceil(ms) + ' с');
  await seek(page, ms - 1.5);
  expect((await frame(page)).centre).toBe('⏱ БОЙ ЧЕРЕЗ 2 с');
  await seek(page, ms);
  expect((await frame(page)).centre).not.toContain('БОЙ ЧЕРЕЗ');
  const page2 = await open((d) => { d.data.match_start = 0.0; });
  expect((await frame(page2)).centre).not.toContain('БОЙ ЧЕРЕЗ');
});

test('hover card: the author with the recorded reload, an enemy with the estimate', async ({ open }) => {
  const page = await open();
  const author = data.data.players.find((p) => p.is_author);
  const reloads = data.data.author_reload;
  const shots = data.data.shots[String(author.eid)];
  // Just after a shot of the author, while a recorded reload time applies.
  const shot = shots.find((s) => reloads.some((r) => r[0] <= s + 0.1) && s > data.data.match_start + 5);
  await seek(page, shot + 0.5);
  await atTank(page, author.eid);
  const card = page.locator('#hover');
  await expect(card).toBeVisible();
  const lines = await card.locator('div').allTextContents();
  expect(lines[0]).toBe(author.nickname + ' [' + author.clan_tag + ']');
  expect(lines[1]).toBe('союзник · автор');
  expect(lines.some((l) => l.match(/^HP: (\d+) \/ (\d+)$/)?.[2] === String(author.max_hp))).toBe(true);
  expect(lines.some((l) => /^скорость: \d+ км\/ч$/.test(l))).toBe(true);
  expect(lines).toContain('опыт: ' + author.base_xp);
  expect(lines.some((l) => /^нанёс: \d+ · получил: \d+$/.test(l))).toBe(true);
  if (author.wait != null) expect(lines).toContain('в очереди: ' + author.wait + 'с');
  else expect(lines.join('\n')).not.toContain('в очереди');
  expect(lines[lines.length - 1]).toMatch(/^перезарядка: \d+\.\ds \(точно\)$/);

  const enemy = data.data.players.find((p) => p.team !== data.ally && p.survived === false);
  await seekVisible(page, enemy.eid, [1, 2, 3, 4, 5, 6, 8, 10, 15, 20].map((d) => enemy.death_t - d));
  await atTank(page, enemy.eid);
  const enemyLines = await card.locator('div').allTextContents();
  expect(enemyLines[1]).toBe('противник');
  expect(enemyLines).toContain('в живых: ' + clock(enemy.death_t));
  expect(enemyLines.join('\n')).not.toContain('(точно)');
  expect(enemyLines[enemyLines.length - 1]).toMatch(/^(орудие: готово|перезарядка: \d+\.\ds|дозарядка: .*|перезарядка барабана: .*)/);
  await page.mouse.move(5, 600);
  await expect(card).toBeHidden();
});

test('clicking a tank shows its card, "← автор" and an empty spot return to the author', async ({ open }) => {
  const page = await open();
  const card = page.locator('#eff');
  await expect(card.locator('h2')).toHaveText('Моя эффективность');
  const authorSt = data.data.players.find((p) => p.is_author).st;
  await expect(card.locator('.summary')).toHaveText(
    data.targets.length
      ? data.targets.reduce((s, x) => s + x.damage, 0) + ' урона · ' + data.targets.filter((x) => x.killed).length + ' фраг.'
      : authorSt.dmg + ' урона · ' + authorSt.kills + ' фраг.',
  );
  await expect(card).not.toContainText('Разбивка по целям');
  await expect(card.locator('.note').first()).toHaveText(`выстрелов ${authorSt.shots} · попаданий ${authorSt.hits} · пробитий ${authorSt.pen}получено ${authorSt.recv} · выжил (${authorSt.hpl} HP)`);

  const enemy = data.data.players.find((p) => p.team !== data.ally && p.st && p.st.dmg != null);
  await seekVisible(page, enemy.eid, [100, 90, 80, 110, 120, 70, 60, 130, 140, 50]);
  await atTank(page, enemy.eid, true);
  await expect(card.locator('h2')).toHaveText(enemy.nickname);
  await expect(card.locator('h2')).toHaveCSS('color', 'rgb(224, 83, 83)');
  await expect(card.locator('.summary')).toHaveText(enemy.st.dmg + ' урона · ' + enemy.st.kills + ' фраг.');
  await expect(card).toContainText('Разбивка по целям доступна только для автора реплея.');
  await card.locator('#back').click();
  await expect(card.locator('h2')).toHaveText('Моя эффективность');

  await atTank(page, enemy.eid, true);
  await expect(card.locator('h2')).toHaveText(enemy.nickname);
  const box = await page.locator('#map').boundingBox();
  await page.mouse.click(box.x + 700, box.y + 700);
  await expect(card.locator('h2')).toHaveText('Моя эффективность');

  // The team bar: enemies fill it from the right in the timeline's order; hovering names the tank.
  const firstEnemy = data.data.players.find((p) => p.team !== data.ally);
  await page.mouse.move(box.x + 699, box.y + 20);
  await expect(page.locator('#hover div').first()).toHaveText(firstEnemy.clan_tag ? `${firstEnemy.nickname} [${firstEnemy.clan_tag}]` : firstEnemy.nickname);
  if (firstEnemy.tank_name) {
    await expect(page.locator('#hover div').nth(1)).toHaveText(firstEnemy.tank_name + (firstEnemy.tier != null ? ' · ' + firstEnemy.tier + ' ур.' : ''));
  }
  await page.mouse.click(box.x + 699, box.y + 20);
  await expect(card.locator('h2')).toHaveText(firstEnemy.nickname);
});

test('the author\'s damage by target, and no card without an author', async ({ open }) => {
  const targets = [
    { nick: 'Maus_Pilot', damage: 1850, pen: 3, killed: true, mod_dmg: [34], mod_kill: [33] },
    { nick: 'Zeta_Prime', damage: 240, pen: 0, killed: false, mod_dmg: [99], mod_kill: [] },
  ];
  const page = await open((d) => { d.targets = targets; });
  const card = page.locator('#eff');
  await expect(card.locator('.summary')).toHaveText('2090 урона · 1 фраг.');
  await expect(card.locator('h3')).toHaveText('Урон по целям');
  await expect(card.locator('li')).toHaveText(['Maus_Pilot: 1850 ур. · 3 проб. · топл.бак ✕, гусеницы · УНИЧТОЖЕН', 'Zeta_Prime: 240 ур. · модуль 99']);
  await expect(card.locator('li .killed')).toHaveCSS('color', 'rgb(224, 83, 83)');

  const page2 = await open((d) => {
    d.author = '';
    for (const p of d.data.players) p.is_author = false;
  });
  await expect(page2.locator('#eff')).toBeHidden();
});

test('a hostile nickname is shown as text', async ({ open }) => {
  const victim = data.data.players.find((p) => p.team !== data.ally && p.survived === false);
  const page = await open((d) => {
    d.data.players.find((p) => p.eid === victim.eid).nickname = HOSTILE;
  });
  await seek(page, data.dur);
  await expect(page.locator('#log')).toContainText(HOSTILE);
  await seekVisible(page, victim.eid, [1, 2, 3, 4, 5, 6, 8, 10, 15, 20].map((d) => victim.death_t - d));
  await atTank(page, victim.eid, true);
  await expect(page.locator('#eff h2')).toHaveText(HOSTILE);
  expect(await page.locator('img').count()).toBe(0);
  expect(await page.evaluate(() => window.__owned)).toBeUndefined();
});

test('other modes: no capture points, no marking button, living tanks and team hit points', async ({ open }) => {
  const page = await open((d) => { d.mode = 0; d.mapkey = 'normandy'; });
  await expect(page.locator('#mark')).toBeHidden();
  await seek(page, data.data.match_start + 1);
  const f = await frame(page);
  const allies = data.data.players.filter((p) => p.team === data.ally);
  const enemies = data.data.players.filter((p) => p.team !== data.ally);
  const k = (v) => (v >= 1000 ? (v / 1000).toFixed(1) + 'k' : String(v));
  // Nobody has been hit yet at the start: every tank has its full hit points.
  const full = (list) => k(list.reduce((s, p) => s + p.max_hp, 0)) + ' HP';
  expect(data.data.damage[0][0]).toBeGreaterThan(data.data.match_start + 1);
  expect(f.centre).toBe(`${allies.length}:${enemies.length} ${full(allies)} ${full(enemies)}`);
});

test('a map picture replaces the grid; without one the grid is drawn', async ({ open }) => {
  // One red pixel stretched over the map area, under the translucent veil.
  const red = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGM4oaAAAAK8AQkzCN1JAAAAAElFTkSuQmCC';
  const pixel = (page) => page.evaluate(() => [...document.getElementById('map').getContext('2d').getImageData(700, 360, 1, 1).data]);
  const withPicture = await open((d) => { d.map = red; });
  await expect.poll(async () => (await pixel(withPicture))[0]).toBeGreaterThan(100);
  const [r, g] = await pixel(withPicture);
  expect(r).toBeGreaterThan(g * 2);
  const grid = await open();
  const [gr, gg, gb] = await pixel(grid);
  expect(gr).toBeLessThan(60);
  expect(Math.abs(gr - gb)).toBeLessThan(30);
  expect(gg).toBeLessThan(60);
});

test('Supremacy: built-in points, then six points marked by hand and kept in local storage', async ({ open, browser }) => {
  const normandy = (d) => { d.mode = 1; d.mapkey = 'normandy'; };
  const context = await browser.newContext({ viewport: { width: 1340, height: 900 } });
  const page = await open(normandy, { keepStorage: context });
  const mark = page.locator('#mark');
  await expect(mark).toHaveText('✏ Точки: ABCD');
  await seek(page, data.data.match_start + 1);
  expect((await frame(page)).centre).toMatch(/^≈\d+:≈\d+ очки · оценка$/);
  await seek(page, data.dur);
  const end = (await frame(page)).centre;

  await mark.click();
  await expect(mark).toHaveText('✓ Готово');
  await expect(page.locator('#hint')).toHaveText('Кликай по карте на точки захвата по порядку A, B, C, D (как в бою). Потом «Готово».');
  // A and B between two tanks of each team at their spawn points, where the countdown keeps
  // them long enough to take the point; the other four anywhere.
  const spawnPair = (allied) => {
    const team = data.data.players.filter((p) => (p.team === data.ally) === allied).map((p) => data.data.tracks[String(p.eid)][0]);
    for (const a of team) {
      for (const b of team) {
        if (a !== b && Math.hypot(a[1] - b[1], a[2] - b[2]) < 40) return [(a[1] + b[1]) / 2, (a[2] + b[2]) / 2];
      }
    }
    throw new Error('no two tanks spawn close together');
  };
  const box = await page.locator('#map').boundingBox();
  const spots = [];
  for (const allied of [true, false]) spots.push(await page.evaluate(([x, z]) => window.korvaneReplay.pixelOf(x, z), spawnPair(allied)));
  spots.push([500, 300], [300, 520], [600, 600], [120, 640]);
  for (const [x, y] of spots) await page.mouse.click(box.x + x, box.y + y);
  await expect(page.locator('#hint')).toHaveText('Отмечено: A B C D E ?. Кликай дальше или «Готово».');
  const stored = JSON.parse(await page.evaluate(() => window.localStorage.getItem('supbases_normandy')));
  expect(stored.map((p) => p.id)).toEqual(['A', 'B', 'C', 'D', 'E', '?']);
  for (const p of stored) expect(Number.isInteger(p.x) && Number.isInteger(p.z)).toBe(true);
  // Clicked pixels turned back into metres: the allied spawn lies south, the enemy's north.
  const [ax, az] = spawnPair(true);
  expect(Math.abs(stored[0].x - ax)).toBeLessThanOrEqual(2);
  expect(Math.abs(stored[0].z - az)).toBeLessThanOrEqual(2);
  expect(stored[1].z).toBeGreaterThan(0);
  await mark.click();
  await expect(mark).toHaveText('✏ Точки: ABCDE?');
  await expect(page.locator('#hint')).toBeHidden();
  expect((await frame(page)).centre).not.toBe(end);
  // Both spawn points were taken during the countdown: each side has points beyond its base 231.
  await seek(page, data.data.match_start + 20);
  const [ours, theirs] = (await frame(page)).centre.match(/\d+/g).map(Number);
  expect(ours).toBeGreaterThan(231);
  expect(theirs).toBeGreaterThan(231);
  await page.screenshot({ path: path.join(REPO, 'tests', 'browser', 'replay-supremacy.png'), fullPage: true });

  // The same map opened again finds the marked points.
  const again = await open(normandy, { keepStorage: context });
  await expect(again.locator('#mark')).toHaveText('✏ Точки: ABCDE?');

  // A map with no built-in points and nothing stored.
  const bare = await open((d) => { d.mode = 1; d.mapkey = ''; });
  await expect(bare.locator('#mark')).toHaveText('＋ Отметить точки захвата');
  await context.close();
});

test('reference screenshot: mid-battle, paused at 1:30, the mouse on the author', async ({ open }) => {
  const page = await open();
  await seek(page, 90);
  await atTank(page, data.data.players.find((p) => p.is_author).eid);
  await expect(page.locator('#hover')).toBeVisible();
  await page.screenshot({ path: path.join(REPO, 'tests', 'browser', 'replay.png'), fullPage: true });
});

test('served by the agent: the page over HTTP asks for nothing but itself', async ({ browser }) => {
  test.skip(DEV, 'the pages of this run were not made by the route');
  const context = await browser.newContext();
  const page = await context.newPage();
  const url = agent.url + 'api/replay-view?file=' + encodeURIComponent(SIM);
  const problems = [];
  page.on('console', (m) => m.type() === 'error' && problems.push(`console error: ${m.text()}`));
  page.on('pageerror', (e) => problems.push(`uncaught: ${e.message}`));
  page.on('request', (r) => r.url() !== url && !r.url().startsWith('data:') && problems.push(`request: ${r.url()}`));
  await page.goto(url);
  await expect(page.locator('h1')).toHaveText(data.title);
  await seek(page, 90);
  await expect(page.locator('#log .row').first()).toBeVisible();
  const missing = await fetch(agent.url + 'api/replay-view?file=' + encodeURIComponent('20240501_1200_5_9.wotbreplay'));
  expect(missing.status).toBe(404);
  expect(await missing.text()).toBe('реплей не найден');
  await context.close();
  expect(problems).toEqual([]);
});
