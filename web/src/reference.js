// The catalogues a battle is named with (medals, stripes), fetched once per language and shared by
// every view: the journal shows medals in thousands of rows and must not ask the agent per row.
// The agent answers an empty catalogue while the backend is unreachable; that answer is not kept,
// so a later view asks again, but not sooner than RETRY_MS after the last try.
import { useEffect, useState } from 'preact/hooks';
import { get } from './api.js';
import { useT } from './i18n.js';

const RETRY_MS = 30000;

function catalogue(path, pick) {
  const entries = new Map(); // lang → { value, promise, at }

  function load(lang) {
    let entry = entries.get(lang);
    const stale = entry && !entry.promise && !entry.value && Date.now() - entry.at > RETRY_MS;
    if (!entry || stale) {
      entry = { value: null, at: Date.now(), promise: null };
      entry.promise = get(path, { lang })
        .then((answer) => {
          const value = pick(answer);
          entry.value = value && Object.keys(value).length ? value : null;
        })
        .catch(() => { entry.value = null; })
        .finally(() => { entry.promise = null; entry.at = Date.now(); });
      entries.set(lang, entry);
    }
    return entry;
  }

  // The catalogue of the page's language: an object id → entry, empty until it arrives.
  return function useCatalogue() {
    const t = useT();
    const entry = load(t.lang);
    const [, bump] = useState(0);
    useEffect(() => {
      let live = true;
      if (entry.promise) entry.promise.then(() => { if (live) bump((n) => n + 1); });
      return () => { live = false; };
    }, [entry, entry.promise]);
    return entry.value || EMPTY;
  };
}

const EMPTY = Object.freeze({});

export const useAchievements = catalogue('/api/achievements', (a) => a?.achievements);
export const useStripes = catalogue('/api/stripes', (a) => a?.stripes);
