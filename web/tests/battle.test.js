// The battle page against the real agent: a battle whose replay is still on disk (a simulated
// battle with a real packet stream, so the path and the 2D replay exist), one known only from its
// battle-results file, an id nobody stored, and the battle card saved and shared.
import fs from 'node:fs';
import path from 'node:path';
import { expect, screenshot, test, waitForBattles } from './agent.js';
import { tankList } from './backend-double.js';
import { medalIds, teams } from '../src/views/battle-model.js';
import { calibration, projection } from '../src/views/battle-track.js';

const SIM = 'sim-clutch.wotbreplay';
const ROMAN = ['', 'I', 'II', 'III', 'IV', 'V', 'VI', 'VII', 'VIII', 'IX', 'X'];

async function json(request, agent, route) {
  const r = await request.get(agent.url + route);
  return { status: r.status(), body: await r.json() };
}

// The stored battles with their records, as the agent answers them.
async function records(request, agent, n) {
  await waitForBattles(request, agent, n, 60000);
  const { body } = await json(request, agent, 'api/battles');
  const out = [];
  for (const row of body.battles) {
    out.push((await json(request, agent, 'api/battle?id=' + row.arena_unique_id)).body.battle);
  }
  return out;
}

const digits = (text) => (text || '').replace(/[^\d]/g, '');

// A small red PNG made by the browser, to stand in for pictures the test agent has none of.
async function redPng(page) {
  const b64 = await page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 8; c.height = 8;
    const x = c.getContext('2d');
    x.fillStyle = '#ff0000';
    x.fillRect(0, 0, 8, 8);
    return c.toDataURL('image/png').split(',')[1];
  });
  return Buffer.from(b64, 'base64');
}

// Red, green and blue of the canvas's top-left corner, away from the path.
const corner = (canvas) => canvas.evaluate((c) => Array.from(c.getContext('2d').getImageData(2, 2, 1, 1).data.slice(0, 3)));

