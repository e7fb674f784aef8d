// Sessions: the journal grouped into evenings of play, each with its win rate, average damage and
// WN8, opening onto its battles.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { get } from '../api.js';
import { tankOf, useAgent } from '../agent.jsx';
import { plural, register, useT } from '../i18n.js';
import { date, duration, num, pct, time } from '../format.js';
import { href } from '../router.js';
import { groupSessions, regionsOf } from './sessions.js';
import { wn8Band, wn8OfBattles, wn8Region } from './wn8.js';
import './sessions.css';

register({
  ru: {
    'sessions.title': 'Сессии',
    'sessions.lead': 'Бои, сыгранные подряд с перерывами не больше 15 минут, — одна сессия.',
    'sessions.empty': 'Боёв пока нет. Сыграйте бой — он появится здесь вместе со своей сессией.',
    'sessions.col.when': 'Когда', 'sessions.col.battles': 'Бои', 'sessions.col.record': 'Итоги', 'sessions.col.record.title': 'Победы / поражения / ничьи',
    'sessions.col.winrate': 'Победы', 'sessions.col.damage': 'Ср. урон', 'sessions.col.wn8': 'WN8',
    'sessions.col.time': 'Время', 'sessions.col.map': 'Карта', 'sessions.col.tank': 'Танк',
    'sessions.col.result': 'Итог', 'sessions.col.kills': 'Фраги', 'sessions.col.xp': 'Опыт',
    'sessions.col.duration': 'Длит.', 'sessions.col.dmg': 'Урон',
    'sessions.battles': '{n} {word}',
    'sessions.word': 'бой|боя|боёв',
    'sessions.wn8.partial': 'по {counted} из {total}',
    'sessions.wn8.none': 'нет ожидаемых значений для этих танков',
    'sessions.wn8.partial.title': 'Бои на танках без ожидаемых значений ({skipped}) в WN8 не вошли',
    'sessions.expand': 'Показать бои сессии',
    'sessions.collapse': 'Скрыть бои сессии',
    'sessions.undated': 'Боёв без времени окончания (не вошли в сессии): {n}',
    'sessions.more': 'Показать ещё {n}',
    'sessions.more.battles': 'Показать ещё {n} (осталось {total})',
    'sessions.wn8.note': 'WN8 считается по боям на танках, для которых известны ожидаемые значения; «по 3 из 4» — сколько боёв сессии в него вошло.',
    'sessions.result.victory': 'Победа', 'sessions.result.defeat': 'Поражение', 'sessions.result.draw': 'Ничья',
    'sessions.summary': '{sessions} · {battles}',
    'sessions.sword': 'сессия|сессии|сессий',
  },
  en: {
    'sessions.title': 'Sessions',
    'sessions.lead': 'Battles played one after another with breaks of at most 15 minutes make one session.',
    'sessions.empty': 'No battles yet. Play a battle and it shows up here with its session.',
    'sessions.col.when': 'When', 'sessions.col.battles': 'Battles', 'sessions.col.record': 'W / L / D', 'sessions.col.record.title': 'Victories / defeats / draws',
    'sessions.col.winrate': 'Win rate', 'sessions.col.damage': 'Avg dmg', 'sessions.col.wn8': 'WN8',
    'sessions.col.time': 'Time', 'sessions.col.map': 'Map', 'sessions.col.tank': 'Tank',
    'sessions.col.result': 'Result', 'sessions.col.kills': 'Kills', 'sessions.col.xp': 'XP',
    'sessions.col.duration': 'Length', 'sessions.col.dmg': 'Damage',
    'sessions.battles': '{n} {word}',
    'sessions.word': 'battle|battles',
    'sessions.wn8.partial': '{counted} of {total}',
    'sessions.wn8.none': 'no expected values for these tanks',
    'sessions.wn8.partial.title': 'Battles in tanks without expected values ({skipped}) are left out of WN8',
    'sessions.expand': 'Show the session’s battles',
    'sessions.collapse': 'Hide the session’s battles',
    'sessions.undated': 'Battles without an end time (in no session): {n}',
    'sessions.more': 'Show {n} more',
    'sessions.more.battles': 'Show {n} more ({total} left)',
    'sessions.wn8.note': 'WN8 counts the battles in tanks whose expected values are known; “3 of 4” tells how many of the session’s battles it covers.',
    'sessions.result.victory': 'Victory', 'sessions.result.defeat': 'Defeat', 'sessions.result.draw': 'Draw',
    'sessions.summary': '{sessions} · {battles}',
    'sessions.sword': 'session|sessions',
  },
});

const PAGE = 40;

function counted(t, n, key) {
  return `${num(t.locale, n)} ${plural(t.lang, n, t(key).split('|'))}`;
}

