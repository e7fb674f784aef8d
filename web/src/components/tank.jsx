// A tank as the journal and the battle detail show it: class icon, tier in roman numerals and
// name, taken from the tank reference when it knows the id, else from what the battle recorded.
import { tankOf, useAgent } from '../agent.jsx';
import { register, useT } from '../i18n.js';
import './tank.css';

register({
  ru: {
    'tank.class.lightTank': 'Лёгкий танк', 'tank.class.mediumTank': 'Средний танк',
    'tank.class.heavyTank': 'Тяжёлый танк', 'tank.class.AT-SPG': 'ПТ-САУ',
    'tank.tier': 'Уровень {tier}', 'tank.premium': 'премиумный',
  },
  en: {
    'tank.class.lightTank': 'Light tank', 'tank.class.mediumTank': 'Medium tank',
    'tank.class.heavyTank': 'Heavy tank', 'tank.class.AT-SPG': 'Tank destroyer',
    'tank.tier': 'Tier {tier}', 'tank.premium': 'premium',
  },
});

const ROMAN = ['', 'I', 'II', 'III', 'IV', 'V', 'VI', 'VII', 'VIII', 'IX', 'X'];

export function roman(tier) {
  const n = Number(tier);
  return Number.isInteger(n) && n > 0 && n < ROMAN.length ? ROMAN[n] : '';
}

// The name a player reads: the reference's (its Russian name on a Russian page), else the name
// the battle recorded, else the bare id.
export function tankName(record, lang, fallback, id) {
  if (record) {
    const name = (lang === 'ru' && record.name_ru) || record.name || record.name_ru;
    if (name) return name;
  }
  if (fallback) return fallback;
  return id === null || id === undefined ? '—' : '#' + id;
}

// Small marks in the spirit of the game's own: a diamond for tanks (one bar more per weight
// class), a triangle pointing down for tank destroyers.
function ClassIcon({ type }) {
  if (type === 'AT-SPG') {
    return <svg class="tank-class" viewBox="0 0 12 12" aria-hidden="true"><path d="M1.5 2.5h9L6 10.5z" /></svg>;
  }
  const bars = { lightTank: 0, mediumTank: 1, heavyTank: 2 }[type];
  if (bars === undefined) return <span class="tank-class" aria-hidden="true" />;
  return (
    <svg class="tank-class" viewBox="0 0 12 12" aria-hidden="true">
      <path d="M6 1l5 5-5 5-5-5z" fill="none" stroke="currentColor" stroke-width="1.4" />
      {bars >= 1 && <path d="M3.6 6h4.8" stroke="currentColor" stroke-width="1.4" />}
      {bars >= 2 && <path d="M6 3.6v4.8" stroke="currentColor" stroke-width="1.4" />}
    </svg>
  );
}

export function TankCell({ id, name }) {
  const { tanks } = useAgent();
  const t = useT();
  const record = tankOf(tanks, id);
  const label = tankName(record, t.lang, name, id);
  const tier = roman(record?.tier);
  const title = [record?.type && t('tank.class.' + record.type), tier && t('tank.tier', { tier }),
    record?.isPremium && t('tank.premium')].filter(Boolean).join(', ');
  return (
    <span class={'tank-cell' + (record?.isPremium ? ' premium' : '')} title={title || undefined}>
      {record && <ClassIcon type={record.type} />}
      {record && <span class="tank-tier">{tier}</span>}
      <span class="tank-name">{label}</span>
    </span>
  );
}