test.describe('battle with its replay on disk', () => {
  test.use({ agentOptions: { onboarded: true, game: { replays: 0, results: 1 }, sims: [{ name: SIM, seed: 3, ending: 'clutch' }] } });

  test('shows the record, both teams as the agent stores them, the path, the 2D replay and the game', async ({ page, agent, request }) => {
    test.slow(); // the simulated battle is forged for this test
    const all = await records(request, agent, 2);
    const record = all.find((r) => r.replay_file === SIM);
    expect(record, 'the simulated battle is stored with its replay').toBeTruthy();
    expect(record.replay_available).toBe(true);
    const id = record.arena_unique_id;
    const track = await json(request, agent, 'api/track?id=' + id);
    expect(track.status).toBe(200);

    await page.goto(agent.url + '#/battle/' + id);
    const head = page.locator('.battle-head');
    await expect(head.locator('h1')).toContainText(record.battle.map_name);
    await expect(head.locator('h1')).toContainText({ victory: 'Победа', defeat: 'Поражение', draw: 'Ничья' }[record.battle.result]);

    // Every player in the right team, with the figures of the record and the tank the reference names.
    const ownTeam = record.players.find((p) => p.account_id === record.author.account_id).team;
    const tables = { own: page.locator('.team.own tbody tr'), enemy: page.locator('.team.enemy tbody tr') };
    await expect(tables.own).toHaveCount(record.players.filter((p) => p.team === ownTeam).length);
    await expect(tables.enemy).toHaveCount(record.players.filter((p) => p.team !== ownTeam).length);
    for (const p of record.players) {
      const side = p.team === ownTeam ? 'own' : 'enemy';
      const row = page.locator(`.team.${side} tbody tr[data-account="${p.account_id}"]`);
      await expect(row.locator('.nick')).toHaveText(p.nickname);
      expect(digits(await row.locator('.c-damage').textContent())).toBe(String(p.damage_dealt));
      expect(digits(await row.locator('.c-kills').textContent())).toBe(String(p.enemies_destroyed));
      expect(digits(await row.locator('.c-xp').textContent())).toBe(String(p.base_xp));
      await expect(row.locator('.c-alive')).toContainText(p.survived ? '✓' : '✕');
      const tank = tankList.find((t) => t.tankId === p.tank_id);
      await expect(row.locator('.tank-name')).toHaveText(tank ? tank.name : '#' + p.tank_id);
      if (tank) await expect(row.locator('.tank-tier')).toHaveText(ROMAN[tank.tier]);
    }
    await expect(page.locator('.team.own tr.me .nick')).toHaveText(record.author.nickname);

    // The path is drawn: as many points as the track has, and the line's colours on the canvas.
    const canvas = page.locator('.battle-track canvas');
    await expect(canvas).toHaveAttribute('data-points', String(track.body.points.length));
    await expect(canvas).not.toHaveClass(/pending/);
    const lit = await canvas.evaluate((c) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i + 1] > 140 && d[i] > 80) n++;
      return n;
    });
    expect(lit, 'pixels of the path on the canvas').toBeGreaterThan(200);
    // The test agent has no picture of the map: a dark grid lies under the path.
    const [r, g, b] = await corner(canvas);
    expect(Math.max(r, g, b)).toBeLessThan(60);

    // The 2D replay opens in a new tab from the agent's own route.
    const view = page.getByRole('link', { name: '2D-реплей' });
    await expect(view).toHaveAttribute('target', '_blank');
    const href = await view.getAttribute('href');
    expect(href).toBe('/api/replay-view?file=' + encodeURIComponent(SIM));

    await screenshot(page, 'battle');

    // Watching in the game asks the desktop to open the replay file, and the page says so.
    await page.getByRole('button', { name: 'Смотреть в игре' }).click();
    await expect(page.locator('.play-result')).toHaveText(`Реплей ${SIM} открыт в игре.`);
    await expect.poll(() => agent.opened().some((line) => line.endsWith(path.sep + SIM))).toBe(true);

    await page.locator('.battle-teams').scrollIntoViewIfNeeded();
    await screenshot(page, 'battle-teams');

    // With a picture of the map, the picture lies under the path.
    const red = await redPng(page);
    await page.route('**/api/map?*', (route) => route.fulfill({ status: 200, contentType: 'image/jpeg', body: red }));
    await page.reload();
    await expect(canvas).not.toHaveClass(/pending/);
    const [r2, g2] = await corner(canvas);
    expect(r2 - g2, 'the red picture under the veil').toBeGreaterThan(80);
  });

  // The agent does not serve "/api/replay-view" yet (it answers "нет такого адреса"); the page's
  // link is checked above, the page behind it once the route exists.
  test('the 2D replay link opens the battle on the map', async ({ page, agent, request }) => {
    const [record] = (await records(request, agent, 2)).filter((r) => r.replay_file === SIM);
    await page.goto(agent.url + '#/battle/' + record.arena_unique_id);
    const link = page.getByRole('link', { name: '2D-реплей' });
    const opened = page.context().waitForEvent('page');
    await link.click();
    const tab = await opened;
    await tab.waitForLoadState('domcontentloaded');
    expect(tab.url()).toBe(agent.url + 'api/replay-view?file=' + encodeURIComponent(SIM));
    await expect(tab).toHaveTitle(/^2D-реплей — /);
    const data = JSON.parse(await tab.locator('#replay-data').textContent());
    expect(data.data.players.length).toBe(14);
    await tab.close();
  });
});

