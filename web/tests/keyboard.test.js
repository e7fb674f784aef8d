// The whole page without a mouse: Tab reaches every section from the header, Enter opens a
// battle from the journal and Escape brings the player back, Space changes a setting. The mouse
// is never used in these tests.
import { expect, test } from './agent.js';

const SECTIONS = ['journal', 'sessions', 'insights', 'replays', 'community', 'settings', 'onboarding'];

// What has the focus: its address (for links), its role and id, whether it is inside the header
// or the main part, and whether the focus is drawn.
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  if (!el || el === document.body) return null;
  const style = getComputedStyle(el);
  return {
    tag: el.tagName.toLowerCase(),
    href: el.getAttribute('href'),
    id: el.id,
    role: el.getAttribute('role'),
    text: (el.textContent || '').trim().slice(0, 60),
    inHeader: !!el.closest('header'),
    inMain: !!el.closest('main'),
    drawn: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0,
  };
});

// Presses Tab until `match` holds for the focused element; fails after `limit` presses.
async function tabTo(page, match, limit = 60) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab');
    const f = await focused(page);
    if (f && match(f)) return f;
  }
  throw new Error('Tab never reached the element');
}

test.describe('keyboard only', () => {
  test.use({ agentOptions: { onboarded: true, store: 300 } });

  test('Tab walks the header in order, with the focus drawn, and Enter opens each section', async ({ page, agent }) => {
    await page.goto(agent.url + '#/journal');
    await expect(page.locator('nav')).toBeVisible();
    const order = [];
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Tab');
      const f = await focused(page);
      if (!f?.inHeader) break;
      expect(f.drawn, `focus of ${f.href || f.text} is drawn`).toBe(true);
      order.push(f.href);
    }
    expect(order).toEqual(['#/journal', ...SECTIONS.map((s) => '#/' + s), '#/settings']);

    for (const section of SECTIONS) {
      await page.goto(agent.url + '#/journal');
      await expect(page.locator('nav')).toBeVisible();
      await tabTo(page, (f) => f.inHeader && f.href === '#/' + section);
      await page.keyboard.press('Enter');
      await expect(page).toHaveURL(new RegExp(`#/${section}$`));
      await expect(page.locator('nav a[aria-current="page"]')).toHaveAttribute('href', '#/' + section);
    }
  });

  test('the status chip leads to the settings', async ({ page, agent }) => {
    await page.goto(agent.url + '#/journal');
    await tabTo(page, (f) => f.inHeader && f.href === '#/settings' && /очереди/.test(f.text));
    await page.keyboard.press('Enter');
    await expect(page).toHaveURL(/#\/settings$/);
  });

  test('Enter opens a battle from the journal and Escape goes back to it', async ({ page, agent }) => {
    await page.goto(agent.url + '#/journal');
    await expect(page.locator('nav')).toBeVisible();
    // Into the journal: past the header and the search and filters, to the list of battles.
    await tabTo(page, (f) => f.inMain && (f.role === 'grid' || f.role === 'row' || /^#\/battle\//.test(f.href || '')));
    await page.keyboard.press('Enter');
    await expect(page).toHaveURL(/#\/battle\/\d+$/);
    await expect(page.getByRole('heading', { level: 1 })).toBeVisible();
    await page.keyboard.press('Escape');
    await expect(page).toHaveURL(/#\/journal$/);
  });

  test('Space changes a setting, and the agent keeps it', async ({ page, agent, request }) => {
    await page.goto(agent.url + '#/settings');
    await expect(page.getByRole('switch', { name: 'Итог сессии в уведомлении' })).toBeChecked();
    const f = await tabTo(page, (x) => x.inMain && x.id === 'set-notify_session');
    expect(f.role).toBe('switch');
    await page.keyboard.press('Space');
    await expect(page.getByRole('switch', { name: 'Итог сессии в уведомлении' })).not.toBeChecked();
    await expect.poll(async () => (await (await request.get(agent.url + 'api/state')).json()).config.notify_session)
      .toBe(false);
    // The focus stays on the switch while the agent saves, so Space again turns it back.
    expect((await focused(page)).id).toBe('set-notify_session');
    await page.keyboard.press('Space');
    await expect.poll(async () => (await (await request.get(agent.url + 'api/state')).json()).config.notify_session)
      .toBe(true);

    // The language, by keyboard too: the arrow keys choose in a focused list.
    await tabTo(page, (x) => x.inMain && x.id === 'set-lang');
    await page.keyboard.press('ArrowDown');
    await expect(page.locator('html')).toHaveAttribute('lang', 'en');
    await expect(page.getByRole('heading', { level: 1 })).toHaveText('Settings');
  });

  test('the onboarding is walked with the keyboard: check, then on to the journal', async ({ page, startAgent }) => {
    const agent = await startAgent({ game: { replays: 2, results: 2 } });
    await page.goto(agent.url);
    await expect(page.getByRole('heading', { level: 1 })).toHaveText('Подключение к игре');
    await tabTo(page, (x) => x.inMain && x.text === 'Проверить');
    await page.keyboard.press('Enter');
    await expect(page.locator('.onboarding-summary')).toBeVisible();
    await tabTo(page, (x) => x.inMain && x.text === 'Готово — к журналу');
    await page.keyboard.press('Enter');
    await expect(page).toHaveURL(/#\/journal$/);
  });
});
