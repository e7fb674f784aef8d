// Insights and replays: the aggregated history of one account as the agent computes it, the
// account chosen when the journal holds several, and the replays still on disk with their 2D views.
import { expect, screenshot, test, waitForBattles } from './agent.js';

const fmt = (v, d = 0) => new Intl.NumberFormat('ru-RU', { minimumFractionDigits: d, maximumFractionDigits: d }).format(v);
const pct = (v) => fmt(v, 1) + '%';
const STYLE_WORDS = { aggressor: 'штурмовик', scout: 'разведчик', bulwark: 'бастион', support: 'поддержка' };

async function owners(request, agent) {
  const rows = (await (await request.get(agent.url + 'api/battles')).json()).battles;
  const count = new Map();
  for (const r of rows) count.set(String(r.owner_id), (count.get(String(r.owner_id)) || 0) + 1);
  return [...count.entries()].sort((a, b) => b[1] - a[1]);
}

async function expectInsights(page, data) {
  await expect(page.locator('[data-k=scanned]')).toHaveText(`Проанализировано боёв: ${fmt(data.scanned)}`);
  const style = page.locator('article.style');
  await expect(style).toHaveAttribute('data-dominant', data.archetype.dominant);
  await expect(style.locator('p.dominant')).toContainText(`Ваш стиль — ${STYLE_WORDS[data.archetype.dominant]}.`);
  for (const k of Object.keys(STYLE_WORDS)) {
    await expect(style.locator(`g[data-style=${k}] .value`)).toHaveText(pct(data.archetype.shares[k]));
  }
  for (const k of ['dmg', 'spot', 'block', 'track']) {
    await expect(style.locator(`[data-avg=${k}]`)).toHaveText(fmt(data.archetype.avg[k]));
  }
  for (const k of ['solo', 'platoon']) {
    await expect(page.locator(`.synergy [data-k=${k}] strong`)).toHaveText(pct(data.synergy[k].winrate));
  }
  const nemeses = page.locator('.nemeses tbody tr');
  await expect(nemeses).toHaveCount(data.nemesis.length);
  expect(await nemeses.evaluateAll((rows) => rows.map((r) => r.dataset.account))).toEqual(data.nemesis.map((o) => o.account_id));
  if (data.nemesis.length) {
    await expect(nemeses.first().locator('td').nth(3)).toHaveText(pct(data.nemesis[0].winrate));
    await expect(page.locator('[data-k=nemesis_worst] .who')).toContainText(data.nemesis_worst.nickname);
    await expect(page.locator('[data-k=nemesis_best] .who')).toContainText(data.nemesis_best.nickname);
  }
  const partners = page.locator('.partners tbody tr');
  await expect(partners).toHaveCount(data.synergy.partners.length);
  for (const [i, p] of data.synergy.partners.entries()) {
    const sign = p.synergy > 0 ? '+' : '';
    await expect(partners.nth(i).locator('td').last()).toHaveText(sign + pct(p.synergy));
  }
  await expect(page.locator('.clutch tbody tr')).toHaveCount(data.clutch.length);
}

