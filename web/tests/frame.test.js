// The frame every view lives in: the page loads from the agent, polls it, follows the stored
// language, and survives the agent going away.
import { expect, screenshot, test } from './agent.js';

test.describe('frame', () => {
  test.use({ agentOptions: { onboarded: true } });

  test('the page is one self-contained file served by the agent', async ({ page, agent }) => {
    const response = await page.goto(agent.url);
    expect(response.status()).toBe(200);
    expect(response.headers()['content-type']).toBe('text/html; charset=utf-8');
    const html = await response.text();
    expect(html).not.toMatch(/<script[^>]+src=|<link[^>]+href="(?!data:)/i);
    await expect(page.locator('nav')).toBeVisible();
    await expect(page).toHaveTitle(/Korvane/);
    await expect(page.locator('html')).toHaveAttribute('lang', 'ru');
  });

  test('the pulse is polled and the state read only when it changes', async ({ page, agent }) => {
    const seen = [];
    page.on('request', (r) => seen.push(new URL(r.url()).pathname));
    await page.goto(agent.url);
    await page.waitForTimeout(4500);
    const pulses = seen.filter((p) => p === '/api/pulse').length;
    const states = seen.filter((p) => p === '/api/state').length;
    expect(pulses).toBeGreaterThanOrEqual(2);
    expect(states).toBe(1);
  });

  test('an agent that stops is reported calmly and the page comes back with it', async ({ page, agent }) => {
    await page.goto(agent.url);
    await expect(page.locator('nav')).toBeVisible();
    await page.route('**/api/pulse', (route) => route.abort());
    await expect(page.getByRole('status').filter({ hasText: /не отвечает/ })).toBeVisible({ timeout: 8000 });
    await page.unroute('**/api/pulse');
    await expect(page.getByRole('status').filter({ hasText: /не отвечает/ })).toHaveCount(0, { timeout: 8000 });
  });
});
