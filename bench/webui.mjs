#!/usr/bin/env node
// Measures the interface page in a real browser against the real agent over a history of 10,000
// battles, the way the browser tests start it (web/tests/agent.js: temporary home, the freshly
// bundled page beside a copy of the program, a generated store, the backend double):
//   1. navigation to the first journal rows: from the start of the navigation until the first row
//      of the journal is in the page, read inside the page (a MutationObserver set before any of
//      the page's code runs); the first load after the agent has built its digests, then
//      KORVANE_BENCH_LOADS more (default 5), with when the state's answer arrived beside it;
//   2. a keystroke in the search box to updated rows: from the keydown's time stamp to the first
//      task after the next animation frame (the frame that shows the new rows has been drawn),
//      for KORVANE_BENCH_KEYS keystrokes (default 20);
//   3. long tasks while scrolling the journal from the newest battle to the oldest, with the
//      mouse wheel and then by moving the scroll position every frame as a dragged scroll bar
//      does (PerformanceObserver 'longtask': count and longest), with the most rows the page held;
//      beside them the same tasks from a browser trace, in wall time and in the main thread's
//      own CPU time (on a machine shared with other work the wall time is mostly waiting);
//   4. the page's size: the bundled file, and what the agent sends for "/" (and gzip of it, for
//      reference: the agent does not compress).
// Prints a table and the machine's load average before and after.
//
//   node bench/webui.mjs                 (KORVANE_AGENT_BIN: the agent, default build/korvane-agent)
//   KORVANE_BENCH_BATTLES=20000 node bench/webui.mjs
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import zlib from 'node:zlib';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..');
const web = path.join(repo, 'web');
const { chromium } = createRequire(path.join(web, 'package.json'))('@playwright/test');
const { launch, PAGE } = await import(pathToFileURL(path.join(web, 'tests', 'agent.js')).href);

const BATTLES = Number(process.env.KORVANE_BENCH_BATTLES || 10000);
const LOADS = Number(process.env.KORVANE_BENCH_LOADS || 5);
const KEYS = Number(process.env.KORVANE_BENCH_KEYS || 20);
const ROW = '#journal-grid [role=row][data-id]';

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const ms = (x) => `${x.toFixed(1)} ms`;
const taskLine = (xs, what) => `${xs.length} tasks, longest ${ms(Math.max(0, ...xs))} ${what}, ` +
  `${xs.filter((x) => x > 50).length} over 50 ms, median ${ms(median(xs.length ? xs : [0]))}`;
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(', ');

// Runs in the page before its own code: notes when the first journal row appears.
function watchFirstRow() {
  window.__firstRow = null;
  new MutationObserver((records, observer) => {
    if (document.querySelector('#journal-grid [role=row][data-id]')) {
      window.__firstRow = performance.now();
      observer.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
}

async function waitForDigests(agent) {
  // The agent builds its per-battle digests after it starts ("сводки боёв: 1024/10000"); the
  // loads are measured once they are all built. A store that has them says nothing.
  const started = Date.now();
  while (Date.now() - started < 180000) {
    const log = agent.log();
    if (log.includes(`${BATTLES}/${BATTLES}`)) return true;
    if (!log.includes('сводки боёв') && Date.now() - started > 5000) return true;
    await new Promise((r) => setTimeout(r, 200));
  }
  return false;
}

async function navigation(browser, agent) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, locale: 'ru-RU' });
  await page.addInitScript(watchFirstRow);
  await page.goto(agent.url + '#/journal');
  await page.waitForFunction(() => window.__firstRow !== null, null, { timeout: 120000 });
  const figures = await page.evaluate(() => {
    const state = performance.getEntriesByType('resource').find((e) => e.name.endsWith('/api/state'));
    const built = performance.getEntriesByName('journal entries').map((e) => e.duration);
    return { first: window.__firstRow, state: state ? state.responseEnd : null, bytes: state ? state.encodedBodySize : null, entries: built };
  });
  await page.close();
  return figures;
}