// Expected WN8 values for the regions the battles were played in, loaded once per region.
function useExpected(regions) {
  const [expected, setExpected] = useState({});
  const wanted = regions.join(',');
  useEffect(() => {
    let stopped = false;
    for (const region of regions) {
      if (expected[region]) continue;
      get('/api/wn8', { region })
        .then((a) => { if (!stopped) setExpected((e) => ({ ...e, [region]: a?.expected || {} })); })
        .catch(() => { if (!stopped) setExpected((e) => ({ ...e, [region]: {} })); });
    }
    return () => { stopped = true; };
  }, [wanted]);
  return { expected, ready: regions.every((r) => expected[r]) };
}

export function Sessions() {
  const t = useT();
  const { state } = useAgent();
  const rows = state?.battles;
  const grouped = useMemo(() => groupSessions(rows || []), [rows]);
  // WG's values are asked for at once, while the journal is still on its way: most players need them.
  const regions = useMemo(() => [...new Set(['WG', ...regionsOf(rows || [], wn8Region)])].sort(), [rows]);
  const { expected, ready } = useExpected(regions);
  const [open, setOpen] = useState(() => new Set());
  const [shown, setShown] = useState(PAGE);

  const toggle = (key) => setOpen((o) => {
    const next = new Set(o);
    if (next.has(key)) next.delete(key); else next.add(key);
    return next;
  });

  const { sessions, undated } = grouped;
  const total = sessions.reduce((s, x) => s + x.count, 0);

  return (
    <section class="view sessions">
      <h1>{t('sessions.title')}</h1>
      <p class="muted lead">
        {t('sessions.lead')}
        {rows && sessions.length > 0 && (
          <span class="sessions-total"> {t('sessions.summary', {
            sessions: counted(t, sessions.length, 'sessions.sword'),
            battles: counted(t, total, 'sessions.word'),
          })}</span>
        )}
      </p>
      {!rows && <Skeleton />}
      {rows && sessions.length === 0 && <p class="calm">{t('sessions.empty')}</p>}
      {rows && sessions.length > 0 && (
        <table class="grid sessions-table">
          <thead>
            <tr>
              <th class="col-toggle" aria-hidden="true"></th>
              <th>{t('sessions.col.when')}</th>
              <th class="num">{t('sessions.col.battles')}</th>
              <th class="num" title={t('sessions.col.record.title')}>{t('sessions.col.record')}</th>
              <th class="num">{t('sessions.col.winrate')}</th>
              <th class="num">{t('sessions.col.damage')}</th>
              <th class="num">{t('sessions.col.wn8')}</th>
            </tr>
          </thead>
          {sessions.slice(0, shown).map((s) => (
            <Session key={s.key} s={s} open={open.has(s.key)} onToggle={() => toggle(s.key)}
              expected={expected} ready={ready} />
          ))}
        </table>
      )}
      {sessions.length > shown && (
        <p class="more">
          <button type="button" class="quiet" onClick={() => setShown((n) => n + PAGE)}>
            {t('sessions.more', { n: num(t.locale, Math.min(PAGE, sessions.length - shown)) })}
          </button>
        </p>
      )}
      {ready && sessions.some((x) => !x.battles.every((b) => hasExpected(b, expected))) && (
        <p class="faint note">{t('sessions.wn8.note')}</p>
      )}
      {undated > 0 && <p class="faint">{t('sessions.undated', { n: num(t.locale, undated) })}</p>}
    </section>
  );
}

function hasExpected(row, expected) {
  return row.tank_id !== null && row.tank_id !== undefined && !!expected[wn8Region(row.server)]?.[String(row.tank_id)];
}

function Session({ s, open, onToggle, expected, ready }) {
  const t = useT();
  const rating = useMemo(() => (ready ? wn8OfBattles(s.battles, expected) : null), [s, expected, ready]);
  const id = 'session-' + s.key;
  return (
    <tbody class={'session' + (open ? ' open' : '')} data-session={s.key}>
      <tr class="session-row">
        <td class="col-toggle">
          <button type="button" class="quiet toggle" aria-expanded={open ? 'true' : 'false'} aria-controls={id}
            aria-label={t(open ? 'sessions.collapse' : 'sessions.expand')} title={t(open ? 'sessions.collapse' : 'sessions.expand')}
            onClick={onToggle}>{open ? '▾' : '▸'}</button>
        </td>
        <td class="when"><When start={s.start} end={s.end} /></td>
        <td class="num" data-k="battles">{num(t.locale, s.count)}</td>
        <td class="num record">
          <span class="victory">{num(t.locale, s.wins)}</span> / <span class="defeat">{num(t.locale, s.losses)}</span> / <span class="draw">{num(t.locale, s.draws)}</span>
        </td>
        <td class="num" data-k="winrate">{pct(t.locale, s.winrate)}</td>
        <td class="num" data-k="damage">{num(t.locale, s.avgDamage)}</td>
        <td class="num" data-k="wn8"><Wn8 rating={rating} total={s.count} /></td>
      </tr>
      {open && (
        <tr class="session-battles" id={id}>
          <td></td>
          <td colSpan={6}><Battles rows={s.battles} /></td>
        </tr>
      )}
    </tbody>
  );
}

