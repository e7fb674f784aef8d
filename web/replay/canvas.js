// Draws one frame of the battle map for a replay time. Every frame is drawn whole from the
// prepared battle; the only state kept between frames is the map picture once it has loaded.
import {
  AREA, CANVAS, COLORS, EXPLOSION_S, INSET, SPOT_FLASH_S, TRACER_S, TRAIL_S, captureAt, damagePopups, fmtHp, gunAngle,
  hpAt, isDead, killFeed, labelText, lastAtOrBefore, moduleBadges, pointsEstimate, positionAt, screenDir, speedAt,
  spotFlashAge, tankAt, tankReload, teamState, enemySide,
} from './model.js';

export const BAND = 40;
const SLOT = 34;
const FONT = 'system-ui, -apple-system, "Segoe UI", Roboto, sans-serif';

function hpColor(frac) {
  return frac > 0.5 ? COLORS.ally : frac > 0.25 ? COLORS.platoon : COLORS.enemy;
}

function sideColor(side, ally) {
  if (side == null) return null;
  return side === ally ? COLORS.ally : COLORS.enemy;
}

// Team bar slots: allies from the left, everyone else from the right.
export function teamSlots(battle) {
  const slots = [];
  let a = 0;
  let e = 0;
  for (const tank of battle.tanks) {
    if (tank.isAlly) slots.push({ tank, x: 4 + a++ * SLOT });
    else slots.push({ tank, x: CANVAS - 4 - ++e * SLOT });
  }
  return slots;
}

