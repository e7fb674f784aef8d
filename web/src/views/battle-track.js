// The author's path drawn over the map picture. World positions are metres with the arena centre
// at (0, 0) and z pointing north; the picture's playable frame is known per map (the same frames
// the 2D replay page uses), else assumed to fill 88% of the picture around its centre.
//
// Only the author's own path is known here, not how far the whole battle reached, so the scale is
// the path's own extent with a floor: a tank that barely moved must not fill the map.
import { picture } from '../api.js';

const CALIB = {
  black_goldville: [0.513, 0.519, 0.44, 0.444], canal: [0.499, 0.497, 0.44, 0.436],
  canyon: [0.499, 0.5, 0.44, 0.44], castilla: [0.497, 0.509, 0.431, 0.42],
  copperfield: [0.515, 0.469, 0.4, 0.342], dead_rail: [0.497, 0.505, 0.438, 0.451],
  desert_sands: [0.503, 0.497, 0.43, 0.421], falls_creek: [0.499, 0.502, 0.426, 0.425],
  fort_despair: [0.498, 0.504, 0.385, 0.392], himmelsdorf: [0.436, 0.504, 0.369, 0.432],
  lost_temple: [0.504, 0.499, 0.44, 0.44], mines: [0.496, 0.493, 0.396, 0.406],
  mirage: [0.499, 0.491, 0.413, 0.427], rockfield: [0.504, 0.499, 0.44, 0.44],
  winter_malinovka: [0.499, 0.5, 0.447, 0.451], yamato_harbor: [0.499, 0.5, 0.44, 0.44],
};
const CALIB_DEFAULT = [0.5, 0.5, 0.44, 0.44];
const MIN_HALF_M = 150;

export function mapKey(name) {
  if (typeof name !== 'string' || !name) return null;
  return name.toLowerCase().replace(/ /g, '_').replace(/['.]/g, '');
}

export function calibration(name) {
  return CALIB[mapKey(name)] || CALIB_DEFAULT;
}

// Valid [t, x, z] points of a track answer, in order.
export function trackPoints(track) {
  const pts = Array.isArray(track?.points) ? track.points : [];
  return pts.filter((p) => Array.isArray(p) && p.length >= 3 && p.every((v) => Number.isFinite(Number(v))))
    .map((p) => [Number(p[0]), Number(p[1]), Number(p[2])]);
}

// A function from world (x, z) to pixels of a square of `size` pixels.
export function projection(track, mapName, size) {
  const b = Array.isArray(track?.bounds) && track.bounds.length === 4 ? track.bounds.map(Number) : null;
  let half = 0;
  if (b && b.every(Number.isFinite)) half = Math.max(...b.map(Math.abs));
  else for (const [, x, z] of trackPoints(track)) half = Math.max(half, Math.abs(x), Math.abs(z));
  const h = Math.max(half * 1.04, MIN_HALF_M);
  const [cx, cy, hx, hy] = calibration(mapName);
  return (x, z) => [(cx + (x / h) * hx) * size, (cy - (z / h) * hy) * size];
}

// Metres driven along the path.
export function distance(points) {
  let d = 0;
  for (let i = 1; i < points.length; i++) {
    d += Math.hypot(points[i][1] - points[i - 1][1], points[i][2] - points[i - 1][2]);
  }
  return d;
}

function grid(ctx, size) {
  ctx.fillStyle = '#161b22';
  ctx.fillRect(0, 0, size, size);
  ctx.strokeStyle = 'rgba(154, 163, 178, 0.16)';
  ctx.lineWidth = 1;
  for (let i = 1; i < 8; i++) {
    const p = Math.round((i * size) / 8) + 0.5;
    ctx.beginPath(); ctx.moveTo(p, 0); ctx.lineTo(p, size); ctx.stroke();
    ctx.beginPath(); ctx.moveTo(0, p); ctx.lineTo(size, p); ctx.stroke();
  }
}

// Draws the picture (or a grid) and the path on a 2D context, in a square of `size` pixels at
// the context's origin. `died` ends the path with a cross instead of a dot.
export function drawTrack(ctx, { size, image, track, mapName, died }) {
  ctx.save();
  if (image) {
    ctx.drawImage(image, 0, 0, size, size);
    ctx.fillStyle = 'rgba(10, 13, 18, 0.35)';
    ctx.fillRect(0, 0, size, size);
  } else {
    grid(ctx, size);
  }
  const points = trackPoints(track);
  if (points.length < 2) { ctx.restore(); return; }
  const at = projection(track, mapName, size);
  const xy = points.map(([, x, z]) => at(x, z));
  const scale = size / 400;

  // A dark halo under the line keeps it readable over bright pictures.
  ctx.lineJoin = 'round';
  ctx.lineCap = 'round';
  ctx.strokeStyle = 'rgba(0, 0, 0, 0.55)';
  ctx.lineWidth = 5 * scale;
  ctx.beginPath();
  xy.forEach(([x, y], i) => (i ? ctx.lineTo(x, y) : ctx.moveTo(x, y)));
  ctx.stroke();

  // The line turns from the start colour to the end colour as the battle goes on.
  ctx.lineWidth = 2.6 * scale;
  for (let i = 1; i < xy.length; i++) {
    const f = i / (xy.length - 1);
    ctx.strokeStyle = `rgb(${Math.round(92 + f * 150)}, ${Math.round(194 - f * 30)}, ${Math.round(160 - f * 90)})`;
    ctx.beginPath();
    ctx.moveTo(xy[i - 1][0], xy[i - 1][1]);
    ctx.lineTo(xy[i][0], xy[i][1]);
    ctx.stroke();
  }

  const [sx, sy] = xy[0];
  ctx.fillStyle = '#5cc26a';
  ctx.strokeStyle = '#0d1115';
  ctx.lineWidth = 2 * scale;
  ctx.beginPath(); ctx.arc(sx, sy, 6 * scale, 0, Math.PI * 2); ctx.fill(); ctx.stroke();

  const [ex, ey] = xy[xy.length - 1];
  if (died) {
    const r = 6 * scale;
    ctx.strokeStyle = '#0d1115';
    ctx.lineWidth = 5 * scale;
    ctx.beginPath(); ctx.moveTo(ex - r, ey - r); ctx.lineTo(ex + r, ey + r); ctx.moveTo(ex + r, ey - r); ctx.lineTo(ex - r, ey + r); ctx.stroke();
    ctx.strokeStyle = '#e46d6d';
    ctx.lineWidth = 2.6 * scale;
    ctx.stroke();
  } else {
    ctx.fillStyle = '#f2c14e';
    ctx.beginPath(); ctx.arc(ex, ey, 6 * scale, 0, Math.PI * 2); ctx.fill(); ctx.stroke();
  }
  ctx.restore();
}

// The map picture as a drawable image, or null when the agent has none (a grid is drawn then).
const pictures = new Map();
export function loadMapImage(name) {
  if (!name) return Promise.resolve(null);
  if (!pictures.has(name)) {
    pictures.set(name, picture('/api/map', { name })
      .then((blob) => (blob ? createImageBitmap(blob) : null))
      .catch(() => null));
  }
  return pictures.get(name);
}