test.describe('insights of a store with several accounts', () => {
  test.use({ agentOptions: { store: 300, onboarded: true } });

  test('the figures shown are the agent\'s insights for the most frequent account', async ({ page, agent, request }) => {
    const accounts = await owners(request, agent);
    expect(accounts.length).toBeGreaterThan(1);
    const [top] = accounts[0];
    const asked = page.waitForRequest((r) => r.url().includes('/api/insights'));
    await page.goto(agent.url + '#/insights');
    expect(new URL((await asked).url()).searchParams.get('owner')).toBe(top);
    const data = await (await request.get(agent.url + 'api/insights?owner=' + top)).json();
    expect(data.scanned).toBe(accounts[0][1]);
    expect(data.nemesis.length).toBeGreaterThan(0);
    expect(data.synergy.partners.length).toBeGreaterThan(0);
    await expectInsights(page, data);
    await expect(page.locator('main')).not.toContainText(/undefined|NaN|\[object/);
    await screenshot(page, 'insights');
  });

  test('the account chooser reloads the insights for the account chosen', async ({ page, agent, request }) => {
    const accounts = await owners(request, agent);
    await page.goto(agent.url + '#/insights');
    const chooser = page.getByLabel('Аккаунт');
    await expect(chooser.locator('option')).toHaveCount(accounts.length);
    await expect(chooser).toHaveValue(accounts[0][0]);
    for (const [id, battles] of [accounts[1], accounts[accounts.length - 1], accounts[0]]) {
      if (id === (await chooser.inputValue())) continue;
      const asked = page.waitForRequest((r) => r.url().includes('/api/insights') && new URL(r.url()).searchParams.get('owner') === id);
      await chooser.selectOption(id);
      await asked;
      const data = await (await request.get(agent.url + 'api/insights?owner=' + id)).json();
      expect(data.scanned).toBe(battles);
      await expectInsights(page, data);
    }
  });
});

test.describe('clutch wins and replays on disk', () => {
  const sims = [
    { name: '20261210_2000_clutch-a.wotbreplay', seed: 1, ending: 'clutch' },
    { name: '20261210_2010_clutch-b.wotbreplay', seed: 2, ending: 'clutch' },
    { name: '20261210_2020_plain.wotbreplay', seed: 3, ending: 'plain' },
  ];
  test.use({ agentOptions: { sims, onboarded: true } });

  test('clutch wins are listed with their total and best', async ({ page, agent, request }) => {
    await waitForBattles(request, agent, sims.length, 60000);
    const data = await (await request.get(agent.url + 'api/insights')).json();
    expect(data.clutch_total).toBe(2);
    await page.goto(agent.url + '#/insights');
    // One account: no chooser.
    await expect(page.locator('.clutch tbody tr')).toHaveCount(2);
    await expect(page.getByLabel('Аккаунт')).toHaveCount(0);
    await expectInsights(page, data);
    await expect(page.locator('[data-k=clutch_total] .big')).toHaveText('2');
    await expect(page.locator('[data-k=clutch_best] .who a')).toHaveText(`1 против ${data.clutch_best.enemies_alive}`);
    const rows = page.locator('.clutch tbody tr');
    for (const [i, c] of data.clutch.entries()) {
      await expect(rows.nth(i)).toHaveAttribute('data-battle', c.arena_unique_id);
      await expect(rows.nth(i).locator('td').nth(3)).toContainText(`1 против ${c.enemies_alive}`);
    }
  });

  test('the replays on disk are listed newest first and open their 2D view in a new tab', async ({ page, agent, request, context }) => {
    const list = (await (await request.get(agent.url + 'api/replays')).json()).replays;
    expect(list.length).toBe(sims.length);
    await page.goto(agent.url + '#/replays');
    const rows = page.locator('.replays-table tbody tr');
    await expect(rows).toHaveCount(list.length);
    expect(await rows.evaluateAll((r) => r.map((x) => x.dataset.file))).toEqual(list.map((r) => r.file));
    for (const [i, r] of list.entries()) {
      const cells = rows.nth(i).locator('td');
      await expect(cells.nth(1)).toHaveText(r.map);
      await expect(cells.nth(2)).toHaveText(r.tank);
      await expect(cells.nth(3)).toHaveText({ victory: 'Победа', defeat: 'Поражение', draw: 'Ничья' }[r.result]);
      await expect(cells.nth(4)).toHaveText(r.nick);
      await expect(cells.nth(5)).toHaveText(`${Math.floor(r.dur / 60)}:${String(Math.round(r.dur) % 60).padStart(2, '0')}`);
      const link = cells.nth(8).getByRole('link');
      await expect(link).toHaveAttribute('target', '_blank');
      await expect(link).toHaveAttribute('rel', 'noopener');
      await expect(link).toHaveAttribute('href', '/api/replay-view?file=' + encodeURIComponent(r.file));
    }
    await expect(page.locator('main')).not.toContainText(/undefined|NaN|\[object/);
    await screenshot(page, 'replays');
    // The link opens the agent's 2D page of that replay in a tab of its own; the journal stays.
    const opened = context.waitForEvent('page');
    await rows.first().getByRole('link').click();
    const tab = await opened;
    await tab.waitForLoadState('domcontentloaded');
    expect(tab.url()).toBe(agent.url + 'api/replay-view?file=' + encodeURIComponent(list[0].file));
    await expect(page).toHaveURL(/#\/replays$/);
    await tab.close();
  });
});

test.describe('replays: none on disk', () => {
  test.use({ agentOptions: { onboarded: true, game: { replays: 0, results: 1 } } });

  test('an empty replay folder is a calm message', async ({ page, agent }) => {
    await page.goto(agent.url + '#/replays');
    await expect(page.locator('.replays .calm')).toHaveText(/Реплеев на диске нет/);
    await expect(page.locator('.replays-table')).toHaveCount(0);
  });
});
