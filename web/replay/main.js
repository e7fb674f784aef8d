// The standalone replay page: reads the battle embedded in the page, wires the controls, the
// settings, the log and the efficiency card around the map canvas. Nothing is ever fetched:
// the page works from a file with the network off.
import './style.css';
import { BAND, createRenderer } from './canvas.js';
import {
  COLORS, efficiencyView, fmtClock, hoverLines, hpAt, isDead, logEntries, moduleName, nextPointLetter,
  parseStoredPoints, builtinPoints, prepareBattle, simulateCapture, speedAt, sumUpTo, tankAt, tankReload,
} from './model.js';

const page = JSON.parse(document.getElementById('replay-data').textContent);
const battle = prepareBattle(page);
const $ = (id) => document.getElementById(id);

// Builds an element; texts are always set as text, never parsed as markup.
function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') node.className = v;
    else if (k === 'style') Object.assign(node.style, v);
    else node.setAttribute(k, v);
  }
  for (const c of children) {
    if (c == null || c === false) continue;
    node.append(typeof c === 'string' || typeof c === 'number' ? document.createTextNode(String(c)) : c);
  }
  return node;
}

const state = {
  t: 0,
  playing: false,
  speed: 1,
  last: 0,
  chosen: null,
  hovered: null,
  mouse: null,
  marking: false,
  supremacy: null,
  logCount: -1,
  opts: { speed: true, xp: true, aim: true, gun: true, hull: true, reload: true, tracers: true, spot: true, crits: true, popups: true, names: true, hp: 'полоска' },
};

// --- header ---------------------------------------------------------------------------------

$('duration').textContent = battle.duration + ' c';
$('legend-ally').textContent = 'Союзники (' + page.ally + ')';

// --- Supremacy points -----------------------------------------------------------------------

const storageKey = 'supbases_' + (page.mapkey || '');

function readStored() {
  try {
    return parseStoredPoints(window.localStorage.getItem(storageKey));
  } catch {
    return null;
  }
}

function store(points) {
  try {
    window.localStorage.setItem(storageKey, JSON.stringify(points));
  } catch {
    // Without local storage the marked points live as long as the page.
  }
}

function setPoints(points) {
  const started = performance.now();
  state.supremacy = { points, capture: simulateCapture(points, battle.tanks, battle.ally, battle.duration) };
  timing.capture = performance.now() - started;
}

function markButton() {
  const b = $('mark');
  const pts = state.supremacy.points;
  b.classList.toggle('on', state.marking);
  if (state.marking) b.textContent = '✓ Готово';
  else if (pts.length) b.textContent = '✏ Точки: ' + pts.map((p) => p.id).join('');
  else b.textContent = '＋ Отметить точки захвата';
}

function hint(s) {
  const h = $('hint');
  h.hidden = !s;
  h.textContent = s || '';
}

// --- timing, for the benchmark and the checks -----------------------------------------------

const timing = { frames: [], capture: 0 };

// --- drawing --------------------------------------------------------------------------------

const canvas = $('map');
const renderer = createRenderer(canvas, battle, page);
let lastInfo = null;

function redraw() {
  const started = performance.now();
  lastInfo = renderer.draw(state.t, state.opts, state.supremacy, state.hovered);
  const took = performance.now() - started;
  timing.frames.push(took);
  if (timing.frames.length > 2000) timing.frames.shift();
  hoverCard();
}
renderer.onPicture(redraw);

// --- hover card -----------------------------------------------------------------------------

function hoverCard() {
  const card = $('hover');
  const m = state.mouse;
  card.replaceChildren();
  if (!m) {
    card.hidden = true;
    return;
  }
  let lines = null;
  const slot = renderer.slotAt(m.x, m.y);
  if (slot) {
    const p = slot.player;
    let second = p.tank_name || '';
    if (p.tier != null) second += (second ? ' · ' : '') + p.tier + ' ур.';
    lines = [p.clan_tag ? p.nickname + ' [' + p.clan_tag + ']' : p.nickname, second];
  } else if (state.hovered) {
    const tank = battle.byEid.get(state.hovered);
    const t = state.t;
    lines = hoverLines({
      player: tank.player,
      role: tank.role,
      hp: hpAt(tank.player.max_hp, tank.received, t),
      speed: isDead(tank.player, t) ? 0 : speedAt(tank.track, t),
      dealt: sumUpTo(tank.dealt, t),
      received: sumUpTo(tank.received, t),
      duration: battle.duration,
      gun: tankReload(battle, tank, t),
    });
  }
  if (!lines) {
    card.hidden = true;
    return;
  }
  for (const line of lines) if (line) card.append(el('div', {}, line));
  card.hidden = false;
  const x = Math.min(m.x + 16, 720 - card.offsetWidth - 4);
  const y = m.y + 16 + card.offsetHeight > 716 ? m.y - card.offsetHeight - 10 : m.y + 16;
  card.style.left = x + 'px';
  card.style.top = Math.max(0, y) + 'px';
}