async function keystrokes(page) {
  await page.evaluate(() => {
    window.__keys = [];
    document.addEventListener('keydown', (e) => {
      const t0 = e.timeStamp;
      requestAnimationFrame(() => setTimeout(() => window.__keys.push(performance.now() - t0), 0));
    }, true);
  });
  const box = page.getByRole('searchbox');
  await box.click();
  // Map names typed letter by letter and taken back: every key runs the filter over all rows and
  // redraws what changed (the count of distinct answers is printed beside the times).
  const plan = [];
  while (plan.length < KEYS) {
    for (const word of ['canyon', 'mines', 'port']) {
      for (const ch of word) plan.push(ch);
      for (let i = 0; i < word.length; i++) plan.push('Backspace');
    }
  }
  const counts = new Set();
  for (const key of plan.slice(0, KEYS)) {
    await page.keyboard.press(key);
    await page.waitForTimeout(120);
    counts.add(await page.locator('.jcount').textContent());
  }
  const times = await page.evaluate(() => window.__keys);
  await box.fill('');
  return { times, distinct: counts.size };
}

// The renderer's main-thread tasks from a trace: wall time, and the thread's own CPU time, which
// a machine shared with other work inflates far less than the wall time the long-task API sees.
function mainThreadTasks(buffer) {
  const parsed = JSON.parse(buffer.toString());
  const events = parsed.traceEvents || parsed;
  const busy = new Map();
  for (const e of events) {
    if (e.name === 'FunctionCall' || e.name === 'Layout' || e.name === 'FireAnimationFrame') busy.set(e.tid, (busy.get(e.tid) || 0) + 1);
  }
  const tid = [...busy.entries()].sort((a, b) => b[1] - a[1])[0]?.[0];
  const tasks = events.filter((e) => e.tid === tid && e.name === 'RunTask' && e.ph === 'X' && e.dur);
  return { wall: tasks.map((e) => e.dur / 1000), cpu: tasks.map((e) => (e.tdur || 0) / 1000) };
}

