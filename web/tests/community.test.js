// Community: the maker's public views through the agent's pass-through routes, read into tables
// whatever their shape, and one calm message on every tab when the backend cannot be reached.
import { expect, screenshot, test } from './agent.js';

const fmt = (v, d = 0) => new Intl.NumberFormat('ru-RU', { minimumFractionDigits: d, maximumFractionDigits: d }).format(v);
const OFFLINE = 'Сообщество сейчас недоступно — ваши бои в безопасности, журнал работает.';
const TABS = ['leaderboard', 'records', 'meta', 'maps', 'clans', 'feed', 'profitability'];

// Answers of several shapes: a list under a key, a bare list, facts beside a list, a map keyed by
// id, nested records, times as text and as seconds, flags and lists of values.
const ROUTES = {
  '/api/wotb/battle-records': [
    { metric: 'damage', value: 12345, nickname: 'Ace', tank: { name: 'IS-7', tier: 10 }, finished_at: '2026-12-01T18:20:00+00:00' },
    { metric: 'kills', value: 9, nickname: 'Bolt', tank: { name: 'T-54', tier: 9 }, finished_at: null },
  ],
  '/api/wotb/meta-report': { period: 'week', tanks: [{ tank_id: 3649, name: 'IS-7', samples: 5123, winrate: 52.25, avg_damage: 2410.5 }] },
  '/api/wotb/map-meta': { maps: { 5: { map: 'Alpenstadt', battles: 900 }, 7: { map: 'Port Bay', battles: 450 } } },
  '/api/wotb/clan-leaderboard': { clans: [{ tag: 'ABC', name: 'Alpha', members: 40, wn8: 2500 }] },
  '/api/wotb/clan': { tag: 'ABC', name: 'Alpha Company', members: [{ nickname: 'Ravenfield', role: 'commander' }] },
  '/api/wotb/feed': { events: [{ nickname: 'Owner_0', text: 'Новый рекорд урона', at: 1765900000 }] },
  '/api/wotb/tanks/profitability': { tanks: [{ tank_id: 3649, name: 'IS-7', avg_credits: 12000.5, premium: false, tags: ['heavy', 'x'] }] },
};

// tab → [column titles that must be shown, cells of the first row that must be shown]
const CASES = {
  leaderboard: [['Место', 'Игрок', 'Сервер', 'Бои', 'Процент побед', 'Ср. урон'], ['1', 'Ravenfield', 'EN', '412', fmt(61.2, 1) + '%', fmt(2310)]],
  records: [['Показатель', 'Значение', 'Игрок', 'Tank · name', 'Tank · tier', 'Окончание'], ['damage', fmt(12345), 'Ace', 'IS-7', '10', '01.12.2026, 18:20']],
  meta: [['ID танка', 'Название', 'Выборка', 'Процент побед', 'Ср. урон'], [fmt(3649), 'IS-7', fmt(5123), fmt(52.25, 1) + '%', fmt(2410.5, 1)]],
  maps: [['Ключ', 'Карта', 'Бои'], ['5', 'Alpenstadt', '900']],
  clans: [['Тег', 'Название', 'Участники', 'WN8'], ['ABC', 'Alpha', '40', fmt(2500)]],
  feed: [['Игрок', 'Text', 'At'], ['Owner_0', 'Новый рекорд урона', '16.12.2025, 15:46']],
  profitability: [['ID танка', 'Название', 'Ср. кредиты', 'Premium', 'Tags'], [fmt(3649), 'IS-7', fmt(12000.5, 1), 'нет', 'heavy, x']],
};

