// A tank as the journal and the battle page show it: class icon, tier and name. The reference
// (/api/tanks) names most tanks; a battle the reference does not know yet still shows the name the
// replay carried, and failing that its id, so a cell is never blank.
import { useAgent, tankOf } from '../agent.jsx';
import { register, useT } from '../i18n.js';
import './tank.css';

register({
  ru: {
    'tank.lightTank': 'Лёгкий танк', 'tank.mediumTank': 'Средний танк', 'tank.heavyTank': 'Тяжёлый танк',
    'tank.AT-SPG': 'ПТ-САУ', 'tank.tier': '{tier} уровень', 'tank.premium': 'премиум',
  },
  en: {
    'tank.lightTank': 'Light tank', 'tank.mediumTank': 'Medium tank', 'tank.heavyTank': 'Heavy tank',
    'tank.AT-SPG': 'Tank destroyer', 'tank.tier': 'tier {tier}', 'tank.premium': 'premium',
  },
});

const ROMAN = ['', 'I', 'II', 'III', 'IV', 'V', 'VI', 'VII', 'VIII', 'IX', 'X', 'XI', 'XII'];

export function roman(tier) {
  const n = Number(tier);
  return Number.isInteger(n) && n > 0 && n < ROMAN.length ? ROMAN[n] : '';
}

// The usual class signs: a diamond emptier the lighter the tank, a triangle for tank destroyers.
const DIAMOND = 'M7 1.5 12.5 7 7 12.5 1.5 7Z';
const SHAPES = {
  lightTank: <path d={DIAMOND} fill="none" stroke="currentColor" stroke-width="1.6" />,
  mediumTank: (
    <g>
      <path d={DIAMOND} fill="none" stroke="currentColor" stroke-width="1.6" />
      <path d="M7 7 12.5 7 7 12.5 1.5 7Z" fill="currentColor" />
    </g>
  ),
  heavyTank: <path d={DIAMOND} fill="currentColor" />,
  'AT-SPG': <path d="M1.5 2.5H12.5L7 12.5Z" fill="currentColor" />,
};

export function ClassIcon({ type }) {
  const shape = SHAPES[type];
  if (!shape) return <span class="tank-class none" aria-hidden="true" />;
  return (
    <svg class={'tank-class ' + type} viewBox="0 0 14 14" width="14" height="14" aria-hidden="true">{shape}</svg>
  );
}

// The name a player knows a tank by in the page's language.
export function tankName(ref, lang, fallback, id) {
  if (ref) {
    const name = (lang === 'ru' && ref.name_ru) || ref.name || ref.name_ru;
    if (name) return name;
  }
  if (typeof fallback === 'string' && fallback) return fallback;
  if (id !== null && id !== undefined && id !== '' && Number(id) !== 0) return '#' + id;
  return '—';
}

export function TankCell({ id, name }) {
  const { tanks } = useAgent();
  const t = useT();
  const ref = tankOf(tanks, id);
  const label = tankName(ref, t.lang, name, id);
  const tier = roman(ref?.tier);
  const hint = [
    label,
    ref?.type && SHAPES[ref.type] ? t('tank.' + ref.type) : null,
    tier ? t('tank.tier', { tier }) : null,
    ref?.isPremium ? t('tank.premium') : null,
  ].filter(Boolean).join(' · ');
  return (
    <span class={'tank-cell' + (ref?.isPremium ? ' premium' : '')} title={hint}>
      <ClassIcon type={ref?.type} />
      <span class="tank-tier">{tier}</span>
      <span class="tank-name">{label}</span>
    </span>
  );
}
