// Medals of a battle: the icon the agent has for each (/api/medal-icon), its name from the
// achievements catalogue as the hover text, and the name as text where no icon exists. Each icon is
// fetched once per page and kept as an object URL: the agent forbids caching, and the journal's
// rows are created and dropped as the list scrolls, so plain <img> tags would ask again every time.
import { useEffect, useState } from 'preact/hooks';
import { picture } from '../api.js';
import { register, useT } from '../i18n.js';
import { useAchievements } from '../reference.js';
import './medals.css';

register({
  ru: { 'medals.more': 'ещё {n}', 'medals.none': 'нет' },
  en: { 'medals.more': '{n} more', 'medals.none': 'none' },
});

const icons = new Map(); // id → { src: object URL | null, promise }

function iconOf(id) {
  let entry = icons.get(id);
  if (!entry) {
    entry = { src: undefined, promise: null };
    // Ids are letters and digits; anything else has no icon and is not asked for.
    if (!/^[A-Za-z0-9]+$/.test(id)) {
      entry.src = null;
    } else {
      entry.promise = picture('/api/medal-icon', { id })
        .then((blob) => { entry.src = blob ? URL.createObjectURL(blob) : null; })
        .catch(() => { entry.src = null; })
        .finally(() => { entry.promise = null; });
    }
    icons.set(id, entry);
  }
  return entry;
}

function useIcon(id) {
  const entry = iconOf(id);
  const [, bump] = useState(0);
  useEffect(() => {
    let live = true;
    if (entry.promise) entry.promise.then(() => { if (live) bump((n) => n + 1); });
    return () => { live = false; };
  }, [entry]);
  return entry.src;
}

export function medalName(catalogue, id) {
  const name = catalogue[id]?.name;
  return typeof name === 'string' && name ? name : String(id);
}

function Medal({ id, catalogue, size, named }) {
  const src = useIcon(id);
  const name = medalName(catalogue, id);
  const about = catalogue[id]?.description;
  const hint = about ? `${name} — ${about}` : name;
  if (src === undefined) {
    return <span class="medal pending" style={{ width: size, height: size }} title={hint} aria-label={name} />;
  }
  if (src === null) {
    return <span class="medal text" title={hint}>{name}</span>;
  }
  return (
    <span class={'medal' + (named ? ' named' : '')} title={hint}>
      <img src={src} alt={name} width={size} height={size} onError={(e) => { e.currentTarget.hidden = true; }} />
      {named && <span class="medal-name">{name}</span>}
    </span>
  );
}

// ids: achievement ids in the order to show; max: how many before "N more" (all when absent);
// size: icon size in pixels; named: the name beside each icon as well (the battle page).
export function Medals({ ids, max, size = 22, named = false }) {
  const t = useT();
  const catalogue = useAchievements();
  const list = Array.isArray(ids) ? ids.filter((id) => id !== null && id !== undefined && id !== '').map(String) : [];
  if (!list.length) return <span class="medals empty faint">{named ? t('medals.none') : ''}</span>;
  const shown = max && list.length > max ? list.slice(0, max) : list;
  const rest = list.slice(shown.length);
  return (
    <span class={'medals' + (named ? ' named' : '')}>
      {shown.map((id) => <Medal key={id} id={id} catalogue={catalogue} size={size} named={named} />)}
      {rest.length > 0 && (
        <span class="medal more" title={rest.map((id) => medalName(catalogue, id)).join(', ')}>
          {t('medals.more', { n: rest.length })}
        </span>
      )}
    </span>
  );
}
