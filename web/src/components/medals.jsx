// A battle's medals: icons from the agent's own folder, names from the achievement catalogue.
// A medal whose icon the agent does not have shows a small lettered badge instead, never a
// broken picture; each icon is asked for once per page, however many rows show it.
import { useEffect, useState } from 'preact/hooks';
import { get, url } from '../api.js';
import { useT } from '../i18n.js';
import './medals.css';

const CATALOGUE_RETRY_MS = 30000;
const catalogues = new Map();      // lang -> {names, listeners, loading}

function catalogue(lang) {
  let c = catalogues.get(lang);
  if (!c) {
    c = { names: {}, listeners: new Set(), timer: null };
    catalogues.set(lang, c);
    const load = () => {
      get('/api/achievements', { lang }).then((answer) => {
        const list = answer?.achievements || {};
        const names = {};
        for (const [id, entry] of Object.entries(list)) {
          if (entry && entry.name) names[id] = entry.name;
        }
        if (Object.keys(names).length) {
          c.names = names;
          for (const f of c.listeners) f(names);
        } else {
          c.timer = setTimeout(load, CATALOGUE_RETRY_MS);
        }
      }).catch(() => { c.timer = setTimeout(load, CATALOGUE_RETRY_MS); });
    };
    load();
  }
  return c;
}

// Medal id -> name in the language, filled once the catalogue arrives (empty until then).
export function useMedalNames(lang) {
  const c = catalogue(lang);
  const [names, setNames] = useState(c.names);
  useEffect(() => {
    setNames(c.names);
    c.listeners.add(setNames);
    return () => c.listeners.delete(setNames);
  }, [c]);
  return names;
}

// id -> 'ok' | 'missing'; a picture is asked for by the first row that shows it.
const icons = new Map();
const iconListeners = new Set();

function iconState(id) {
  return icons.get(id);
}

function markIcon(id, state) {
  if (icons.get(id) === state) return;
  icons.set(id, state);
  for (const f of iconListeners) f();
}

// Medal ids arrive as written by the game ("markOfMasteryII"); the route accepts letters and
// digits only, so anything else is shown lettered without asking.
const SAFE_ID = /^[A-Za-z0-9]+$/;

function initials(name) {
  const words = String(name).replace(/([a-z])([A-Z])/g, '$1 $2').split(/[\s_-]+/).filter(Boolean);
  return (words.length > 1 ? words[0][0] + words[1][0] : String(name).slice(0, 2)).toUpperCase();
}

function Medal({ id, name }) {
  const state = SAFE_ID.test(id) ? iconState(id) : 'missing';
  return (
    <span class="medal" title={name} role="img" aria-label={name}>
      {state !== 'missing'
        ? <img src={url('/api/medal-icon', { id })} alt="" width="24" height="24" decoding="async"
            onLoad={() => markIcon(id, 'ok')} onError={() => markIcon(id, 'missing')} />
        : <span class="medal-badge" aria-hidden="true">{initials(name)}</span>}
    </span>
  );
}

export function Medals({ ids, max = 4 }) {
  const names = useMedalNames(useT().lang);
  const [, tick] = useState(0);
  useEffect(() => {
    const f = () => tick((n) => n + 1);
    iconListeners.add(f);
    return () => iconListeners.delete(f);
  }, []);
  const list = Array.isArray(ids) ? ids.filter((x) => typeof x === 'string' && x) : [];
  if (!list.length) return <span class="medals faint">—</span>;
  const shown = list.slice(0, max);
  const rest = list.slice(max);
  return (
    <span class="medals">
      {shown.map((id) => <Medal key={id} id={id} name={names[id] || id} />)}
      {rest.length > 0 && (
        <span class="medal-more" title={rest.map((id) => names[id] || id).join(', ')}>+{rest.length}</span>
      )}
    </span>
  );
}