export function createRenderer(canvas, battle, page) {
  const ctx = canvas.getContext('2d');
  const proj = battle.projection;
  const icons = {};
  for (const [cls, icon] of Object.entries(page.classicons || {})) {
    try {
      const [x, y, w, h] = String(icon.vb).trim().split(/[\s,]+/).map(Number);
      if (!(w > 0 && h > 0)) continue;
      icons[cls] = { x, y, w, h, paths: (icon.ds || []).map((d) => new Path2D(d)) };
    } catch {
      // An icon that does not parse leaves the coloured square in its place.
    }
  }
  let picture = null;
  let redraw = () => {};
  if (page.map) {
    const img = new Image();
    img.onload = () => {
      picture = img;
      redraw();
    };
    img.src = page.map;
  }
  const slots = teamSlots(battle);
  // Capture point squares are ±30 m, drawn with the mean scale of both axes.
  const metre = (proj.scale[0] + proj.scale[1]) / 2;

  function text(s, x, y, { size = 11, weight = 'normal', color = '#fff', align = 'left', base = 'middle' } = {}) {
    ctx.font = `${weight} ${size}px ${FONT}`;
    ctx.fillStyle = color;
    ctx.textAlign = align;
    ctx.textBaseline = base;
    ctx.fillText(s, x, y);
  }

  function background() {
    ctx.fillStyle = '#0b0e13';
    ctx.fillRect(0, 0, CANVAS, CANVAS);
    if (picture) {
      ctx.drawImage(picture, INSET, INSET, AREA, AREA);
    } else {
      ctx.fillStyle = '#1b232d';
      ctx.fillRect(INSET, INSET, AREA, AREA);
      ctx.strokeStyle = 'rgba(255,255,255,0.09)';
      ctx.lineWidth = 1;
      ctx.beginPath();
      for (let i = 0; i <= 8; i++) {
        const v = INSET + (i * AREA) / 8;
        ctx.moveTo(v, INSET);
        ctx.lineTo(v, INSET + AREA);
        ctx.moveTo(INSET, v);
        ctx.lineTo(INSET + AREA, v);
      }
      ctx.stroke();
      ctx.font = `10px ${FONT}`;
      ctx.fillStyle = 'rgba(255,255,255,0.25)';
      ctx.textBaseline = 'top';
      ctx.textAlign = 'left';
      for (let i = 0; i < 8; i++) {
        ctx.fillText('ABCDEFGH'[i] + '', INSET + 3, INSET + (i * AREA) / 8 + 3);
        ctx.fillText(String(i + 1), INSET + (i * AREA) / 8 + 3, INSET + AREA - 13);
      }
    }
    ctx.fillStyle = 'rgba(8,10,14,0.35)';
    ctx.fillRect(INSET, INSET, AREA, AREA);
  }

  function capturePoints(state, t) {
    state.points.forEach((pt, i) => {
      const [px, py] = proj.toPx(pt.x, pt.z);
      const half = 30 * metre;
      const s = captureAt(state.capture[i], t);
      const owner = s ? sideColor(s.owner, battle.ally) : null;
      ctx.fillStyle = owner ? owner + '2e' : 'rgba(235,240,245,0.10)';
      ctx.fillRect(px - half, py - half, half * 2, half * 2);
      ctx.setLineDash([5, 4]);
      ctx.strokeStyle = owner || 'rgba(235,240,245,0.75)';
      ctx.lineWidth = 1.5;
      ctx.strokeRect(px - half, py - half, half * 2, half * 2);
      ctx.setLineDash([]);
      ctx.fillStyle = owner || '#d9dee5';
      ctx.fillRect(px - half, py - half - 16, 16, 16);
      text(pt.id, px - half + 8, py - half - 8, { size: 11, weight: 'bold', color: '#111', align: 'center' });
      if (s && s.progress > 0.02 && s.capturing != null) {
        ctx.fillStyle = 'rgba(0,0,0,0.6)';
        ctx.fillRect(px - half, py + half + 4, half * 2, 5);
        ctx.fillStyle = sideColor(s.capturing, battle.ally);
        ctx.fillRect(px - half, py + half + 4, half * 2 * Math.min(1, s.progress), 5);
      }
    });
  }

  function wreck(tank, at, t, opts) {
    const [px, py] = proj.toPx(at.x, at.z);
    ctx.save();
    ctx.translate(px, py);
    ctx.rotate(at.yaw);
    ctx.fillStyle = COLORS.dead;
    ctx.strokeStyle = '#2c3139';
    ctx.lineWidth = 1;
    ctx.fillRect(-4, -6, 8, 12);
    ctx.strokeRect(-4, -6, 8, 12);
    ctx.strokeStyle = '#1d2026';
    ctx.beginPath();
    ctx.moveTo(-4, -6);
    ctx.lineTo(4, 6);
    ctx.moveTo(4, -6);
    ctx.lineTo(-4, 6);
    ctx.stroke();
    ctx.restore();
    const age = t - tank.player.death_t;
    if (age >= 0 && age < EXPLOSION_S) {
      const k = age / EXPLOSION_S;
      ctx.globalAlpha = 1 - k;
      ctx.fillStyle = '#fff3c4';
      ctx.beginPath();
      ctx.arc(px, py, 6 + 8 * (1 - k), 0, Math.PI * 2);
      ctx.fill();
      ctx.strokeStyle = '#ff8a3d';
      ctx.lineWidth = 3;
      ctx.beginPath();
      ctx.arc(px, py, 6 + 26 * k, 0, Math.PI * 2);
      ctx.stroke();
      ctx.fillStyle = '#ffd27a';
      for (let i = 0; i < 9; i++) {
        const a = (i / 9) * Math.PI * 2 + 0.3;
        const r = 8 + 30 * k;
        ctx.fillRect(px + Math.cos(a) * r - 1.5, py + Math.sin(a) * r - 1.5, 3, 3);
      }
      ctx.globalAlpha = 1;
    }
    if (opts.popups) popups(tank, px, py, t);
  }

  function popups(tank, px, py, t) {
    for (const p of damagePopups(tank.received, t)) {
      ctx.globalAlpha = Math.max(0, 1 - p.age / 1.3);
      text('-' + Math.round(p.points), px, py - 22 - (8 + 26 * p.age), { size: 12, weight: 'bold', color: '#ff5b5b', align: 'center' });
    }
    ctx.globalAlpha = 1;
  }

  function trail(tank, t, color) {
    const track = tank.track;
    const end = lastAtOrBefore(track, t);
    if (end < 1) return;
    ctx.strokeStyle = color;
    ctx.globalAlpha = 0.35;
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    let started = false;
    for (let i = end; i >= 0 && track[i][0] >= t - TRAIL_S; i--) {
      const [px, py] = proj.toPx(track[i][1], track[i][2]);
      if (!started) {
        const now = positionAt(track, t);
        const [nx, ny] = now ? proj.toPx(now.x, now.z) : [px, py];
        ctx.moveTo(nx, ny);
        started = true;
      }
      if (i < end && track[i + 1][0] - track[i][0] > 4) ctx.moveTo(px, py);
      else ctx.lineTo(px, py);
    }
    ctx.stroke();
    ctx.globalAlpha = 1;
  }

  function line(px, py, angle, length, color, width) {
    const [dx, dy] = screenDir(angle);
    ctx.strokeStyle = color;
    ctx.lineWidth = width;
    ctx.beginPath();
    ctx.moveTo(px, py);
    ctx.lineTo(px + dx * length, py + dy * length);
    ctx.stroke();
  }

  function hullArrow(px, py, yaw, color) {
    const [dx, dy] = screenDir(yaw);
    const tipX = px + dx * 13;
    const tipY = py + dy * 13;
    line(px, py, yaw, 13, color, 1.5);
    ctx.fillStyle = color;
    ctx.beginPath();
    ctx.moveTo(tipX, tipY);
    ctx.lineTo(tipX - dx * 5 - dy * 3, tipY - dy * 5 + dx * 3);
    ctx.lineTo(tipX - dx * 5 + dy * 3, tipY - dy * 5 - dx * 3);
    ctx.closePath();
    ctx.fill();
  }

  function reloadRing(tank, px, py, t, isAuthor) {
    const s = tankReload(battle, tank, t);
    const r = isAuthor ? 12 : 8;
    ctx.lineWidth = 2;
    if (s.ready) {
      ctx.strokeStyle = COLORS.ally;
      ctx.beginPath();
      ctx.arc(px, py, r, 0, Math.PI * 2);
      ctx.stroke();
      return;
    }
    ctx.strokeStyle = 'rgba(20,24,30,0.85)';
    ctx.beginPath();
    ctx.arc(px, py, r, 0, Math.PI * 2);
    ctx.stroke();
    ctx.strokeStyle = s.magazine && !s.full ? COLORS.author : COLORS.platoon;
    ctx.beginPath();
    ctx.arc(px, py, r, -Math.PI / 2, -Math.PI / 2 + Math.PI * 2 * s.progress);
    ctx.stroke();
  }

  function badges(tank, px, py, t) {
    const list = moduleBadges(tank.received, t);
    let x = px - ((list.length - 1) * 13) / 2;
    for (const b of list) {
      const y = py - 30;
      if (b.fire) {
        text('🔥', x, y, { size: 12, align: 'center' });
      } else {
        ctx.fillStyle = b.severity === 2 ? COLORS.enemy : COLORS.platoon;
        ctx.beginPath();
        ctx.arc(x, y, 6, 0, Math.PI * 2);
        ctx.fill();
        text(b.letter, x, y + 0.5, { size: 8, weight: 'bold', color: '#111', align: 'center' });
      }
      x += 13;
    }
  }

  function hpBar(px, py, hp, max) {
    const frac = Math.max(0, Math.min(1, hp / max));
    ctx.fillStyle = 'rgba(0,0,0,0.7)';
    ctx.fillRect(px - 13, py - 17, 26, 4);
    ctx.fillStyle = hpColor(frac);
    ctx.fillRect(px - 13, py - 17, 26 * frac, 4);
  }

  function label(tank, px, py, hp, opts, isAuthor, info) {
    const s = labelText(tank.player, { xp: opts.xp, hpMode: opts.hp, hp });
    info.labels.push(s);
    ctx.font = `${isAuthor ? 'bold' : 'normal'} 11px ${FONT}`;
    const w = ctx.measureText(s).width;
    ctx.fillStyle = 'rgba(8,10,14,0.72)';
    ctx.fillRect(px + 10, py - 7, w + 6, 14);
    text(s, px + 13, py, { size: 11, weight: isAuthor ? 'bold' : 'normal', color: isAuthor ? COLORS.author : '#e8ecf1' });
  }

  function tankLayer(tank, at, t, opts, hovered, info) {
    const isAuthor = tank.role === 'author';
    const [px, py] = proj.toPx(at.x, at.z);
    const color = tank.color;
    trail(tank, t, color);
    if (opts.hull) hullArrow(px, py, at.yaw, color);
    if (opts.gun) {
      const g = gunAngle(tank, at.yaw, t, battle.turretOffset);
      if (g != null) line(px, py, g, 24, color, 1.2);
    }
    if (opts.spot && tank.role === 'enemy') {
      const age = spotFlashAge(tank.moments, t);
      if (age != null) {
        const k = age / SPOT_FLASH_S;
        ctx.globalAlpha = 1 - k;
        ctx.strokeStyle = COLORS.enemy;
        ctx.lineWidth = 2.5;
        ctx.beginPath();
        ctx.arc(px, py, 8 + 10 * k, 0, Math.PI * 2);
        ctx.stroke();
        ctx.globalAlpha = 1;
      }
    }
    ctx.fillStyle = color;
    ctx.strokeStyle = '#0b0e13';
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    ctx.arc(px, py, isAuthor ? 7 : 5, 0, Math.PI * 2);
    ctx.fill();
    ctx.stroke();
    if (isAuthor) {
      ctx.strokeStyle = '#fff';
      ctx.lineWidth = 1.5;
      ctx.beginPath();
      ctx.arc(px, py, 10, 0, Math.PI * 2);
      ctx.stroke();
    }
    if (opts.reload) reloadRing(tank, px, py, t, isAuthor);
    if (opts.crits) badges(tank, px, py, t);
    const hp = hpAt(tank.player.max_hp, tank.received, t);
    if (opts.hp === 'полоска' && hp != null) hpBar(px, py, hp, tank.player.max_hp);
    if (opts.names) label(tank, px, py, hp, opts, isAuthor, info);
    if (opts.popups) popups(tank, px, py, t);
    if (hovered) {
      ctx.strokeStyle = '#fff';
      ctx.lineWidth = 2;
      ctx.beginPath();
      ctx.arc(px, py, isAuthor ? 16 : 13, 0, Math.PI * 2);
      ctx.stroke();
    }
  }

  function tracers(t) {
    for (const [ts, shooter, x, z] of battle.tracers) {
      const age = t - ts;
      if (age < 0 || age >= TRACER_S) continue;
      const tank = battle.byEid.get(String(shooter));
      if (!tank) continue;
      const from = positionAt(tank.track, ts);
      if (!from) continue;
      const [ax, ay] = proj.toPx(from.x, from.z);
      const [bx, by] = proj.toPx(x, z);
      ctx.globalAlpha = 1 - age / TRACER_S;
      ctx.strokeStyle = tank.color;
      ctx.lineWidth = 1.5;
      ctx.beginPath();
      ctx.moveTo(ax, ay);
      ctx.lineTo(bx, by);
      ctx.stroke();
      ctx.fillStyle = '#fff';
      ctx.beginPath();
      ctx.arc(bx, by, 2, 0, Math.PI * 2);
      ctx.fill();
      ctx.globalAlpha = 1;
    }
  }

  function aimLine(t) {
    const tank = battle.authorTank;
    if (!tank) return;
    const at = tankAt(tank, t);
    if (!at || at.dead) return;
    const g = gunAngle(tank, at.yaw, t, battle.turretOffset);
    if (g == null) return;
    const [px, py] = proj.toPx(at.x, at.z);
    ctx.setLineDash([6, 5]);
    line(px, py, g, 260, 'rgba(255,213,79,0.85)', 1.3);
    ctx.setLineDash([]);
  }

  function ownSpeed(t, info) {
    const tank = battle.authorTank;
    if (!tank) return;
    const at = tankAt(tank, t);
    if (!at || at.dead) return;
    const s = speedAt(tank.track, t) + ' км/ч';
    ctx.fillStyle = 'rgba(8,10,14,0.75)';
    ctx.fillRect(CANVAS - 104, CANVAS - 38, 92, 26);
    text(s, CANVAS - 20, CANVAS - 25, { size: 15, weight: 'bold', color: COLORS.author, align: 'right' });
    info.speed = s;
  }

  function icon(tank, x, y, color) {
    const ic = icons[tank.player.tank_type];
    if (!ic || ic.paths.length === 0) {
      ctx.fillStyle = color;
      ctx.fillRect(x + 13, y + 6, 14, 12);
      return;
    }
    const size = 20;
    const k = size / Math.max(ic.w, ic.h);
    ctx.save();
    ctx.translate(x + 10 + (size - ic.w * k) / 2, y + 2 + (size - ic.h * k) / 2);
    ctx.scale(k, k);
    ctx.translate(-ic.x, -ic.y);
    ctx.fillStyle = color;
    for (const p of ic.paths) ctx.fill(p);
    ctx.restore();
  }

  function teamBar(t, state, info) {
    ctx.fillStyle = 'rgba(10,13,18,0.88)';
    ctx.fillRect(0, 0, CANVAS, BAND);
    for (const { tank, x } of slots) {
      const dead = isDead(tank.player, t);
      const color = dead ? COLORS.dead : tank.isAlly ? COLORS.ally : COLORS.enemy;
      if (tank.role === 'author' && !dead) {
        ctx.strokeStyle = COLORS.author;
        ctx.lineWidth = 1;
        ctx.strokeRect(x + 0.5, 1.5, SLOT - 2, BAND - 3);
      }
      icon(tank, x, 2, color);
      if (tank.player.tier != null) text(String(tank.player.tier), x + 2, 23, { size: 8, color: '#aab3bf' });
      const hp = hpAt(tank.player.max_hp, tank.received, t);
      if (hp != null) {
        const frac = dead ? 0 : hp / tank.player.max_hp;
        ctx.fillStyle = 'rgba(255,255,255,0.12)';
        ctx.fillRect(x + 3, 29, SLOT - 8, 3);
        ctx.fillStyle = hpColor(frac);
        ctx.fillRect(x + 3, 29, (SLOT - 8) * frac, 3);
      }
      if (dead) {
        ctx.strokeStyle = COLORS.enemy;
        ctx.lineWidth = 2;
        ctx.beginPath();
        ctx.moveTo(x + 12, 5);
        ctx.lineTo(x + 28, 21);
        ctx.moveTo(x + 28, 5);
        ctx.lineTo(x + 12, 21);
        ctx.stroke();
      }
    }
    const mid = CANVAS / 2;
    if (battle.matchStart > 0 && t < battle.matchStart - 0.05) {
      const left = Math.ceil(battle.matchStart - t - 1e-9);
      const s = '⏱ БОЙ ЧЕРЕЗ ' + left + ' с';
      text(s, mid, 15, { size: 13, weight: 'bold', color: COLORS.author, align: 'center' });
      ctx.fillStyle = 'rgba(255,255,255,0.15)';
      ctx.fillRect(mid - 60, 29, 120, 4);
      ctx.fillStyle = COLORS.author;
      ctx.fillRect(mid - 60, 29, 120 * Math.max(0, Math.min(1, t / battle.matchStart)), 4);
      info.centre = s;
      return;
    }
    if (state && state.points.length > 0) {
      const ours = pointsEstimate(state.capture, battle.players, battle.ally, battle.ally, t);
      const theirs = pointsEstimate(state.capture, battle.players, enemySide(battle.ally), battle.ally, t);
      text('≈' + ours, mid - 8, 15, { size: 16, weight: 'bold', color: COLORS.ally, align: 'right' });
      text(':', mid, 15, { size: 16, weight: 'bold', align: 'center' });
      text('≈' + theirs, mid + 8, 15, { size: 16, weight: 'bold', color: COLORS.enemy, align: 'left' });
      text('очки · оценка', mid, 32, { size: 9, color: '#aab3bf', align: 'center' });
      info.centre = '≈' + ours + ':≈' + theirs + ' очки · оценка';
      return;
    }
    const a = teamState(battle, true, t);
    const e = teamState(battle, false, t);
    text(String(a.alive), mid - 8, 14, { size: 16, weight: 'bold', color: COLORS.ally, align: 'right' });
    text(':', mid, 14, { size: 16, weight: 'bold', align: 'center' });
    text(String(e.alive), mid + 8, 14, { size: 16, weight: 'bold', color: COLORS.enemy, align: 'left' });
    const barW = 46;
    const fa = a.total > 0 ? a.hp / a.total : 0;
    const fe = e.total > 0 ? e.hp / e.total : 0;
    ctx.fillStyle = 'rgba(255,255,255,0.12)';
    ctx.fillRect(mid - 4 - barW, 27, barW, 4);
    ctx.fillRect(mid + 4, 27, barW, 4);
    ctx.fillStyle = COLORS.ally;
    ctx.fillRect(mid - 4 - barW * fa, 27, barW * fa, 4);
    ctx.fillStyle = COLORS.enemy;
    ctx.fillRect(mid + 4, 27, barW * fe, 4);
    const la = fmtHp(a.hp) + ' HP';
    const le = fmtHp(e.hp) + ' HP';
    text(la, mid - 6 - barW, 35, { size: 9, color: '#c7cdd6', align: 'right' });
    text(le, mid + 6 + barW, 35, { size: 9, color: '#c7cdd6', align: 'left' });
    info.centre = a.alive + ':' + e.alive + ' ' + la + ' ' + le;
  }

  function flags(t, state) {
    if (!state || state.points.length === 0) return;
    const n = state.points.length;
    let x = CANVAS / 2 - (n * 22) / 2;
    for (const [i, pt] of state.points.entries()) {
      const s = captureAt(state.capture[i], t);
      ctx.fillStyle = (s && sideColor(s.owner, battle.ally)) || '#d9dee5';
      ctx.fillRect(x + 3, BAND + 4, 16, 14);
      text(pt.id, x + 11, BAND + 11.5, { size: 10, weight: 'bold', color: '#111', align: 'center' });
      x += 22;
    }
  }

  function feed(t, info) {
    const list = killFeed(battle.kills, t);
    info.feed = [];
    let y = BAND + 32;
    for (const k of list) {
      const victim = battle.byEid.get(k.victim);
      const killer = k.killer ? battle.byEid.get(k.killer) : null;
      let tint = COLORS.ally;
      if (victim && victim.isAlly) tint = COLORS.enemy;
      else if (killer && (killer.role === 'author' || killer.role === 'platoon')) tint = COLORS.author;
      const vn = victim ? victim.player.nickname : k.victim;
      const s = killer ? killer.player.nickname + ' ✕ ' + vn : '☠ ' + vn;
      ctx.globalAlpha = k.alpha;
      ctx.font = `bold 12px ${FONT}`;
      const w = ctx.measureText(s).width;
      ctx.fillStyle = 'rgba(8,10,14,0.75)';
      ctx.fillRect(CANVAS - 16 - w - 8, y - 9, w + 8, 18);
      text(s, CANVAS - 16 - 4, y, { size: 12, weight: 'bold', color: tint, align: 'right' });
      ctx.globalAlpha = 1;
      info.feed.push(s);
      y += 21;
    }
  }

  // Draws the frame at t and answers the texts it wrote: the band's centre, the kill feed, the
  // corner's speed and the name labels.
  function draw(t, opts, state, hoveredEid) {
    const info = { centre: '', feed: [], speed: '', labels: [] };
    background();
    if (state && state.points.length) capturePoints(state, t);
    for (const tank of battle.tanks) {
      const at = tankAt(tank, t);
      if (!at) continue;
      if (at.dead) wreck(tank, at, t, opts);
      else tankLayer(tank, at, t, opts, hoveredEid === tank.eid, info);
      if (at.dead && hoveredEid === tank.eid) {
        const [px, py] = proj.toPx(at.x, at.z);
        ctx.strokeStyle = '#fff';
        ctx.lineWidth = 2;
        ctx.beginPath();
        ctx.arc(px, py, 13, 0, Math.PI * 2);
        ctx.stroke();
      }
    }
    if (opts.tracers) tracers(t);
    if (opts.aim) aimLine(t);
    if (opts.speed) ownSpeed(t, info);
    teamBar(t, state, info);
    flags(t, state);
    feed(t, info);
    return info;
  }

  // The nearest drawn tank within `radius` pixels of (px, py), or null.
  function tankNear(px, py, t, radius) {
    let best = null;
    let bestD = radius;
    for (const tank of battle.tanks) {
      const at = tankAt(tank, t);
      if (!at) continue;
      const [x, y] = proj.toPx(at.x, at.z);
      const d = Math.hypot(x - px, y - py);
      if (d <= bestD) {
        bestD = d;
        best = tank;
      }
    }
    return best;
  }

  function slotAt(px, py) {
    if (py < 0 || py > BAND) return null;
    const s = slots.find(({ x }) => px >= x && px < x + SLOT);
    return s ? s.tank : null;
  }

  return {
    draw,
    tankNear,
    slotAt,
    onPicture(fn) {
      redraw = fn;
    },
  };
}