test.describe('community with the backend answering', () => {
  test.use({ agentOptions: { store: 30, onboarded: true, routes: ROUTES } });

  test('every tab reads its answer into a table', async ({ page, agent, request }) => {
    const rows = (await (await request.get(agent.url + 'api/battles')).json()).battles;
    const owners = [...new Set(rows.map((r) => String(r.owner_id)))];
    for (const tab of TABS) {
      await page.goto(agent.url + '#/community/' + tab);
      const panel = page.locator(`#community-panel[data-tab=${tab}]`);
      await expect(page.getByRole('tab', { selected: true })).toHaveAttribute('id', 'community-tab-' + tab);
      const table = panel.locator('table.grid').first();
      const [columns, cells] = CASES[tab];
      await expect(table.locator('thead th')).toContainText(columns);
      const first = table.locator('tbody tr').first().locator('td');
      for (const cell of cells) await expect(first.filter({ hasText: new RegExp(`^${cell.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) })).toHaveCount(1);
      await expect(panel).not.toContainText(/undefined|NaN|\[object|community\./);
    }
    // The bare list and the facts beside a list.
    await page.goto(agent.url + '#/community/records');
    await expect(page.locator('#community-panel tbody tr')).toHaveCount(2);
    await expect(page.locator('#community-panel tbody tr').nth(1).locator('td').last()).toHaveText('—');
    await page.goto(agent.url + '#/community/meta');
    await expect(page.locator('#community-panel .facts')).toContainText('Период');
    await expect(page.locator('#community-panel .facts')).toContainText('week');
    await expect(page.locator('#community-panel h2')).toHaveText('Танки');

    // What reached the backend: the feed asks for the journal's accounts, profitability for their region.
    const asked = (p) => agent.backend.requests.filter((r) => r.path === p).map((r) => r.query);
    expect(asked('/api/wotb/feed').at(-1).ids.split(',').sort()).toEqual(owners.sort());
    expect(asked('/api/wotb/tanks/profitability').at(-1)).toEqual({ region: 'WG' });

    // A clan by its tag.
    await page.goto(agent.url + '#/community/clans');
    await page.getByPlaceholder('Тег клана').fill('ABC');
    await page.keyboard.press('Enter');
    await expect(page.locator('.clan-lookup .facts')).toContainText('Alpha Company');
    await expect(page.locator('.clan-lookup table tbody tr')).toHaveCount(1);
    expect(asked('/api/wotb/clan').at(-1)).toEqual({ tag: 'ABC' });
    await page.goto(agent.url + '#/community/leaderboard');
    await expect(page.locator('#community-panel tbody tr')).toHaveCount(3);
    await screenshot(page, 'community');
  });

  test('the tabs are reachable by keyboard, arrows moving between them', async ({ page, agent }) => {
    await page.goto(agent.url + '#/community/leaderboard');
    await page.getByRole('tab', { name: 'Лидеры' }).focus();
    await page.keyboard.press('ArrowRight');
    await expect(page).toHaveURL(/#\/community\/records$/);
    await expect(page.getByRole('tab', { name: 'Рекорды боёв' })).toBeFocused();
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    await expect(page).toHaveURL(/#\/community\/profitability$/);
    await page.keyboard.press('Enter');
    await expect(page.getByRole('tab', { selected: true })).toHaveText('Доходность');
  });

  test('a backend error status is the same calm message, and retry asks again', async ({ page, agent }) => {
    agent.backend.routes['/api/wotb/leaderboard'] = { status: 500, json: { error: 'boom' } };
    await page.goto(agent.url + '#/community/leaderboard');
    await expect(page.locator('#community-panel')).toContainText(OFFLINE);
    await expect(page.locator('#community-panel')).not.toContainText('boom');
    agent.backend.routes['/api/wotb/leaderboard'] = { items: [{ rank: 1, nickname: 'Back' }] };
    await page.getByRole('button', { name: 'Попробовать снова' }).click();
    await expect(page.locator('#community-panel tbody tr')).toHaveText(['1Back']);
  });
});

test.describe('community with the backend unreachable', () => {
  test.use({ agentOptions: { store: 30, onboarded: true, backend: 'refused' } });

  test('every tab shows one calm message and nothing else', async ({ page, agent }) => {
    const statuses = [];
    page.on('response', (r) => { if (new URL(r.url()).pathname !== '/api/pulse') statuses.push([new URL(r.url()).pathname, r.status()]); });
    for (const tab of TABS) {
      await page.goto(agent.url + '#/community/' + tab);
      const panel = page.locator(`#community-panel[data-tab=${tab}]`);
      await expect(panel.getByRole('status')).toHaveText(OFFLINE + 'Попробовать снова');
      await expect(panel).not.toContainText(/error|ошибк|backend|502|undefined/i);
    }
    // Every pass-through route answered 502, and the page said nothing louder than the message.
    for (const route of ['/api/leaderboard', '/api/battle-records', '/api/meta-report', '/api/map-meta', '/api/clan-leaderboard', '/api/feed', '/api/profitability']) {
      expect(statuses.filter(([p]) => p === route).map(([, s]) => s)).toContain(502);
    }
    await page.goto(agent.url + '#/community/clans');
    await page.getByPlaceholder('Тег клана').fill('ABC');
    await page.getByRole('button', { name: 'Найти клан' }).click();
    await expect(page.locator('.clan-lookup').getByRole('status')).toContainText(OFFLINE);
    await page.goto(agent.url + '#/community/leaderboard');
    await expect(page.getByRole('status').first()).toContainText(OFFLINE);
    await screenshot(page, 'community-offline');
  });
});

test.describe('these views in English', () => {
  test.use({ agentOptions: { onboarded: true, backend: 'refused' } });

  test('an English player sees no Russian word on sessions, insights, replays and community', async ({ page, agent, request }) => {
    expect((await request.post(agent.url + 'api/config', { data: { ui_lang: 'en' } })).ok()).toBe(true);
    const cases = [
      ['sessions', 'No battles yet.'],
      ['insights', 'Nothing to analyse yet'],
      ['replays', 'No replays on disk.'],
      ['community/feed', 'The feed follows your accounts'],
      ['community/leaderboard', 'The community is unavailable right now'],
    ];
    for (const [view, text] of cases) {
      await page.goto(agent.url + '#/' + view);
      await expect(page.locator('main')).toContainText(text);
      await expect(page.locator('html')).toHaveAttribute('lang', 'en');
      expect(await page.locator('main').innerText()).not.toMatch(/[А-Яа-яЁё]/);
    }
  });
});