function canvasPoint(ev) {
  const r = canvas.getBoundingClientRect();
  return { x: ((ev.clientX - r.left) * canvas.width) / r.width, y: ((ev.clientY - r.top) * canvas.height) / r.height };
}

canvas.addEventListener('mousemove', (ev) => {
  state.mouse = canvasPoint(ev);
  const near = state.mouse.y > BAND ? renderer.tankNear(state.mouse.x, state.mouse.y, state.t, 14) : null;
  state.hovered = near ? near.eid : null;
  redraw();
});
canvas.addEventListener('mouseleave', () => {
  state.mouse = null;
  state.hovered = null;
  redraw();
});

canvas.addEventListener('click', (ev) => {
  const p = canvasPoint(ev);
  if (state.marking) {
    if (p.y <= 8) return;
    const [x, z] = battle.projection.toWorld(p.x, p.y);
    const points = [...state.supremacy.points, { id: nextPointLetter(state.supremacy.points.length), x: Math.round(x), z: Math.round(z) }];
    store(points);
    setPoints(points);
    hint('Отмечено: ' + points.map((q) => q.id).join(' ') + '. Кликай дальше или «Готово».');
    markButton();
    redraw();
    return;
  }
  const tank = renderer.slotAt(p.x, p.y) || renderer.tankNear(p.x, p.y, state.t, 16);
  choose(tank ? tank.eid : null);
});

// --- efficiency card ------------------------------------------------------------------------

function choose(eid) {
  state.chosen = eid && (!battle.authorTank || eid !== battle.authorTank.eid) ? eid : null;
  efficiency();
}

function efficiency() {
  const card = $('eff');
  const tank = state.chosen ? battle.byEid.get(state.chosen) : battle.authorTank;
  card.replaceChildren();
  if (!tank) {
    card.hidden = true;
    return;
  }
  card.hidden = false;
  const isAuthor = tank === battle.authorTank;
  const head = el('div', { class: 'head' });
  if (isAuthor) {
    head.append(el('h2', {}, 'Моя эффективность'));
  } else {
    const color = tank.isAlly ? COLORS.ally : COLORS.enemy;
    head.append(el('h2', { style: { color } }, tank.player.nickname));
    const back = el('button', { type: 'button', id: 'back' }, '← автор');
    back.addEventListener('click', () => choose(null));
    head.append(back);
  }
  card.append(head);
  const v = efficiencyView(tank.player, isAuthor, page.targets || []);
  card.append(el('div', { class: 'summary' }, v.summary));
  if (v.tiles.length) {
    card.append(el('div', { class: 'tiles' }, ...v.tiles.map((x) => el('div', { class: 'tile' }, el('b', {}, String(x.value)), el('span', {}, x.label)))));
  }
  if (v.notes.length) card.append(el('div', { class: 'note' }, ...v.notes.flatMap((n, i) => (i ? [el('br'), n] : [n]))));
  if (isAuthor) {
    if (v.byTarget && v.byTarget.length) {
      card.append(el('h3', {}, 'Урон по целям'));
      card.append(el('ul', {}, ...v.byTarget.map((x) => el('li', {}, x.text, x.killed ? ' · ' : null, x.killed ? el('span', { class: 'killed' }, 'УНИЧТОЖЕН') : null))));
    }
  } else {
    card.append(el('div', { class: 'note' }, 'Разбивка по целям доступна только для автора реплея.'));
  }
}

// --- battle log -----------------------------------------------------------------------------

function who(eid) {
  const tank = battle.byEid.get(eid);
  if (!tank) return el('span', {}, eid);
  return el('span', { style: { color: tank.color } }, tank.player.nickname);
}

