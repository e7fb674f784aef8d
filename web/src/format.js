// Numbers and times in the player's locale. Formatters are made once per locale: making an
// Intl formatter costs far more than using one, and the journal formats thousands of cells.
const cache = new Map();

function formatter(kind, locale, options) {
  const key = kind + locale + JSON.stringify(options);
  let f = cache.get(key);
  if (!f) {
    f = kind === 'n' ? new Intl.NumberFormat(locale, options) : new Intl.DateTimeFormat(locale, options);
    cache.set(key, f);
  }
  return f;
}

export function num(locale, value, digits = 0) {
  if (value === null || value === undefined || value === '' || Number.isNaN(Number(value))) return '—';
  return formatter('n', locale, { maximumFractionDigits: digits, minimumFractionDigits: digits }).format(Number(value));
}

export function pct(locale, value, digits = 1) {
  if (value === null || value === undefined || Number.isNaN(Number(value))) return '—';
  return num(locale, value, digits) + '%';
}

// Battle times are stored as seconds since 1970 (a number) or as ISO text.
export function toDate(value) {
  if (value === null || value === undefined || value === '') return null;
  const d = typeof value === 'number' ? new Date(value * 1000) : new Date(value);
  return Number.isNaN(d.getTime()) ? null : d;
}

export function seconds(value) {
  const d = toDate(value);
  return d ? d.getTime() / 1000 : null;
}

export function dateTime(locale, value) {
  const d = toDate(value);
  if (!d) return '—';
  return formatter('d', locale, { day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit' }).format(d);
}

export function shortDate(locale, value) {
  const d = toDate(value);
  if (!d) return '—';
  return formatter('d', locale, { day: '2-digit', month: '2-digit', year: 'numeric' }).format(d);
}

export function date(locale, value) {
  const d = toDate(value);
  if (!d) return '—';
  return formatter('d', locale, { day: 'numeric', month: 'long', year: 'numeric' }).format(d);
}

export function time(locale, value) {
  const d = toDate(value);
  if (!d) return '—';
  return formatter('d', locale, { hour: '2-digit', minute: '2-digit' }).format(d);
}

export function duration(s) {
  if (s === null || s === undefined || Number.isNaN(Number(s))) return '—';
  const total = Math.max(0, Math.round(Number(s)));
  const m = Math.floor(total / 60);
  const r = total % 60;
  return `${m}:${String(r).padStart(2, '0')}`;
}
