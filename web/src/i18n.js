// Russian is the page's first language and English is complete beside it. Each view keeps its own
// texts next to its code (register at module load); t() looks a key up in the chosen language,
// then in Russian, so a missing translation shows Russian text rather than a bare key.
import { createContext } from 'preact';
import { useContext } from 'preact/hooks';

export const LANGS = ['ru', 'en'];
const tables = { ru: {}, en: {} };

export function register(texts) {
  for (const lang of LANGS) Object.assign(tables[lang], texts[lang] || {});
}

// Placeholders are written {name}.
export function translate(lang, key, vars) {
  let text = tables[lang]?.[key] ?? tables.ru[key];
  if (text === undefined) return key;
  if (vars) text = text.replace(/\{(\w+)\}/g, (m, name) => (name in vars ? String(vars[name]) : m));
  return text;
}

// The page shows Russian or English; a stored language the page has no texts for (the
// notifications know more) falls back to Russian.
export function pageLang(stored) {
  return LANGS.includes(stored) ? stored : 'ru';
}

export const LangContext = createContext('ru');

export function useT() {
  const lang = useContext(LangContext);
  const t = (key, vars) => translate(lang, key, vars);
  t.lang = lang;
  t.locale = lang === 'en' ? 'en-GB' : 'ru-RU';
  return t;
}

// Plural forms: Russian has three (1 бой, 2 боя, 5 боёв), English two.
export function plural(lang, n, forms) {
  if (lang !== 'ru') return n === 1 ? forms[0] : forms[1];
  const a = Math.abs(n) % 100;
  const b = a % 10;
  if (a > 10 && a < 20) return forms[2];
  if (b === 1) return forms[0];
  if (b >= 2 && b <= 4) return forms[1];
  return forms[2];
}
