// The journal's export links: each downloads the whole history (not the filtered rows) under a
// dated name the agent gives it; the csv opens with a byte order mark and has one line per stored
// battle, the jsonl one line per battle whose id is a stored battle's. Expected values come from
// the agent's own /api/battles.
import fs from 'node:fs';
import { expect, screenshot, test } from './agent.js';

test.use({ agentOptions: { store: 300, onboarded: true }, acceptDownloads: true });

async function download(page, name) {
  const [file] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('group', { name: 'Выгрузить' }).getByRole('link', { name, exact: true }).click(),
  ]);
  return { name: file.suggestedFilename(), bytes: fs.readFileSync(await file.path()) };
}

test('the journal downloads every battle as csv and as json lines', async ({ page, agent, request }) => {
  const stored = (await (await request.get(agent.url + 'api/battles')).json()).battles;
  expect(stored.length).toBe(300);

  await page.goto(agent.url + '#/journal');
  await expect(page.locator('#journal-grid [role=row][data-id]').first()).toBeVisible({ timeout: 30000 });
  // A filter narrows the grid, not the download.
  await page.getByRole('searchbox').fill(stored[0].arena_unique_id);
  await expect(page.locator('.jcount')).toContainText('1 из 300');
  await screenshot(page, 'journal-export');

  const csv = await download(page, 'CSV');
  expect(csv.name).toMatch(/^korvane-battles-\d{4}-\d{2}-\d{2}\.csv$/);
  expect([...csv.bytes.subarray(0, 3)]).toEqual([0xef, 0xbb, 0xbf]);
  const lines = csv.bytes.toString('utf8').slice(1).split('\r\n');
  expect(lines.pop()).toBe('');
  expect(lines[0].split(',').slice(0, 3)).toEqual(['arena_unique_id', 'status', 'owner_id']);
  // The forged names hold no line breaks, so a line is a record here; its first field is the id.
  expect(lines.slice(1).map((l) => l.split(',')[0])).toEqual(stored.map((b) => b.arena_unique_id));

  const jsonl = await download(page, 'JSONL');
  expect(jsonl.name).toMatch(/^korvane-battles-\d{4}-\d{2}-\d{2}\.jsonl$/);
  const records = jsonl.bytes.toString('utf8').trimEnd().split('\n').map((l) => JSON.parse(l));
  expect(records.map((r) => r.arena_unique_id).sort()).toEqual(stored.map((b) => b.arena_unique_id).sort());
  for (const r of records) {
    expect(r.payload.parsed).toBeTruthy();
  }
});

test.describe('an empty journal', () => {
  test.use({ agentOptions: { onboarded: true } });
  test('offers no export', async ({ page, agent }) => {
    await page.goto(agent.url + '#/journal');
    await expect(page.getByText('Боёв пока нет.')).toBeVisible();
    await expect(page.getByRole('group', { name: 'Выгрузить' })).toHaveCount(0);
  });
});
