// How fast the replay page draws: a simulated battle's page is opened in headless Chromium and
// played at 4× speed; the page times every frame it draws itself (performance.now() around the
// drawing), and the one-time capture simulation (the battle is in the Supremacy mode with four
// marked points, so it has work to do).
//
//   node web/bench/replay_frames.mjs [--page FILE.html] [--duration 900] [--frames 400] [--seed 1]
//
// Without --page a battle of --duration seconds is simulated and its page filled by
// web/replay/dev/make-page.mjs (needs the agent: build/korvane-agent or KORVANE_AGENT_BIN).
import { chromium } from '@playwright/test';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { makePage } from '../replay/dev/make-page.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');
const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf('--' + name);
  return i >= 0 ? args[i + 1] : dflt;
};
const frames = Number(opt('frames', 400));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-frames-'));
let file = opt('page', null);
if (!file) {
  const replay = path.join(work, 'bench.wotbreplay');
  execFileSync('python3', [path.join(repo, 'tools', 'forge', 'forge.py'), 'battle-sim', '--out', replay, '--seed', opt('seed', 1), '--duration', opt('duration', 900)]);
  file = path.join(work, 'bench.html');
  makePage(replay, file, {});
}
const size = fs.statSync(file).size;

const browser = await chromium.launch({ executablePath: process.env.KORVANE_CHROMIUM || '/usr/bin/chromium' });
const page = await browser.newPage({ viewport: { width: 1340, height: 900 } });
// Four points spread over the arena, where tanks pass.
await page.addInitScript(() => {
  const points = [{ id: 'A', x: -150, z: -150 }, { id: 'B', x: 0, z: 0 }, { id: 'C', x: 150, z: 150 }, { id: 'D', x: 150, z: -150 }];
  for (let i = 0; i < window.localStorage.length; i++) window.localStorage.removeItem(window.localStorage.key(i));
  window.localStorage.setItem('supbases_', JSON.stringify(points));
});
const loadStart = Date.now();
await page.goto('file://' + file);
await page.waitForFunction(() => window.korvaneReplay);
const loaded = Date.now() - loadStart;
const info = await page.evaluate(() => {
  const d = JSON.parse(document.getElementById('replay-data').textContent);
  const points = Object.values(d.data.tracks).reduce((s, t) => s + t.length, 0);
  return { mode: d.mode, players: d.data.players.length, duration: d.data.duration, points, capture: window.korvaneReplay.timing.capture };
});
// The simulation again a few times: on a shared machine one run says little.
const captures = await page.evaluate(() => Array.from({ length: 9 }, () => window.korvaneReplay.recapture()));
captures.sort((a, b) => a - b);
await page.evaluate(() => {
  window.korvaneReplay.setSpeed(4);
  window.korvaneReplay.timing.frames.length = 0;
});
await page.click('#play');
await page.waitForFunction((n) => window.korvaneReplay.timing.frames.length >= n, frames, { timeout: 600000, polling: 200 });
await page.click('#play');
const times = await page.evaluate(() => [...window.korvaneReplay.timing.frames]);
await browser.close();
fs.rmSync(work, { recursive: true, force: true });

times.sort((a, b) => a - b);
const q = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))];
const mean = times.reduce((s, v) => s + v, 0) / times.length;
console.log(JSON.stringify({
  page_bytes: size,
  players: info.players,
  duration_s: info.duration,
  track_points: info.points,
  load_ms: loaded,
  capture_simulation_ms: { first: Number(info.capture.toFixed(2)), min_of_9: Number(captures[0].toFixed(2)), median_of_9: Number(captures[4].toFixed(2)) },
  frames: times.length,
  frame_ms: { median: Number(q(0.5).toFixed(3)), mean: Number(mean.toFixed(3)), p95: Number(q(0.95).toFixed(3)), max: Number(times[times.length - 1].toFixed(3)) },
  over_8ms: times.filter((v) => v > 8).length,
}, null, 1));
