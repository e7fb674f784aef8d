// The demo a newcomer tries first (scripts/run.sh --demo): the generated game folder, configured
// as run.sh configures it and read by the real agent, fills everything the page shows (journal,
// sessions, insights, replays), and every view takes it without a console error.
import fs from 'node:fs';
import path from 'node:path';
import { expect, test, waitForBattles } from './agent.js';

const BATTLES = 60;
const REPLAYS = 3;
const OWNER = '594859321';
// A fixed day, so the folder is the same on every run (the generator is reproducible from the seed
// and the day of --end).
const END = 1765900000;

test.describe('demo', () => {
  test.use({
    agentOptions: {
      prepare: async (agent) => {
        const game = path.join(agent.home, 'demo', 'DAVAProject');
        agent.forge('demo', '--out', game, '--battles', BATTLES, '--days', 8, '--replays', REPLAYS,
          '--seed', 1, '--end', END);
        fs.appendFileSync(agent.configFile, [
          `replay_dirs = [${JSON.stringify(path.join(game, 'replays'))}]`,
          `results_dirs = [${JSON.stringify(path.join(game, 'battle_results'))}]`,
          'notify_session = false', 'telemetry = false', ''].join('\n'));
      },
    },
  });

  test('the folder fills the journal, the insights and the replays, and every view takes it', async ({ page, agent, request }) => {
    await waitForBattles(request, agent, BATTLES);
    const get = async (route) => {
      const r = await request.get(agent.url + route);
      expect(r.status(), route).toBe(200);
      return r.json();
    };

    const state = await get('api/state');
    const links = Object.fromEntries(state.chain.links.map((l) => [l.id, l.ok]));
    expect(links).toEqual({ client: true, recording: true, parse: false });
    const rows = state.battles;
    expect(rows).toHaveLength(BATTLES);
    const distinct = (key) => new Set(rows.map((r) => JSON.stringify(r[key]))).size;
    expect(distinct('owner_id'), 'the owner and the second account').toBe(2);
    expect(distinct('map_name')).toBeGreaterThanOrEqual(8);
    expect(distinct('tank_id')).toBeGreaterThanOrEqual(5);
    expect(distinct('room_type')).toBeGreaterThanOrEqual(2);
    expect([...new Set(rows.map((r) => r.result))]).toEqual(expect.arrayContaining(['victory', 'defeat']));
    expect(rows.filter((r) => r.medals.length > 0).length).toBeGreaterThan(BATTLES / 5);
    expect(rows.filter((r) => r.platoon).length).toBeGreaterThan(0);
    expect(rows.every((r) => r.map_name && r.finished_at && r.tank_id && r.players === 14)).toBe(true);
    expect(rows.filter((r) => r.tank_name && r.duration_s > 0)).toHaveLength(REPLAYS);

    // Sessions: battles a few minutes apart, then hours of rest.
    const times = rows.map((r) => Date.parse(r.finished_at) / 1000).sort((a, b) => a - b);
    const gaps = times.slice(1).map((t, i) => t - times[i]);
    expect(gaps.filter((g) => g >= 900).length).toBeGreaterThanOrEqual(3);
    expect(gaps.filter((g) => g < 900).every((g) => g >= 180 && g <= 480)).toBe(true);

    const verify = await (await request.post(agent.url + 'api/verify')).json();
    expect(verify.ok, JSON.stringify(verify)).toBe(true);
    expect(verify.suspicious).toBe(false);
    expect(verify.battle.players).toBe(14);

    const insights = await get(`api/insights?owner=${OWNER}`);
    expect(insights.nemesis.length).toBeGreaterThanOrEqual(3);
    expect(insights.synergy.partners.length).toBeGreaterThanOrEqual(1);
    expect(insights.clutch_total).toBeGreaterThanOrEqual(1);
    expect(insights.archetype.battles).toBe(insights.scanned);

    const { replays } = await get('api/replays');
    expect(replays).toHaveLength(REPLAYS);
    for (const item of replays) {
      expect(item.map && item.result && item.tank && item.dur > 0, JSON.stringify(item)).toBeTruthy();
      const arena = /_(\d+)\.wotbreplay$/.exec(item.file)[1];
      const track = await get(`api/track?id=${arena}`);
      expect(track.points.length).toBeGreaterThan(100);
    }

    // Every view with the demo's data, without a console error (the page fixture checks).
    await page.goto(agent.url);
    await expect(page.locator('nav')).toBeVisible();
    for (const route of ['journal', 'sessions', 'insights', 'replays', `battle/${rows[0].arena_unique_id}`, 'onboarding']) {
      await page.evaluate((hash) => { location.hash = hash; }, `#/${route}`);
      await expect(page.locator('main')).toBeVisible();
      // A poll of the pulse after the view opened, so a view that fails on its data has said so.
      await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/pulse');
    }
  });
});
