// Development aid, not shipped: fills the replay page template for one replay from the agent's
// own decoders (`--parse` for the battle record, `--telemetry` for the timeline), the way the
// program's page builder does, so the page can be worked on and tested before the builder exists.
//
//   node web/replay/dev/make-page.mjs REPLAY OUT.html [--agent BIN] [--template FILE]
//        [--mode N] [--mapkey KEY] [--targets] [--rename OLD=NEW] [--no-author]
//
// --targets makes author targets from the author's damage rows (simulated battles carry none);
// --rename renames a player everywhere (to show hostile nicknames as text); --mode and --mapkey
// override the battle's mode and map key.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..', '..');

export function makePage(replay, out, options = {}) {
  const agent = options.agent || process.env.KORVANE_AGENT_BIN || path.join(repo, 'build', 'korvane-agent');
  let template = options.template;
  if (!template) {
    template = path.join(os.tmpdir(), `korvane-replay-template-${process.pid}.html`);
    execFileSync(process.execPath, [path.join(repo, 'web', 'build.mjs'), '--page', 'replay', '--out', template], { stdio: 'ignore' });
  }
  const run = (flag) => JSON.parse(execFileSync(agent, [flag, replay], { encoding: 'utf8', maxBuffer: 1 << 30, stdio: ['ignore', 'pipe', 'ignore'] }));
  const record = run('--parse');
  const timeline = run('--telemetry').timeline;
  const battle = record.battle || {};
  const author = options.noAuthor ? '' : (record.author && record.author.nickname) || '';
  const rows = new Map((record.players || []).filter((p) => p.nickname).map((p) => [p.nickname, p]));
  const classes = ['mediumTank', 'heavyTank', 'lightTank', 'AT-SPG'];
  for (const p of timeline.players) {
    const row = rows.get(p.nickname);
    const pick = (k) => (row && row[k] !== undefined ? row[k] : null);
    // No tank reference here: a class and tier made up from the tank id keep the team bar varied.
    p.tank_type = p.tank_id == null ? null : classes[p.tank_id % 4];
    p.tier = p.tank_id == null ? null : 5 + (p.tank_id % 6);
    p.tank_name = p.tank_id == null ? null : 'Танк ' + p.tank_id;
    p.st = {
      dmg: pick('damage_dealt'), ast: pick('damage_assisted'), blk: pick('damage_blocked'), spot: pick('enemies_spotted'),
      kills: pick('enemies_destroyed'), xp: pick('base_xp'), shots: pick('shots'), hits: pick('hits_dealt'),
      pen: pick('penetrations_dealt'), recv: pick('damage_received'), hpl: pick('hitpoints_left'),
    };
    if (options.noAuthor) p.is_author = false;
  }
  let targets = ((record.author && record.author.personal_targets) || [])
    .filter((x) => x.target_nickname)
    .map((x) => ({ nick: x.target_nickname, damage: x.damage, pen: x.penetrations, killed: x.killed, mod_dmg: (x.modules_damaged || []).map((m) => m.module), mod_kill: (x.modules_destroyed || []).map((m) => m.module) }));
  const me = timeline.players.find((p) => p.is_author);
  if (options.targets && me) {
    const byEid = new Map(timeline.players.map((p) => [String(p.eid), p]));
    const per = new Map();
    for (const r of timeline.damage) {
      if (r[1] !== String(me.eid)) continue;
      const t = byEid.get(r[2]);
      const x = per.get(r[2]) || { nick: t.nickname, damage: 0, pen: 0, killed: t.survived === false, mod_dmg: [], mod_kill: [] };
      x.damage += r[3];
      x.pen += 1;
      if (r.length > 4) (r[5] === 2 ? x.mod_kill : x.mod_dmg).push(r[4]);
      per.set(r[2], x);
    }
    targets = [...per.values()];
  }
  let title = (author || '—') + ' — ' + (battle.result || '');
  for (const pair of options.rename || []) {
    const [from, to] = pair.split(/=(.*)/s);
    for (const p of timeline.players) if (p.nickname === from) p.nickname = to;
    for (const x of targets) if (x.nick === from) x.nick = to;
    if (author === from) title = to + ' — ' + (battle.result || '');
  }
  const data = {
    title,
    map: null,
    mapname: battle.map_name || (battle.map_id != null ? String(battle.map_id) : ''),
    dur: timeline.duration,
    ally: record.author ? record.author.team : null,
    author: options.rename?.reduce((a, pair) => (pair.split('=')[0] === a ? pair.split(/=(.*)/s)[1] : a), author) ?? author,
    data: timeline,
    targets,
    playable: { cx: 0.5, cy: 0.5, hx: 0.44, hy: 0.44 },
    classicons: DEV_ICONS,
    mode: options.mode != null ? options.mode : battle.mode_flag,
    mapkey: options.mapkey || '',
  };
  const esc = (s) => String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
  const json = JSON.stringify(data).replace(/</g, '\\u003c');
  const values = { __KORVANE_TITLE__: esc(data.title), __KORVANE_MAPNAME__: esc(data.mapname), __KORVANE_REPLAY_DATA__: json };
  // One pass: inserted text is never scanned again.
  const html = fs.readFileSync(template, 'utf8').replace(/__KORVANE_(TITLE|MAPNAME|REPLAY_DATA)__/g, (m) => values[m]);
  if (!options.template) fs.rmSync(template, { force: true });
  fs.writeFileSync(out, html);
  return { out, players: timeline.players.length, duration: timeline.duration };
}

// Plain shapes standing in for the program's class icons.
const DEV_ICONS = {
  lightTank: { vb: '0 0 24 24', ds: ['M12 3 L21 12 L12 21 L3 12 Z'] },
  mediumTank: { vb: '0 0 24 24', ds: ['M4 4 H20 V20 H4 Z M8 8 V16 H16 V8 Z'] },
  heavyTank: { vb: '0 0 24 24', ds: ['M3 5 H21 V19 H3 Z'] },
  'AT-SPG': { vb: '0 0 24 24', ds: ['M12 20 L3 5 H21 Z'] },
};

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const opts = { rename: [] };
  const pos = [];
  for (let i = 0; i < args.length; i++) {
    const a = args[i];
    if (a === '--agent') opts.agent = args[++i];
    else if (a === '--template') opts.template = args[++i];
    else if (a === '--mode') opts.mode = Number(args[++i]);
    else if (a === '--mapkey') opts.mapkey = args[++i];
    else if (a === '--targets') opts.targets = true;
    else if (a === '--no-author') opts.noAuthor = true;
    else if (a === '--rename') opts.rename.push(args[++i]);
    else pos.push(a);
  }
  const r = makePage(pos[0], pos[1], opts);
  console.log(`OK: ${r.out}  (${r.players} танков, ${r.duration}s)`);
}