function rebuildLog() {
  const log = $('log');
  const entries = logEntries(battle.rows, battle.kills, state.t);
  // The entries up to a time only grow with it: the same count is the same list, already shown.
  if (entries.length === state.logCount) return;
  const rows = entries.map((e) => {
    const row = el('div', { class: 'row' }, el('span', { class: 'tm' }, fmtClock(e.t)));
    if (e.kind === 'death') {
      if (e.killer) row.append(who(e.killer), ' ✕ ', who(e.victim));
      else row.append('☠ ', who(e.victim));
    } else {
      row.append(who(e.attacker), ' → ', who(e.target), ' ' + e.points);
      if (e.module != null) {
        row.append(' · ', el('span', { class: e.severity === 2 ? 'mod kill' : 'mod' }, moduleName(e.module) + (e.severity === 2 ? ' ✕' : '')));
      }
    }
    return row;
  });
  log.replaceChildren(...(rows.length ? rows : [el('div', { class: 'empty' }, 'Пока пусто…')]));
  // Back to the newest entry only when the list changed, so reading while paused is left alone.
  log.scrollTop = 0;
  state.logCount = entries.length;
}

// --- time and playback ----------------------------------------------------------------------

const slider = $('slider');
slider.max = String(battle.duration);

function setTime(t) {
  state.t = Math.max(0, Math.min(battle.duration, t));
  slider.value = String(state.t);
  $('clock').textContent = fmtClock(state.t) + ' / ' + fmtClock(battle.duration);
  if (state.hovered) {
    const tank = battle.byEid.get(state.hovered);
    if (!tankAt(tank, state.t)) state.hovered = null;
  }
  redraw();
  rebuildLog();
}

function setPlaying(on) {
  state.playing = on;
  $('play').textContent = on ? '⏸ Пауза' : '▶ Играть';
  if (on) {
    state.last = performance.now();
    requestAnimationFrame(tick);
  }
}

function tick(now) {
  if (!state.playing) return;
  const dt = Math.max(0, (now - state.last) / 1000);
  state.last = now;
  const next = state.t + dt * state.speed;
  if (next >= battle.duration) {
    setTime(battle.duration);
    setPlaying(false);
    return;
  }
  setTime(next);
  requestAnimationFrame(tick);
}

$('play').addEventListener('click', () => {
  if (state.playing) {
    setPlaying(false);
    return;
  }
  if (state.t >= battle.duration) setTime(0);
  setPlaying(true);
});
slider.addEventListener('input', () => {
  setPlaying(false);
  setTime(Number(slider.value));
});
$('speed').addEventListener('change', (ev) => {
  state.speed = Number(ev.target.value);
});

// --- settings -------------------------------------------------------------------------------

for (const box of document.querySelectorAll('#settings input[data-opt]')) {
  box.addEventListener('change', () => {
    state.opts[box.dataset.opt] = box.checked;
    redraw();
    rebuildLog();
  });
}
for (const radio of document.querySelectorAll('#settings input[name="hp"]')) {
  radio.addEventListener('change', () => {
    if (radio.checked) state.opts.hp = radio.value;
    redraw();
    rebuildLog();
  });
}

// --- start ----------------------------------------------------------------------------------

if (page.mode === 1) {
  setPoints(readStored() || builtinPoints(page.mapkey));
  const b = $('mark');
  b.hidden = false;
  markButton();
  b.addEventListener('click', () => {
    state.marking = !state.marking;
    if (state.marking) {
      try {
        window.localStorage.removeItem(storageKey);
      } catch {
        // nothing stored then
      }
      setPoints([]);
      hint('Кликай по карте на точки захвата по порядку A, B, C, D (как в бою). Потом «Готово».');
    } else {
      hint('');
    }
    markButton();
    redraw();
  });
}

efficiency();
setTime(0);

// The page's own figures: frame drawing times and the capture simulation's one-time cost.
window.korvaneReplay = {
  timing,
  frame: () => lastInfo,
  time: () => state.t,
  pixelOf: (x, z) => battle.projection.toPx(x, z),
  // Runs the capture simulation again over the current points and answers its cost in ms.
  recapture() {
    if (!state.supremacy) return null;
    setPoints(state.supremacy.points);
    return timing.capture;
  },
  // Where a tank is drawn now, in canvas pixels, or null when it is not on the map.
  tankPixel(eid) {
    const tank = battle.byEid.get(String(eid));
    const at = tank && tankAt(tank, state.t);
    return at ? battle.projection.toPx(at.x, at.z) : null;
  },
  setSpeed(v) {
    state.speed = v;
    $('speed').value = String(v);
  },
};