async function traced(browser, page, work) {
  await browser.startTracing(page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline'] });
  const result = await work();
  return { result, tasks: mainThreadTasks(await browser.stopTracing()) };
}

async function scrolling(browser, page) {
  await page.evaluate(() => {
    window.__long = [];
    window.__maxRows = 0;
    new PerformanceObserver((list) => { for (const e of list.getEntries()) window.__long.push(e.duration); })
      .observe({ type: 'longtask' });
    const grid = document.querySelector('#journal-grid');
    grid.addEventListener('scroll', () => {
      window.__maxRows = Math.max(window.__maxRows, grid.querySelectorAll('[role=row][data-id]').length);
    });
    grid.scrollTop = 0;
  });
  const grid = page.locator('#journal-grid');
  const height = await grid.evaluate((g) => g.scrollHeight - g.clientHeight);

  // The wheel spun fast, 600 px (about 14 rows) an event, top to bottom.
  await grid.hover();
  const wheelStart = Date.now();
  let wheels = 0;
  const wheelTrace = await traced(browser, page, async () => {
    while ((await grid.evaluate((g) => g.scrollTop)) < height - 1 && wheels < 5000) {
      await page.mouse.wheel(0, 600);
      wheels++;
    }
  });
  const wheelMs = Date.now() - wheelStart;
  const wheel = await page.evaluate(() => ({ long: window.__long.splice(0), rows: window.__maxRows }));
  wheel.tasks = wheelTrace.tasks;

  // The scroll bar dragged from top to bottom in 3 s: a new position every frame.
  const dragTrace = await traced(browser, page, () => grid.evaluate((g) => new Promise((resolve) => {
    g.scrollTop = 0;
    const start = performance.now();
    let frames = 0;
    const step = (now) => {
      frames++;
      const f = Math.min(1, (now - start) / 3000);
      g.scrollTop = f * (g.scrollHeight - g.clientHeight);
      if (f < 1) requestAnimationFrame(step);
      else setTimeout(() => resolve({ frames, last: g.querySelector('[role=row][data-id]:last-of-type')?.dataset.id }), 300);
    };
    requestAnimationFrame(step);
  })));
  const drag = dragTrace.result;
  const dragged = await page.evaluate(() => ({ long: window.__long.splice(0), rows: window.__maxRows }));
  dragged.tasks = dragTrace.tasks;
  return { height, wheels, wheelMs, wheel, drag, dragged };
}

async function main() {
  execFileSync(process.execPath, [path.join(web, 'build.mjs'), '--out', PAGE], { stdio: 'inherit' });
  const before = load();
  const agent = await launch({ store: BATTLES, onboarded: true });
  const browser = await chromium.launch({ executablePath: process.env.KORVANE_CHROMIUM || '/usr/bin/chromium' });
  try {
    const digests = await waitForDigests(agent);
    const loads = [];
    for (let i = 0; i <= LOADS; i++) loads.push(await navigation(browser, agent));

    const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, locale: 'ru-RU' });
    await page.goto(agent.url + '#/journal');
    await page.locator(ROW).first().waitFor({ timeout: 120000 });
    await page.waitForLoadState('networkidle');
    const keys = await keystrokes(page);
    const scroll = await scrolling(browser, page);
    await page.close();

    const served = Buffer.from(await (await fetch(agent.url)).arrayBuffer());
    const bundle = fs.statSync(PAGE).size;
    const after = load();

    const firsts = loads.slice(1).map((l) => l.first);
    const states = loads.slice(1).map((l) => l.state);
    const entries = loads.slice(1).flatMap((l) => l.entries);
    const longAll = [...scroll.wheel.long, ...scroll.dragged.long];
    const lines = [
      ['battles in the store', String(BATTLES) + (digests ? '' : ' (digests not seen in the log)')],
      ['first journal rows, first load', `${ms(loads[0].first)} (state answered at ${ms(loads[0].state)}, ${loads[0].bytes} bytes)`],
      [`first journal rows, ${firsts.length} more loads`, `median ${ms(median(firsts))}, min ${ms(Math.min(...firsts))}, max ${ms(Math.max(...firsts))}`],
      ['  of which the state arrived at', `median ${ms(median(states))}, min ${ms(Math.min(...states))}, max ${ms(Math.max(...states))}`],
      ['  rows prepared (once per state)', `median ${ms(median(entries))}, min ${ms(Math.min(...entries))}, max ${ms(Math.max(...entries))}`],
      [`keystroke to updated rows (${keys.times.length} keys, ${keys.distinct} distinct counts)`,
        `median ${ms(median(keys.times))}, min ${ms(Math.min(...keys.times))}, max ${ms(Math.max(...keys.times))}`],
      [`wheel, top to bottom (${scroll.height} px, ${scroll.wheels} notches, ${scroll.wheelMs} ms)`,
        `${scroll.wheel.long.length} long tasks, longest ${scroll.wheel.long.length ? ms(Math.max(...scroll.wheel.long)) : '—'}; at most ${scroll.wheel.rows} rows in the page`],
      [`scroll bar dragged in 3 s (${scroll.drag.frames} frames)`,
        `${scroll.dragged.long.length} long tasks, longest ${scroll.dragged.long.length ? ms(Math.max(...scroll.dragged.long)) : '—'}; at most ${scroll.dragged.rows} rows in the page`],
      ['long tasks over 50 ms while scrolling', String(longAll.filter((d) => d > 50).length)],
      ['main-thread tasks while scrolling (trace)', taskLine([...scroll.wheel.tasks.wall, ...scroll.dragged.tasks.wall], 'wall')],
      ['  the same tasks in thread CPU time', taskLine([...scroll.wheel.tasks.cpu, ...scroll.dragged.tasks.cpu], 'CPU')],
      ['page: bundled file', `${bundle} bytes`],
      ['page: served for "/"', `${served.length} bytes (gzip -9 would be ${zlib.gzipSync(served, { level: 9 }).length})`],
      ['load average before / after', `${before} / ${after}`],
      ['cpus', `${os.cpus().length} × ${os.cpus()[0]?.model ?? '?'}`],
    ];
    const w = Math.max(...lines.map((l) => l[0].length));
    for (const [k, v] of lines) console.log(k.padEnd(w + 2) + v);
  } finally {
    await browser.close();
    await agent.stop();
    agent.remove();
  }
}

await main();
