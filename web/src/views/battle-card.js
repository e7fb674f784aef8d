// The battle card: one picture of a battle to keep or share (map, tank, result, the key figures).
// Drawn on a canvas with the system's fonts only; the page loads nothing from outside.
import { drawTrack } from './battle-track.js';

export const CARD_W = 1200;
export const CARD_H = 630;

const FONT = 'system-ui, -apple-system, "Segoe UI", Roboto, "Noto Sans", sans-serif';
const COLORS = { victory: '#5cc26a', defeat: '#e46d6d', draw: '#c9b458' };

function fit(ctx, text, width) {
  if (ctx.measureText(text).width <= width) return text;
  let s = text;
  while (s.length > 1 && ctx.measureText(s + '…').width > width) s = s.slice(0, -1);
  return s + '…';
}

// card: { map, result, resultText, date, mode, tank, tier, player, figures: [[label, value]],
//         footer } — every text already formatted for the player's language.
// image and track are optional: the map picture and the author's path.
export function drawCard(canvas, card, { image, track, mapName, died } = {}) {
  canvas.width = CARD_W;
  canvas.height = CARD_H;
  const ctx = canvas.getContext('2d');

  ctx.fillStyle = '#12151a';
  ctx.fillRect(0, 0, CARD_W, CARD_H);

  // The map square on the right, with the path when there is one.
  const side = CARD_H - 60;
  const mx = CARD_W - side - 30;
  ctx.save();
  ctx.translate(mx, 30);
  ctx.beginPath();
  ctx.rect(0, 0, side, side);
  ctx.clip();
  drawTrack(ctx, { size: side, image, track, mapName, died });
  ctx.restore();
  ctx.strokeStyle = '#2a313c';
  ctx.lineWidth = 2;
  ctx.strokeRect(mx, 30, side, side);

  const left = 44;
  const width = mx - left - 36;
  const accent = COLORS[card.result] || '#9aa3b2';
  ctx.fillStyle = accent;
  ctx.fillRect(0, 0, 8, CARD_H);

  ctx.textBaseline = 'alphabetic';
  ctx.fillStyle = accent;
  ctx.font = `700 46px ${FONT}`;
  ctx.fillText(fit(ctx, card.resultText || '', width), left, 92);

  ctx.fillStyle = '#e4e7ec';
  ctx.font = `600 30px ${FONT}`;
  ctx.fillText(fit(ctx, card.map || '—', width), left, 140);

  ctx.fillStyle = '#9aa3b2';
  ctx.font = `400 20px ${FONT}`;
  ctx.fillText(fit(ctx, [card.mode, card.date].filter(Boolean).join(' · '), width), left, 172);

  ctx.fillStyle = '#e4e7ec';
  ctx.font = `600 26px ${FONT}`;
  const tank = [card.tier, card.tank].filter(Boolean).join(' ');
  ctx.fillText(fit(ctx, tank || '—', width), left, 224);
  if (card.player) {
    ctx.fillStyle = '#9aa3b2';
    ctx.font = `400 20px ${FONT}`;
    ctx.fillText(fit(ctx, card.player, width), left, 254);
  }

  // Key figures, two columns.
  const figures = (card.figures || []).slice(0, 8);
  const colW = width / 2;
  figures.forEach(([label, value], i) => {
    const x = left + (i % 2) * colW;
    const y = 318 + Math.floor(i / 2) * 66;
    ctx.fillStyle = '#6b7483';
    ctx.font = `500 16px ${FONT}`;
    ctx.fillText(fit(ctx, String(label).toUpperCase(), colW - 16), x, y);
    ctx.fillStyle = '#e4e7ec';
    ctx.font = `700 30px ${FONT}`;
    ctx.fillText(fit(ctx, String(value), colW - 16), x, y + 34);
  });

  ctx.fillStyle = '#3fa7a0';
  ctx.font = `700 20px ${FONT}`;
  ctx.fillText('Korvane', left, CARD_H - 34);
  if (card.footer) {
    ctx.fillStyle = '#6b7483';
    ctx.font = `400 16px ${FONT}`;
    ctx.fillText(fit(ctx, card.footer, width - 110), left + 104, CARD_H - 34);
  }
  return canvas;
}

// The canvas as the Base64 text of a PNG (without the "data:" prefix the agent accepts as well).
export function pngData(canvas) {
  return canvas.toDataURL('image/png');
}
