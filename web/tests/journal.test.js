// The journal on a history of 10,000 battles: the rows say what the agent stored, the grid keeps
// only the rows in sight in the page however far it scrolls, search and filters narrow the list to
// exactly the battles that match, and a row opens its battle. Expected values are computed here
// from the agent's own /api/battles, never copied from the page.
import { expect, screenshot, test } from './agent.js';
import { tankList } from './backend-double.js';

const TANKS = new Map(tankList.map((t) => [t.tankId, t]));
const ROMAN = ['', 'I', 'II', 'III', 'IV', 'V', 'VI', 'VII', 'VIII', 'IX', 'X'];
const RESULT = { victory: 'Победа', defeat: 'Поражение', draw: 'Ничья' };
const STATUS = { pending: 'В очереди', sent: 'Отправлен', rejected: 'Отклонён' };
const ROOM = { regular: 'Обычный', rating: 'Рейтинговый', skirmish: 'Стычка', gravity: 'Гравитация', realistic: 'Реалистичный' };

// The page runs in ru-RU with the clock in UTC (playwright.config.js).
const number = (n) => new Intl.NumberFormat('ru-RU', { maximumFractionDigits: 0 }).format(n);
const percent = (n) => new Intl.NumberFormat('ru-RU', { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(n) + '%';
const day = (iso) => iso.slice(8, 10) + '.' + iso.slice(5, 7) + '.' + iso.slice(0, 4);
const clock = (iso) => iso.slice(11, 16);
const mapText = (name) => name.replace(/^карта #/, 'карта №');
const tankText = (row) => TANKS.get(row.tank_id)?.name ?? row.tank_name;
const battlesWord = (m) => (m % 10 === 1 && m % 100 !== 11 ? 'боя' : 'боёв');
const countText = (n, m) => `${number(n)} из ${number(m)} ${battlesWord(m)}`;

// Newest finished battle first; the agent's own order (newest stored first) among equal times.
function journalOrder(rows) {
  return rows.map((row, i) => ({ row, i, t: Date.parse(row.finished_at) }))
    .sort((a, b) => (b.t - a.t) || (a.i - b.i)).map((e) => e.row);
}

async function storedBattles(request, agent) {
  const r = await request.get(agent.url + 'api/battles');
  expect(r.ok()).toBe(true);
  return journalOrder((await r.json()).battles);
}

async function openJournal(page, agent) {
  await page.goto(agent.url + '#/journal');
  await expect(page.locator('#journal-grid [role=row][data-id]').first()).toBeVisible({ timeout: 30000 });
}

// The ids of the rows the player can see, top to bottom.
function idsInSight(page) {
  return page.locator('#journal-grid').evaluate((grid) => {
    const box = grid.getBoundingClientRect();
    const head = grid.querySelector('.jhead').getBoundingClientRect().bottom;
    return [...grid.querySelectorAll('[role=row][data-id]')]
      .filter((r) => { const b = r.getBoundingClientRect(); return b.top >= head - 1 && b.bottom <= box.bottom + 1; })
      .sort((a, b) => Number(a.getAttribute('aria-rowindex')) - Number(b.getAttribute('aria-rowindex')))
      .map((r) => r.dataset.id);
  });
}

const rowsInDom = (page) => page.locator('#journal-grid [role=row][data-id]').count();

async function scrollGridTo(page, where) {
  await page.locator('#journal-grid').evaluate((grid, w) => { grid.scrollTop = w === 'end' ? grid.scrollHeight : w; }, where);
}

test.describe('journal on 10,000 battles', () => {
  test.use({ agentOptions: { store: 10000, onboarded: true } });
  // Each test starts an agent over the large store and walks the list more than once; on two
  // shared cores that takes longer than the usual limit.
  test.describe.configure({ timeout: 240000 });

  test('rows show the stored battles newest first with their date, map, tank, result, figures, medals and upload status', async ({ page, agent, request }) => {
    const battles = await storedBattles(request, agent);
    expect(battles).toHaveLength(10000);
    await openJournal(page, agent);
    await expect(page.locator('.jcount')).toHaveText(countText(10000, 10000));

    const seen = await idsInSight(page);
    expect(seen.length).toBeGreaterThan(5);
    expect(seen).toEqual(battles.slice(0, seen.length).map((b) => b.arena_unique_id));

    // Medal names come from the catalogue and the icons from the agent (which has none here, so
    // each medal is named in words); wait for both before reading the cells.
    const medalNames = (id) => page.locator(`[data-id="${id}"] .medal:not(.more)`).evaluateAll((list) => list.map((m) =>
      (m.classList.contains('pending') ? null : m.querySelector('img')?.alt || m.textContent)));
    const withMedal = battles.slice(0, seen.length).find((b) => b.medals.length);
    await expect.poll(() => medalNames(withMedal.arena_unique_id)).toEqual(withMedal.medals.slice(0, 4).map((id) => 'Медаль ' + id));

    for (const b of battles.slice(0, seen.length)) {
      const cells = page.locator(`[data-id="${b.arena_unique_id}"] [role=gridcell]`);
      const tank = TANKS.get(b.tank_id);
      await expect(cells).toHaveText([
        `${day(b.finished_at)}${clock(b.finished_at)}`,
        `${mapText(b.map_name)}${ROOM[b.room_type]}`,
        `${ROMAN[tank.tier]}${tank.name}`,
        RESULT[b.result],
        number(b.damage_dealt),
        number(b.xp_total),
        b.medals.length > 4 ? new RegExp(`ещё ${b.medals.length - 4}$`) : /^(?!.*ещё)/,
        STATUS[b.status],
      ], { useInnerText: false });
      await expect.poll(() => medalNames(b.arena_unique_id)).toEqual(b.medals.slice(0, 4).map((id) => 'Медаль ' + id));
      await expect(cells.nth(3)).toHaveClass(new RegExp(`\\b${b.result}\\b`));
    }
    // The figures over all rows.
    const wins = battles.filter((b) => b.result === 'victory').length;
    const damage = battles.reduce((s, b) => s + b.damage_dealt, 0) / battles.length;
    await expect(page.locator('.jf-battles')).toHaveText(number(10000));
    await expect(page.locator('.jf-winrate')).toHaveText(percent((100 * wins) / battles.length));
    await expect(page.locator('.jf-damage')).toHaveText(number(damage));
    await expect(page.locator('.journal')).not.toContainText(/undefined|NaN|\[object/);
    await page.waitForLoadState('networkidle');
    await screenshot(page, 'journal');
  });

  test('the grid keeps only the rows in sight in the page and scrolls to the oldest battle', async ({ page, agent, request }) => {
    const battles = await storedBattles(request, agent);
    const oldest = battles[battles.length - 1].arena_unique_id;
    await openJournal(page, agent);
    const grid = page.locator('#journal-grid');
    await expect(grid).toHaveAttribute('aria-rowcount', String(battles.length + 1));
    const first = await rowsInDom(page);
    expect(first).toBeLessThan(40);

    // The mouse wheel: a long way down, the rows drawn stay few and are the ones in sight.
    await grid.hover();
    for (let i = 0; i < 25; i++) await page.mouse.wheel(0, 1200);
    await expect.poll(() => grid.evaluate((g) => g.scrollTop)).toBeGreaterThan(20000);
    await expect.poll(async () => {
      const seen = await idsInSight(page);
      const top = await grid.evaluate((g) => Math.ceil(g.scrollTop / 44));
      return seen.slice(0, 3).join() === battles.slice(top, top + 3).map((b) => b.arena_unique_id).join();
    }).toBe(true);
    expect(await rowsInDom(page)).toBeLessThan(40);

    // The scroll bar, all the way down: the last row is the oldest battle.
    await scrollGridTo(page, 'end');
    await expect.poll(async () => (await idsInSight(page)).at(-1)).toBe(oldest);
    expect(await rowsInDom(page)).toBeLessThan(40);
    await expect(page.locator(`[data-id="${oldest}"] [role=gridcell]`).first()).toHaveText(
      `${day(battles.at(-1).finished_at)}${clock(battles.at(-1).finished_at)}`);

    // The keyboard: Home, End, arrows and pages move the current row and keep it in sight.
    await grid.focus();
    const current = async () => {
      const id = await grid.getAttribute('aria-activedescendant');
      return id ? page.locator('#' + id).getAttribute('data-id') : null;
    };
    await page.keyboard.press('Home');
    await expect.poll(current).toBe(battles[0].arena_unique_id);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowUp');
    await expect.poll(current).toBe(battles[1].arena_unique_id);
    const page1 = (await idsInSight(page)).length;
    await page.keyboard.press('PageDown');
    const afterPage = await current();
    const movedBy = battles.findIndex((b) => b.arena_unique_id === afterPage) - 1;
    expect(movedBy).toBeGreaterThanOrEqual(page1 - 2);
    expect(movedBy).toBeLessThanOrEqual(page1);
    expect(await idsInSight(page)).toContain(afterPage);
    await page.keyboard.press('PageUp');
    await expect.poll(current).toBe(battles[1].arena_unique_id);
    await page.keyboard.press('End');
    await expect.poll(current).toBe(oldest);
    expect(await idsInSight(page)).toContain(oldest);
    expect(await rowsInDom(page)).toBeLessThan(40);
  });

  // Each case: what the player does, and which stored battles must remain.
  const cases = [
    { name: 'search by map', q: 'canyon', keep: (b) => b.map_name === 'Canyon' },
    { name: 'search in capitals, two words, map and tank', q: 'CANYON  Leopard', keep: (b) => b.map_name === 'Canyon' && b.tank_id === 14609 },
    { name: 'search by medal name', q: 'медаль steelwall', keep: (b) => b.medals.includes('steelwall') },
    { name: 'search by day', q: '20.01.2024', keep: (b) => b.finished_at.startsWith('2024-01-20') },
    { name: 'search by result word', q: 'ничья', keep: (b) => b.result === 'draw' },
    { name: 'result filter', select: { 'Исход': 'Поражение' }, keep: (b) => b.result === 'defeat' },
    { name: 'room type filter', select: { 'Тип боя': 'Рейтинговый' }, keep: (b) => b.room_type === 'rating' },
    { name: 'tank filter', select: { 'Танк': 'X · Object 268' }, keep: (b) => b.tank_id === 60417 },
    { name: 'map filter', select: { 'Карта': 'Mines' }, keep: (b) => b.map_name === 'Mines' },
    { name: 'unknown map', select: { 'Карта': 'карта №99' }, keep: (b) => b.map_name === 'карта #99' },
    { name: 'date range', dates: ['2024-01-05', '2024-01-09'], keep: (b) => b.finished_at >= '2024-01-05' && b.finished_at < '2024-01-10' },
    { name: 'date from only', dates: ['2024-01-20', ''], keep: (b) => b.finished_at >= '2024-01-20' },
    {
      name: 'filters and search together', q: 'гравитация', select: { 'Исход': 'Победа', 'Танк': 'IV · A-20' },
      keep: (b) => b.room_type === 'gravity' && b.result === 'victory' && b.tank_id === 2049,
    },
  ];

  test('search and every filter narrow the list to exactly the matching battles', async ({ page, agent, request }) => {
    const battles = await storedBattles(request, agent);
    await openJournal(page, agent);
    const clear = page.getByRole('button', { name: 'Сбросить фильтры' });
    await expect(clear).toHaveCount(0);

    for (const c of cases) {
      await test.step(c.name, async () => {
        const expected = battles.filter(c.keep);
        expect(expected.length, 'the case keeps some battles but not all').toBeGreaterThan(0);
        expect(expected.length).toBeLessThan(battles.length);
        if (c.q) await page.getByRole('searchbox', { name: 'Поиск по боям' }).pressSequentially(c.q, { delay: 5 });
        for (const [label, option] of Object.entries(c.select || {})) {
          await page.getByRole('combobox', { name: label, exact: true }).selectOption({ label: option });
        }
        if (c.dates) {
          if (c.dates[0]) await page.getByLabel('Бои начиная с даты').fill(c.dates[0]);
          if (c.dates[1]) await page.getByLabel('Бои по дату включительно').fill(c.dates[1]);
        }
        await expect(page.locator('.jcount')).toHaveText(countText(expected.length, battles.length));
        const top = await idsInSight(page);
        expect(top).toEqual(expected.slice(0, top.length).map((b) => b.arena_unique_id));
        await scrollGridTo(page, 'end');
        await expect.poll(async () => (await idsInSight(page)).at(-1)).toBe(expected.at(-1).arena_unique_id);
        const wins = expected.filter((b) => b.result === 'victory').length;
        await expect(page.locator('.jf-battles')).toHaveText(number(expected.length));
        await expect(page.locator('.jf-winrate')).toHaveText(percent((100 * wins) / expected.length));
        await expect(page.locator('.jf-damage')).toHaveText(number(expected.reduce((s, b) => s + b.damage_dealt, 0) / expected.length));

        await clear.click();
        await expect(page.locator('.jcount')).toHaveText(countText(battles.length, battles.length));
        await expect(page.getByRole('searchbox', { name: 'Поиск по боям' })).toHaveValue('');
        await scrollGridTo(page, 0);
      });
    }
  });

  test('a search that matches nothing says so and clears back to every battle', async ({ page, agent }) => {
    await openJournal(page, agent);
    await page.getByRole('searchbox', { name: 'Поиск по боям' }).fill('нет такой карты');
    await expect(page.locator('.jempty')).toContainText('Ни один бой не подходит');
    await expect(page.locator('#journal-grid')).toHaveCount(0);
    await page.locator('.jempty').getByRole('button', { name: 'Сбросить фильтры' }).click();
    await expect(page.locator('.jcount')).toHaveText(countText(10000, 10000));
    await expect(page.locator('#journal-grid [role=row][data-id]').first()).toBeVisible();
  });

  test('a click or Enter on a row opens that battle, and coming back keeps the place', async ({ page, agent, request }) => {
    const battles = await storedBattles(request, agent);
    await openJournal(page, agent);
    await page.locator(`[data-id="${battles[2].arena_unique_id}"]`).click();
    await expect(page).toHaveURL(new RegExp(`#/battle/${battles[2].arena_unique_id}$`));
    await page.goBack();
    await expect(page).toHaveURL(/#\/journal$/);

    // Filter, go down with the keyboard, open with Enter.
    await page.getByRole('combobox', { name: 'Исход', exact: true }).selectOption('draw');
    const draws = battles.filter((b) => b.result === 'draw');
    const grid = page.locator('#journal-grid');
    await grid.focus();
    await page.keyboard.press('Home');
    for (let i = 0; i < 30; i++) await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await expect(page).toHaveURL(new RegExp(`#/battle/${draws[30].arena_unique_id}$`));
    await page.goBack();
    await expect(page.locator('.jcount')).toHaveText(countText(draws.length, battles.length));
    await expect(page.getByRole('combobox', { name: 'Исход', exact: true })).toHaveValue('draw');
    const back = await grid.getAttribute('aria-activedescendant');
    await expect(page.locator('#' + back)).toHaveAttribute('data-id', draws[30].arena_unique_id);
    expect(await idsInSight(page)).toContain(draws[30].arena_unique_id);
  });

  test('at 900x600 the journal fits the window and its list scrolls on its own', async ({ page, agent }) => {
    await page.setViewportSize({ width: 900, height: 600 });
    await openJournal(page, agent);
    const sizes = await page.evaluate(() => ({
      page: document.documentElement.scrollHeight, window: innerHeight,
      wide: document.documentElement.scrollWidth, width: innerWidth,
    }));
    expect(sizes.page).toBeLessThanOrEqual(sizes.window);
    expect(sizes.wide).toBeLessThanOrEqual(sizes.width);
    expect((await idsInSight(page)).length).toBeGreaterThanOrEqual(5);
    await page.waitForLoadState('networkidle');
    await screenshot(page, 'journal-900x600');
  });
});

test.describe('journal in English', () => {
  test.use({ agentOptions: { store: 200, onboarded: true, config: { ui_lang: 'en' } } });

  test('words, numbers and dates follow the language', async ({ page, agent, request }) => {
    const battles = await storedBattles(request, agent);
    await openJournal(page, agent);
    await expect(page.locator('.jcount')).toHaveText(`${battles.length} of ${battles.length} battles`);
    const b = battles[0];
    const cells = page.locator(`[data-id="${b.arena_unique_id}"] [role=gridcell]`);
    const en = { victory: 'Victory', defeat: 'Defeat', draw: 'Draw' };
    await expect(cells.nth(3)).toHaveText(en[b.result]);
    await expect(cells.nth(0)).toHaveText(`${b.finished_at.slice(8, 10)}/${b.finished_at.slice(5, 7)}/${b.finished_at.slice(0, 4)}${clock(b.finished_at)}`);
    await expect(cells.nth(7)).toHaveText({ pending: 'Queued', sent: 'Sent', rejected: 'Rejected' }[b.status]);
    await expect(page.getByRole('columnheader')).toHaveText(['Date', 'Map', 'Tank', 'Result', 'Damage', 'XP', 'Medals', 'Upload']);
    await page.getByRole('searchbox', { name: 'Search the battles' }).fill('victory');
    const wins = battles.filter((x) => x.result === 'victory').length;
    await expect(page.locator('.jcount')).toHaveText(`${wins} of ${battles.length} battles`);
  });
});

test.describe('journal of a new player', () => {
  test.use({ agentOptions: { onboarded: true } });

  test('with no battles it says so and points to the setup', async ({ page, agent }) => {
    await page.goto(agent.url + '#/journal');
    await expect(page.locator('.jempty')).toContainText('Боёв пока нет');
    await expect(page.locator('#journal-grid')).toHaveCount(0);
    await page.locator('.jempty').getByRole('link', { name: 'Перейти к подключению' }).click();
    await expect(page).toHaveURL(/#\/onboarding$/);
  });
});

// The journal's row preparation on its own (no agent, no browser): the order of rows without a
// finish time, the search folding and the day bounds, which the large store does not exercise.
test.describe('journal rows', () => {
  const row = (id, finished, extra = {}) => ({ arena_unique_id: id, finished_at: finished, ...extra });
  const words = (r) => [r.map_name, r.tank_name];

  test('newest finished first; a row without a time stays after the row stored before it', async () => {
    const { buildEntries } = await import('../src/views/journal-rows.js');
    const cases = [
      { name: 'already in order', rows: [row('a', '2024-01-03T10:00:00+00:00'), row('b', '2024-01-02T10:00:00+00:00')], order: ['a', 'b'] },
      { name: 'out of order', rows: [row('a', '2024-01-01T10:00:00+00:00'), row('b', '2024-01-03T10:00:00+00:00'), row('c', '2024-01-02T10:00:00+00:00')], order: ['b', 'c', 'a'] },
      { name: 'equal times keep the order given', rows: [row('a', '2024-01-01T10:00:00+00:00'), row('b', '2024-01-01T10:00:00+00:00')], order: ['a', 'b'] },
      {
        name: 'no time: after its predecessor, also when that one moves',
        rows: [row('a', '2024-01-01T10:00:00+00:00'), row('x', null), row('b', '2024-01-03T10:00:00+00:00')],
        order: ['b', 'a', 'x'],
      },
      { name: 'no time at the top stays on top', rows: [row('x', null), row('a', '2024-01-01T10:00:00+00:00')], order: ['x', 'a'] },
      { name: 'times as seconds', rows: [row('a', 1700000000), row('b', 1700000100)], order: ['b', 'a'] },
    ];
    for (const c of cases) {
      expect(buildEntries(c.rows, words).map((e) => e.id), c.name).toEqual(c.order);
    }
  });

  test('search ignores case and accents, reads ё as е, and needs every word', async () => {
    const { EMPTY_FILTER, applyFilter, buildEntries } = await import('../src/views/journal-rows.js');
    // Days and times are searched as the page shows them: in the local clock.
    const local = (d, h, min) => new Date(2024, 0, d, h, min).getTime() / 1000;
    const entries = buildEntries([
      row('1', local(2, 8, 5), { map_name: 'Mines', tank_name: 'Löwe' }),
      row('2', local(1, 10, 0), { map_name: 'Ёлки', tank_name: 'Т-34' }),
      row('3', local(1, 9, 0), { map_name: 'Mines', tank_name: 'Т-34' }),
    ], words);
    const cases = [
      ['lowe', ['1']], ['LÖWE', ['1']], ['елки', ['2']], ['ёлки', ['2']], ['mines т-34', ['3']],
      ['mines  ', ['1', '3']], ['mines nothing', []], ['', ['1', '2', '3']], ['02.01.2024', ['1']],
      ['2024-01-01', ['2', '3']], ['08:05', ['1']],
    ];
    for (const [q, ids] of cases) {
      expect(applyFilter(entries, { ...EMPTY_FILTER, q }).map((e) => e.id), q).toEqual(ids);
    }
  });

  test('a date range takes whole days, both ends included, and leaves out rows without a time', async () => {
    const { EMPTY_FILTER, applyFilter, buildEntries } = await import('../src/views/journal-rows.js');
    // The test runner's clock zone is the machine's; the days are the local ones, as in the page.
    const local = (y, m, d, h, min) => new Date(y, m - 1, d, h, min).getTime() / 1000;
    const entries = buildEntries([
      row('late', local(2024, 1, 10, 23, 59)), row('next', local(2024, 1, 11, 0, 0)),
      row('first', local(2024, 1, 5, 0, 0)), row('before', local(2024, 1, 4, 23, 59)), row('none', null),
    ], words);
    const cases = [
      [{ from: '2024-01-05', to: '2024-01-10' }, ['late', 'first']],
      [{ from: '2024-01-11' }, ['next']],
      [{ to: '2024-01-04' }, ['before']],
      [{ from: '', to: '' }, ['next', 'late', 'first', 'before', 'none']],
    ];
    for (const [range, ids] of cases) {
      expect(applyFilter(entries, { ...EMPTY_FILTER, ...range }).map((e) => e.id), JSON.stringify(range)).toEqual(ids);
    }
  });
});