// A session usually lies within one day: its date once, then the hours. One that runs past
// midnight names both days.
function When({ start, end }) {
  const t = useT();
  if (date(t.locale, start) === date(t.locale, end)) {
    return (
      <>
        <span class="day">{date(t.locale, end)}</span>
        <span class="muted"> {time(t.locale, start)}–{time(t.locale, end)}</span>
      </>
    );
  }
  return (
    <>
      <span class="day">{date(t.locale, start)}</span><span class="muted"> {time(t.locale, start)}</span>
      <span class="muted"> – </span>
      <span class="day">{date(t.locale, end)}</span><span class="muted"> {time(t.locale, end)}</span>
    </>
  );
}

function Wn8({ rating, total }) {
  const t = useT();
  if (!rating) return <span class="skeleton wn8-wait" aria-hidden="true">&nbsp;</span>;
  if (rating.value === null) return <span class="faint" title={t('sessions.wn8.none')}>—</span>;
  return (
    <span>
      <span class={'wn8 ' + wn8Band(rating.value)}>{num(t.locale, rating.value)}</span>
      {rating.skipped > 0 && (
        <span class="faint partial" title={t('sessions.wn8.partial.title', { skipped: num(t.locale, rating.skipped) })}>
          {' '}{t('sessions.wn8.partial', { counted: num(t.locale, rating.counted), total: num(t.locale, total) })}
        </span>
      )}
    </span>
  );
}

const BATTLES_PAGE = 50;

function Battles({ rows }) {
  const t = useT();
  const { tanks } = useAgent();
  // A marathon session can hold hundreds of battles: they come in pages, not all at once.
  const [shown, setShown] = useState(BATTLES_PAGE);
  return (
    <>
    <table class="grid battles">
      <thead>
        <tr>
          <th>{t('sessions.col.time')}</th>
          <th>{t('sessions.col.map')}</th>
          <th>{t('sessions.col.tank')}</th>
          <th>{t('sessions.col.result')}</th>
          <th class="num">{t('sessions.col.dmg')}</th>
          <th class="num">{t('sessions.col.kills')}</th>
          <th class="num">{t('sessions.col.xp')}</th>
          <th class="num">{t('sessions.col.duration')}</th>
        </tr>
      </thead>
      <tbody>
        {rows.slice(0, shown).map((b) => (
          <tr key={b.arena_unique_id} data-battle={b.arena_unique_id}>
            <td><a href={href('battle', b.arena_unique_id)}>{time(t.locale, b.finished_at)}</a></td>
            <td>{b.map_name || '—'}</td>
            <td>{tankName(t, tanks, b)}</td>
            <td class={b.result || ''}>{resultText(t, b.result)}</td>
            <td class="num">{num(t.locale, b.damage_dealt)}</td>
            <td class="num">{num(t.locale, b.kills)}</td>
            <td class="num">{num(t.locale, b.xp_total)}</td>
            <td class="num">{duration(b.duration_s)}</td>
          </tr>
        ))}
      </tbody>
    </table>
    {rows.length > shown && (
      <p class="more">
        <button type="button" class="quiet" onClick={() => setShown((n) => n + BATTLES_PAGE * 4)}>
          {t('sessions.more.battles', { n: num(t.locale, Math.min(BATTLES_PAGE * 4, rows.length - shown)), total: num(t.locale, rows.length - shown) })}
        </button>
      </p>
    )}
    </>
  );
}

export function resultText(t, result) {
  if (result === 'victory' || result === 'defeat' || result === 'draw') return t('sessions.result.' + result);
  return result || '—';
}

function tankName(t, tanks, row) {
  const ref = tankOf(tanks, row.tank_id);
  const name = (t.lang === 'ru' && ref?.name_ru) || ref?.name || row.tank_name;
  if (name) return name;
  return row.tank_id !== null && row.tank_id !== undefined ? '#' + row.tank_id : '—';
}

function Skeleton() {
  return (
    <div class="sessions-skeleton" aria-hidden="true">
      {Array.from({ length: 6 }, (_, i) => <div key={i} class="skeleton line" />)}
    </div>
  );
}
