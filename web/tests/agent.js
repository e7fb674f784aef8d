// The browser tests' player machine: the real agent started as a daemon in a temporary home, with
// the freshly bundled page beside it, a seeded store and/or a forged game folder, and a backend
// double (or a refused backend), plus a page that fails its test on a console error, an uncaught
// exception or any request outside the local origin.
//
//   import { test, expect } from './agent.js';
//   test.use({ agentOptions: { store: 10000, game: { replays: 3, results: 3 } } });
//   test('…', async ({ page, agent }) => { await page.goto(agent.url); … });
//
// agentOptions (all optional):
//   store     number of battles of a generated store (tools/forge store, cached per run), or
//             { battles, seed }; absent: an empty store
//   game      { replays, results, more: [...] }: `forge.py game` into the game folder where the
//             agent's discovery finds it (a Steam home on Linux)
//   sims      [{ name, seed, ending, duration }]: simulated battles (`forge.py battle-sim`) written
//             as replays there, with real packet streams (tracks, 2D replays)
//   prepare   async (agent) => {}: anything else, run before the daemon starts
//   backend   'double' (default) or 'refused' (nothing listens on the backend's address)
//   routes    answers of the backend double replacing its defaults (see backend-double.js)
//   upload    'dry' (default: --dry-run, nothing is sent), 'accept' (uploads go to the double)
//   config    extra configuration entries { key: value }
//   args      extra command-line arguments
//   env       extra environment variables
//   onboarded true: the stored onboarding is finished before the start, so "/" opens the journal
//
// The agent object: url (the interface's address), home, dava (the game folder), db, dataDir (the
// agent's data folder), backend (the double, with its recorded `requests`, or null), opened()
// (the links and files the agent asked the desktop to open), log() (the daemon's log so far),
// forge(...args), stop(). The daemon is stopped and its home removed after the test; the log is
// attached to the report of a failed test.
//
// Chromium reports every HTTP error status of a resource as a console line "Failed to load
// resource: …"; those are the routes' own answers (a 404 for a battle whose replay is gone), which
// the page handles, so they are not counted as errors. Tests that care about a status check it.
// Every call the page's script makes to /api/ must carry the marker header (see src/api.js).
import { test as base, expect } from '@playwright/test';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { refusedBase, startBackend } from './backend-double.js';

export { expect };

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(here, '..', '..');
export const PAGE = path.join(REPO, 'web', 'dist', 'webui.html');
const FORGE = path.join(REPO, 'tools', 'forge', 'forge.py');
const PYTHON = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

export function agentBinary() {
  return path.resolve(process.env.KORVANE_AGENT_BIN || path.join(REPO, 'build', 'korvane-agent'));
}