test.describe('battle known only from its results file', () => {
  test.use({ agentOptions: { onboarded: true, game: { replays: 0, results: 1 } } });

  test('says calmly that the replay is gone, offers no 2D replay, and still shows every figure', async ({ page, agent, request }) => {
    const [record] = await records(request, agent, 1);
    expect(record.replay_available).toBe(false);
    const id = record.arena_unique_id;
    const { body: rowsBody } = await json(request, agent, 'api/battles');
    const row = rowsBody.battles.find((r) => r.arena_unique_id === id);

    // The agent has an icon for one medal only; the others are named in text.
    await page.goto(agent.url + '#/settings');
    const red = await redPng(page);
    await page.route('**/api/medal-icon?id=mainGun', (route) => route.fulfill({ status: 200, contentType: 'image/png', body: red }));
    await page.goto(agent.url + '#/battle/' + id);
    await expect(page.locator('.battle-track')).toContainText('Реплея этого боя больше нет на диске');
    await expect(page.locator('.battle-track canvas')).toHaveCount(0);
    await expect(page.getByRole('link', { name: '2D-реплей' })).toHaveCount(0);
    await expect(page.getByRole('button', { name: 'Смотреть в игре' })).toBeDisabled();

    // The author's targets, stripes and medals as the record and the catalogues name them.
    const targets = page.locator('.battle-targets tbody tr');
    await expect(targets).toHaveCount(record.author.personal_targets.length);
    for (const [i, x] of record.author.personal_targets.entries()) {
      const cells = targets.nth(i).locator('td');
      await expect(cells.nth(0)).toHaveText(x.target_nickname ?? '#' + x.target_ref);
      expect(digits(await cells.nth(2).textContent())).toBe(String(x.damage));
    }
    await expect(page.locator('.stripe')).toHaveCount(record.author.stripes.length);
    expect(row.medals.length).toBeGreaterThan(0);
    const medals = page.locator('.battle-body .medals .medal');
    await expect(medals).toHaveCount(row.medals.length);
    // The double's catalogue names its medals "Медаль <id>"; an id it does not list stays an id.
    const known = ['warrior', 'invader', 'defender', 'steelwall', 'supporter', 'scout', 'mainGun', 'markOfMastery',
      'markOfMasteryI', 'markOfMasteryII', 'markOfMasteryIII', 'medalKay', 'medalRadleyWalters', 'medalPascucci'];
    for (const [i, m] of row.medals.entries()) {
      const name = known.includes(m) ? 'Медаль ' + m : m;
      await expect(medals.nth(i)).toHaveAttribute('title', new RegExp('^' + name));
      if (m === 'mainGun') await expect(medals.nth(i).locator('img')).toHaveAttribute('alt', name);
      else await expect(medals.nth(i)).toHaveText(name);
    }
    expect(row.medals).toContain('mainGun');
    // No "undefined", "NaN" or "[object" anywhere on the page.
    await expect(page.locator('main')).not.toContainText(/undefined|NaN|\[object/);
    await screenshot(page, 'battle-no-replay');
  });

  test('an id nobody stored reads "battle not found" in either language', async ({ page, agent, request }) => {
    for (const [lang, text] of [['ru', 'Бой не найден'], ['en', 'Battle not found']]) {
      const r = await request.post(agent.url + 'api/config', { data: { ui_lang: lang } });
      expect(r.status()).toBe(200);
      await page.goto(agent.url + '#/battle/424242424242');
      await page.reload();
      await expect(page.locator('html')).toHaveAttribute('lang', lang);
      await expect(page.locator('.battle-missing h1')).toHaveText(text);
      await expect(page.locator('.battle-body')).toHaveCount(0);
      if (lang === 'en') await screenshot(page, 'battle-missing');
    }
  });

  test('Escape and the back link return to the journal', async ({ page, agent, request }) => {
    const [record] = await records(request, agent, 1);
    for (const leave of ['Escape', 'link']) {
      await page.goto(agent.url + '#/journal');
      await page.evaluate((id) => { location.hash = '#/battle/' + id; }, record.arena_unique_id);
      await expect(page.locator('.battle-head')).toBeVisible();
      if (leave === 'Escape') await page.keyboard.press('Escape');
      else await page.getByRole('link', { name: '← К журналу' }).click();
      await expect(page).toHaveURL(/#\/journal$/);
    }
  });

  test('the battle card is saved as a PNG in the home folder and shared through the agent', async ({ page, agent, request }) => {
    const [record] = await records(request, agent, 1);
    const id = record.arena_unique_id;
    await page.goto(agent.url + '#/battle/' + id);
    await expect(page.locator('.battle-head')).toBeVisible();

    await page.getByRole('button', { name: 'Сохранить карточку' }).click();
    const saved = path.join(agent.home, `korvane-battle-${id}.png`);
    await expect(page.locator('.save-result')).toHaveText(`Карточка сохранена: ${saved}`);
    const png = fs.readFileSync(saved);
    expect(png.subarray(0, 8).toString('hex')).toBe('89504e470d0a1a0a');
    expect([png.readUInt32BE(16), png.readUInt32BE(20)]).toEqual([1200, 630]);

    await page.getByRole('button', { name: 'Поделиться' }).click();
    await expect(page.locator('.share-result input')).toHaveValue('https://korvane.example/s/abc123');
    const sent = agent.backend.requests.find((r) => r.path === '/api/share');
    expect(sent.body).toMatchObject({ kind: 'battle', arena_unique_id: id, lang: 'ru' });
    expect(sent.body.title).toContain(record.battle.map_name);
    expect(Buffer.from(sent.body.image_base64.replace(/^data:image\/png;base64,/, ''), 'base64').equals(png)).toBe(true);
  });
});

test.describe('sharing without the backend', () => {
  test.use({ agentOptions: { onboarded: true, backend: 'refused', game: { replays: 0, results: 1 } } });

  test('a refused backend gives a calm message, not an error', async ({ page, agent, request }) => {
    const [record] = await records(request, agent, 1);
    await page.goto(agent.url + '#/battle/' + record.arena_unique_id);
    await page.getByRole('button', { name: 'Поделиться' }).click();
    await expect(page.locator('.share-result')).toHaveText('Сервис обмена сейчас недоступен. Карточку можно сохранить и отправить самому.');
    // Without the reference the tanks keep the names the record has, else their ids.
    await expect(page.locator('.team.own tr.me .tank-name')).toHaveText('#' + record.players.find((p) => p.account_id === record.author.account_id).tank_id);
  });
});

// The page's own reading of a record, without a browser.
test.describe('battle record as the page reads it', () => {
  const p = (account_id, team, platoon_id, damage_dealt) => ({ account_id, team, platoon_id, damage_dealt, nickname: 'n' + account_id });

  test('teams: the author\'s first, others by number, players without a team last; platoons marked per team', () => {
    const cases = [
      {
        name: 'author in team 2 with a platoon mate',
        record: { author: { account_id: 5, team: 2 }, players: [p(1, 1, 7, 900), p(2, 1, null, 800), p(3, 1, 7, 10), p(5, 2, 9, 500), p(6, 2, 9, 400), p(8, 2, 4, 300), p(9, null, null, 0)] },
        order: [[2, [5, 6, 8]], [1, [1, 2, 3]], [null, [9]]],
        marks: { 5: 1, 6: 1, 8: 2, 1: 1, 2: null, 3: 1, 9: null },
        mates: [6],
      },
      {
        name: 'author missing from the roster: the record\'s team decides',
        record: { author: { account_id: 77, team: 1 }, players: [p(4, 2, null, 1), p(3, 1, null, 2)] },
        order: [[1, [3]], [2, [4]]],
        marks: { 3: null, 4: null },
        mates: [],
      },
      {
        name: 'no players at all',
        record: { author: { account_id: 1, team: 1 }, players: null },
        order: [],
        marks: {},
        mates: [],
      },
    ];
    for (const c of cases) {
      const got = teams(c.record);
      expect(got.map((g) => [g.team, g.players.map((x) => x.account_id)]), c.name).toEqual(c.order);
      const all = got.flatMap((g) => g.players);
      expect(Object.fromEntries(all.map((x) => [x.account_id, x.platoon_mark])), c.name).toEqual(
        Object.fromEntries(Object.entries(c.marks).map(([k, v]) => [Number(k), v])),
      );
      expect(all.filter((x) => x.is_mate).map((x) => x.account_id), c.name).toEqual(c.mates);
      expect(got.filter((g) => g.own).length, c.name).toBeLessThanOrEqual(1);
    }
    const [own] = teams(cases[0].record);
    expect(own.totals).toMatchObject({ damage_dealt: 1200, alive: 0 });
  });

  test('medals: the journal row\'s list, else the earned ones, with the mastery badge first', () => {
    const cases = [
      [{ author: { earned_achievements: ['warrior'], mastery: 0 } }, null, ['warrior']],
      [{ author: { earned_achievements: ['warrior'], mastery: 2 } }, null, ['markOfMasteryII', 'warrior']],
      [{ author: { earned_achievements: ['warrior'], mastery: 4 } }, { medals: ['markOfMastery', 'mainGun'] }, ['markOfMastery', 'mainGun']],
      [{ author: { earned_achievements: null, mastery: null } }, { medals: [] }, []],
    ];
    for (const [record, row, want] of cases) expect(medalIds(record, row)).toEqual(want);
  });

  test('the path lands inside the map\'s calibrated frame, north up', () => {
    expect(calibration('Winter Malinovka')).toEqual([0.499, 0.5, 0.447, 0.451]);
    expect(calibration("Dynasty's Pearl")).toEqual([0.5, 0.5, 0.44, 0.44]);
    const track = { bounds: [-300, -100, 200, 250], points: [] };
    const at = projection(track, 'Canyon', 1000);
    const [cx, cy] = at(0, 0);
    expect([cx, cy]).toEqual([499, 500]);
    const [, north] = at(0, 250);
    expect(north).toBeLessThan(cy);
    const [west] = at(-300, 0);
    expect(west).toBeCloseTo(499 - (300 / (300 * 1.04)) * 440, 6);
    // A tank that hardly moved is not blown up to fill the map.
    const still = projection({ bounds: [-5, -5, 5, 5] }, 'Canyon', 1000);
    expect(still(5, 0)[0] - 499).toBeLessThan(20);
  });
});
