// Turns an answer of unknown shape into tables a person can read. The community views pass the
// backend's answers through unchanged, and their shapes belong to the backend; so the page reads
// them generically: a list of records becomes a table whose columns are the records' keys, and an
// object is split into its lists (one table each) and its single facts.

const MAX_DEPTH = 2;

function isRecord(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// One record flattened into cells: nested objects give "outer.inner" columns (two levels deep),
// lists of plain values are joined, lists of records are counted. Deeper nesting is counted too.
export function flattenRecord(record, prefix = '', depth = 0, out = {}) {
  for (const [key, value] of Object.entries(record)) {
    const name = prefix ? `${prefix}.${key}` : key;
    if (isRecord(value) && depth < MAX_DEPTH) flattenRecord(value, name, depth + 1, out);
    else out[name] = cellValue(value);
  }
  return out;
}

// A cell holds a plain value or a tagged list: {list: [...]} for joined values, {count: n} for a
// list of records, so the page can format each kind in the player's words and locale.
function cellValue(value) {
  if (Array.isArray(value)) {
    if (value.every((v) => v === null || typeof v !== 'object')) return { list: value };
    return { count: value.length };
  }
  if (isRecord(value)) return { count: Object.keys(value).length };
  return value;
}

export function tableOf(records, title = null) {
  const columns = [];
  const seen = new Set();
  const rows = records.map((r) => {
    const flat = isRecord(r) ? flattenRecord(r) : { value: cellValue(r) };
    for (const k of Object.keys(flat)) {
      if (!seen.has(k)) { seen.add(k); columns.push(k); }
    }
    return flat;
  });
  return { title, columns, rows };
}

// A map keyed by ids whose values are all records ({"123": {...}, "456": {...}}) reads best as a
// table with the key as its first column.
function isKeyedMap(obj) {
  const values = Object.values(obj);
  return values.length > 1 && values.every(isRecord);
}

// The whole answer → { tables: [{title, columns, rows}], facts: [[name, value]] }.
export function readAnswer(answer) {
  const tables = [];
  const facts = [];
  const walk = (value, name, depth) => {
    if (Array.isArray(value)) {
      if (value.length === 0) {
        tables.push({ title: name, columns: [], rows: [] });
      } else if (value.some(isRecord)) {
        tables.push(tableOf(value, name));
      } else {
        facts.push([name, cellValue(value)]);
      }
    } else if (isRecord(value)) {
      if (depth > 0 && isKeyedMap(value)) {
        tables.push(tableOf(Object.entries(value).map(([k, v]) => ({ key: k, ...v })), name));
      } else if (depth >= MAX_DEPTH) {
        facts.push([name, cellValue(value)]);
      } else {
        for (const [k, v] of Object.entries(value)) walk(v, name ? `${name}.${k}` : k, depth + 1);
      }
    } else if (value !== undefined) {
      facts.push([name, value]);
    }
  };
  walk(answer, null, 0);
  return { tables, facts };
}

// Containers whose name says nothing a heading would add ("items", "data"): their table goes
// without a title.
const GENERIC = new Set(['items', 'data', 'results', 'result', 'rows', 'entries', 'list', 'records']);

export function isGenericTitle(title) {
  return title === null || GENERIC.has(String(title).toLowerCase());
}

// Key names as column titles: "avg_damage" → "Avg damage", "stats.winRate" → "Stats · win rate".
export function humanKey(key) {
  return String(key)
    .split('.')
    .map((part) => part.replace(/([a-z])([A-Z])/g, '$1 $2').replace(/[_-]+/g, ' ').trim().toLowerCase())
    .filter(Boolean)
    .join(' · ')
    .replace(/^./, (c) => c.toUpperCase());
}

const ISO = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/;

// What kind of cell this is, for formatting: a time, a number, a flag, a list, text or nothing.
export function cellKind(key, value) {
  if (value === null || value === undefined || value === '') return 'none';
  if (typeof value === 'boolean') return 'flag';
  if (typeof value === 'number') {
    if (!Number.isFinite(value)) return 'none';
    const last = String(key).split('.').pop();
    // Seconds since 1970 in a field named like a time: from 2001 on, so counts never look like dates.
    if (/(^|_)(at|time|ts|date)$|At$|Time$/.test(last) && value > 1e9 && value < 1e11) return 'time';
    if (/(win_?rate|winRate|_pct|percent|share)$/i.test(last)) return 'percent';
    return 'number';
  }
  if (typeof value === 'string') return ISO.test(value) ? 'time' : 'text';
  if (isRecord(value) && 'list' in value) return value.list.length ? 'list' : 'none';
  if (isRecord(value) && 'count' in value) return 'count';
  return 'text';
}