export function forge(...args) {
  return execFileSync(PYTHON, [FORGE, ...args.map(String)], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// Generated stores are cached by the generator's and the schema's content, so a run makes each
// size once and every test copies it.
function cacheDir() {
  const hash = crypto.createHash('sha256');
  for (const file of ['tools/forge/store_gen.py', 'src/korvane_agent/state/store.cpp']) {
    hash.update(fs.readFileSync(path.join(REPO, file)));
  }
  const dir = path.join(os.tmpdir(), 'korvane-browser-cache', hash.digest('hex').slice(0, 16));
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

export function storeFile(battles, seed = 1) {
  const file = path.join(cacheDir(), `store-${battles}-${seed}.db`);
  if (!fs.existsSync(file)) {
    const tmp = `${file}.${process.pid}.tmp`;
    forge('store', '--out', tmp, '--battles', battles, '--seed', seed);
    fs.renameSync(tmp, file);
  }
  return file;
}

// The program with the page beside it, once per worker: the daemon serves the page from its
// package folder next to the executable, so the test bundle is what the browser gets.
let installed = null;
function installAgent() {
  if (installed) return installed;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-bin-'));
  const bin = path.join(dir, 'korvane-agent');
  fs.copyFileSync(agentBinary(), bin);
  fs.chmodSync(bin, 0o755);
  const pkg = path.join(dir, 'korvane_agent');
  const built = path.join(path.dirname(agentBinary()), 'korvane_agent');
  if (fs.existsSync(built)) fs.cpSync(built, pkg, { recursive: true });
  fs.mkdirSync(pkg, { recursive: true });
  fs.copyFileSync(PAGE, path.join(pkg, 'webui.html'));
  for (const ca of ['ca-bundle.pem']) {
    const from = path.join(path.dirname(agentBinary()), ca);
    if (fs.existsSync(from)) fs.copyFileSync(from, path.join(dir, ca));
  }
  installed = { dir, bin };
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return installed;
}

async function freePort() {
  // Ten free ports in a row are not promised, but the agent moves up when one is taken.
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function toml(entries) {
  const value = (v) => {
    if (Array.isArray(v)) return '[' + v.map(value).join(', ') + ']';
    if (typeof v === 'string') return JSON.stringify(v);
    return String(v);
  };
  return Object.entries(entries).map(([k, v]) => `${k} = ${value(v)}`).join('\n') + '\n';
}

function setOld(file, seconds = 900) {
  const when = Date.now() / 1000 - seconds;
  fs.utimesSync(file, when, when);
}

export async function launch(options = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-ui-'));
  const dava = path.join(home, '.local/share/Steam/steamapps/compatdata/444200/pfx/DAVAProject');
  const dataDir = path.join(home, '.local/share', 'KorvaneAgent');
  const db = path.join(home, 'agent.db');
  const binDir = path.join(home, 'bin');
  const openedLog = path.join(home, 'opened.txt');
  fs.mkdirSync(binDir, { recursive: true });
  // The desktop's openers record what they were asked to open instead of opening it.
  const recorder = `#!/bin/sh\nprintf '%s\\n' "$*" >> '${openedLog}'\n`;
  for (const name of ['xdg-open', 'open-recorder']) {
    fs.writeFileSync(path.join(binDir, name), recorder, { mode: 0o755 });
  }

  const backend = options.backend === 'refused' ? null : await startBackend(options.routes || {});
  const base = backend ? backend.base : await refusedBase();

  if (options.store) {
    const { battles, seed } = typeof options.store === 'number' ? { battles: options.store, seed: 1 } : options.store;
    fs.copyFileSync(storeFile(battles, seed), db);
  }
  if (options.game) {
    const g = options.game;
    forge('game', '--out', dava, '--replays', g.replays ?? 0, '--results', g.results ?? 0, ...(g.more || []));
  }
  for (const sim of options.sims || []) {
    const dir = path.join(dava, 'replays');
    fs.mkdirSync(dir, { recursive: true });
    const file = path.join(dir, sim.name);
    const args = ['battle-sim', '--out', file, '--seed', sim.seed ?? 1, '--ending', sim.ending ?? 'clutch'];
    if (sim.duration) args.push('--duration', sim.duration);
    forge(...args);
    setOld(file);
  }

  const port = await freePort();
  const config = {
    state_db: db,
    poll_interval_s: 1,
    ui_port: port,
    open_browser: false,
    backend_url: `${base}/api/wotb/battles`,
    ...(options.config || {}),
  };
  const configFile = path.join(home, 'config.toml');
  fs.writeFileSync(configFile, toml(config));

  const env = {
    PATH: `${binDir}:${process.env.PATH}`,
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local/share'),
    LANG: 'C.UTF-8',
    KORVANE_TANKOPEDIA_BASE: base,
    KORVANE_OPEN_COMMAND: path.join(binDir, 'open-recorder'),
    KORVANE_NO_TELEMETRY: '1',
    ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=0',
    ...(options.env || {}),
  };

  const agent = {
    home, dava, dataDir, db, backend, port, configFile,
    url: null,
    forge,
    opened: () => (fs.existsSync(openedLog) ? fs.readFileSync(openedLog, 'utf8').split('\n').filter(Boolean) : []),
    log: () => output.join(''),
    stop: async () => {},
  };
  const output = [];

  if (options.prepare) await options.prepare(agent);

  const args = ['-c', configFile];
  if ((options.upload ?? 'dry') === 'dry') args.push('--dry-run');
  args.push(...(options.args || []));
  const child = spawn(installAgent().bin, args, { env, cwd: home, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.on('data', (d) => output.push(d.toString()));
  child.stderr.on('data', (d) => output.push(d.toString()));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

  agent.url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the agent did not start its interface in 60 s:\n' + agent.log())), 60000);
    const look = () => {
      const m = /UI: (http:\/\/127\.0\.0\.1:\d+\/)/.exec(agent.log());
      if (m) { clearTimeout(timer); resolve(m[1]); }
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`the agent ended (${code ?? signal}) before its interface started:\n${agent.log()}`));
    });
  });

  agent.stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const done = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 10000))]);
      if (!done) { child.kill('SIGKILL'); await exited; }
    }
    if (backend) await backend.close();
  };
  if (options.onboarded) {
    const r = await fetch(agent.url + 'api/finish', { method: 'POST' });
    if (!r.ok) throw new Error(`finishing the onboarding failed: ${r.status}`);
  }
  agent.remove = () => fs.rmSync(home, { recursive: true, force: true });
  return agent;
}

// Waits until the agent's journal holds `n` battles (the scan of a forged game takes a pass).
export async function waitForBattles(request, agent, n, timeout = 30000) {
  await expect.poll(async () => {
    const r = await request.get(agent.url + 'api/pulse');
    return (await r.json()).n;
  }, { timeout, message: `the agent did not store ${n} battles` }).toBeGreaterThanOrEqual(n);
}

export const test = base.extend({
  agentOptions: [{}, { option: true }],

  // Every agent a test starts is stopped and removed after it; a failed test keeps the log.
  startAgent: async ({}, use, testInfo) => {
    const started = [];
    await use(async (options) => {
      const agent = await launch(options);
      started.push(agent);
      return agent;
    });
    for (const agent of started) {
      await agent.stop();
      if (testInfo.status !== testInfo.expectedStatus) {
        await testInfo.attach('agent.log', { body: agent.log(), contentType: 'text/plain' });
      }
      agent.remove();
    }
  },

  agent: async ({ agentOptions, startAgent }, use) => {
    await use(await startAgent(agentOptions));
  },

  page: async ({ page }, use) => {
    const problems = [];
    page.on('console', (message) => {
      if (message.type() === 'error' && !message.text().startsWith('Failed to load resource')) {
        problems.push(`console error: ${message.text()}`);
      }
    });
    page.on('pageerror', (error) => problems.push(`uncaught: ${error.message}`));
    page.on('request', (request) => {
      const u = new URL(request.url());
      const local = (u.protocol === 'http:' && u.hostname === '127.0.0.1') || ['data:', 'blob:', 'about:'].includes(u.protocol);
      if (!local) problems.push(`request outside the local origin: ${request.url()}`);
      // A script's call to the agent carries the page's marker; pictures cannot and need not.
      if (u.pathname.startsWith('/api/') && ['fetch', 'xhr'].includes(request.resourceType()) &&
          request.headers()['x-korvane-page'] !== '1') {
        problems.push(`call without the page's marker header: ${u.pathname}`);
      }
    });
    await use(page);
    expect(problems, 'console errors, uncaught exceptions and outside requests').toEqual([]);
  },
});

// Saves a screenshot a person looks at: tests/browser/<name>.png in the repository.
export async function screenshot(page, name) {
  const dir = path.join(REPO, 'tests', 'browser');
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`) });
}
