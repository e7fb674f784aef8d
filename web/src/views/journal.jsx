// The battle journal: every stored battle, newest first, searched and filtered as the player types.
// The heavy work (times, order, one search text per row) happens once per state in
// journal-rows.js; a keystroke only runs one pass over the prepared rows, and the grid draws only
// the rows in sight.
import { Component } from 'preact';
import { useCallback, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { tankOf, useAgent } from '../agent.jsx';
import { Medals, medalName } from '../components/medals.jsx';
import { TankCell, roman, tankName } from '../components/tank.jsx';
import { num, pct, shortDate, time } from '../format.js';
import { plural, register, useT } from '../i18n.js';
import { roomName } from '../rooms.js';
import { useAchievements } from '../reference.js';
import { go, href } from '../router.js';
import { VirtualGrid } from './journal-grid.jsx';
import { EMPTY_FILTER, applyFilter, buildEntries, filterOptions, isFiltered, roomKey, summarize } from './journal-rows.js';
import './journal.css';

register({
  ru: {
    'journal.title': 'Журнал боёв',
    'journal.grid': 'Бои',
    'journal.search': 'Карта, танк, медаль, дата…',
    'journal.search.label': 'Поиск по боям',
    'journal.filters': 'Фильтры',
    'journal.f.result': 'Исход', 'journal.f.result.all': 'Любой исход',
    'journal.f.room': 'Тип боя', 'journal.f.room.all': 'Любой тип боя',
    'journal.f.tank': 'Танк', 'journal.f.tank.all': 'Любой танк',
    'journal.f.map': 'Карта', 'journal.f.map.all': 'Любая карта',
    'journal.f.from': 'С', 'journal.f.to': 'по',
    'journal.f.from.label': 'Бои начиная с даты', 'journal.f.to.label': 'Бои по дату включительно',
    'journal.clear': 'Сбросить фильтры',
    'journal.count': '{n} из {m} {battles}',
    'journal.battles1': 'боя', 'journal.battlesN': 'боёв',
    'journal.sum.battles': 'Бои', 'journal.sum.winrate': 'Процент побед', 'journal.sum.damage': 'Средний урон',
    'journal.col.date': 'Дата', 'journal.col.map': 'Карта', 'journal.col.tank': 'Танк',
    'journal.col.result': 'Исход', 'journal.col.damage': 'Урон', 'journal.col.xp': 'Опыт',
    'journal.col.medals': 'Медали', 'journal.col.status': 'Отправка',
    'journal.result.victory': 'Победа', 'journal.result.defeat': 'Поражение', 'journal.result.draw': 'Ничья',
    'journal.status.pending': 'В очереди', 'journal.status.sent': 'Отправлен', 'journal.status.rejected': 'Отклонён',
    'journal.map.number': 'карта №{n}',
    'journal.empty.none': 'Боёв пока нет.',
    'journal.empty.none.hint': 'Подключите папку игры — и каждый сыгранный бой появится здесь сам.',
    'journal.empty.onboarding': 'Перейти к подключению',
    'journal.empty.nomatch': 'Ни один бой не подходит под поиск и фильтры.',
    'journal.export': 'Выгрузить',
    'journal.export.csv': 'CSV',
    'journal.export.csv.title': 'Журнал всех боёв для таблицы (Excel, LibreOffice), без учёта фильтров',
    'journal.export.jsonl': 'JSONL',
    'journal.export.jsonl.title': 'Все бои целиком, без учёта фильтров: для переноса на другой компьютер (korvane-agent --import)',
  },
  en: {
    'journal.title': 'Battle journal',
    'journal.grid': 'Battles',
    'journal.search': 'Map, tank, medal, date…',
    'journal.search.label': 'Search the battles',
    'journal.filters': 'Filters',
    'journal.f.result': 'Result', 'journal.f.result.all': 'Any result',
    'journal.f.room': 'Battle type', 'journal.f.room.all': 'Any battle type',
    'journal.f.tank': 'Tank', 'journal.f.tank.all': 'Any tank',
    'journal.f.map': 'Map', 'journal.f.map.all': 'Any map',
    'journal.f.from': 'From', 'journal.f.to': 'to',
    'journal.f.from.label': 'Battles from this date', 'journal.f.to.label': 'Battles up to and including this date',
    'journal.clear': 'Clear filters',
    'journal.count': '{n} of {m} {battles}',
    'journal.battles1': 'battle', 'journal.battlesN': 'battles',
    'journal.sum.battles': 'Battles', 'journal.sum.winrate': 'Win rate', 'journal.sum.damage': 'Average damage',
    'journal.col.date': 'Date', 'journal.col.map': 'Map', 'journal.col.tank': 'Tank',
    'journal.col.result': 'Result', 'journal.col.damage': 'Damage', 'journal.col.xp': 'XP',
    'journal.col.medals': 'Medals', 'journal.col.status': 'Upload',
    'journal.result.victory': 'Victory', 'journal.result.defeat': 'Defeat', 'journal.result.draw': 'Draw',
    'journal.status.pending': 'Queued', 'journal.status.sent': 'Sent', 'journal.status.rejected': 'Rejected',
    'journal.map.number': 'map #{n}',
    'journal.empty.none': 'No battles yet.',
    'journal.empty.none.hint': 'Connect the game folder and every battle you play will show up here by itself.',
    'journal.empty.onboarding': 'Go to setup',
    'journal.empty.nomatch': 'No battle matches the search and filters.',
    'journal.export': 'Export',
    'journal.export.csv': 'CSV',
    'journal.export.csv.title': 'The journal of every battle for a spreadsheet (Excel, LibreOffice), filters not applied',
    'journal.export.jsonl': 'JSONL',
    'journal.export.jsonl.title': 'Every battle in full, filters not applied: to move to another computer (korvane-agent --import)',
  },
});

const ROW_H = 44;
const RESULTS = ['victory', 'defeat', 'draw'];
const KNOWN_STATUS = new Set(['pending', 'sent', 'rejected']);

// What the journal remembers while the player looks at a battle and comes back: the filters, the
// scroll position and the current row. Not kept across reloads.
const memory = { filter: EMPTY_FILTER, scrollTop: 0, activeId: null };

// The journal's rows name a room by its code, or "#N" when only its number is known.
function roomWord(t, room) {
  const m = /^#(-?\d+)$/.exec(room || '');
  return m ? roomName(t, null, m[1], true) : roomName(t, room, null, true);
}

// The server names a map it does not know "карта #7"; the page says it in its own language.
function mapWord(t, name) {
  if (!name) return '—';
  const m = /^карта #(\d+)$/.exec(name);
  return m ? t('journal.map.number', { n: m[1] }) : name;
}

function resultWord(t, result) {
  return RESULTS.includes(result) ? t('journal.result.' + result) : '—';
}

function statusWord(t, status) {
  return KNOWN_STATUS.has(status) ? t('journal.status.' + status) : '—';
}

// A row is redrawn only when its battle, its place or its look changes: scrolling moves a few
// rows in and out, and the rows that stay in sight are left alone.
class Row extends Component {
  shouldComponentUpdate(next) {
    const a = this.props;
    return a.entry !== next.entry || a.props.class !== next.props.class || a.props.style !== next.props.style ||
      a.props.id !== next.props.id || a.locale !== next.locale || a.t.lang !== next.t.lang;
  }

  render({ entry, props, locale, t }) {
    const r = entry.row;
    return (
      <div role="row" {...props} class={'jrow ' + props.class} data-id={entry.id}>
        <div role="gridcell" class="c-date">
          <span>{shortDate(locale, r.finished_at)}</span>
          <span class="c-time">{r.finished_at ? time(locale, r.finished_at) : ''}</span>
        </div>
        <div role="gridcell" class="c-map">
          <span class="map-name">{mapWord(t, r.map_name)}</span>
          <span class="room">{roomWord(t, entry.room)}</span>
        </div>
        <div role="gridcell" class="c-tank"><TankCell id={r.tank_id} name={r.tank_name} /></div>
        <div role="gridcell" class={'c-result ' + (RESULTS.includes(r.result) ? r.result : '')}>{resultWord(t, r.result)}</div>
        <div role="gridcell" class="c-num">{num(locale, r.damage_dealt)}</div>
        <div role="gridcell" class="c-num">{num(locale, r.xp_total)}</div>
        <div role="gridcell" class="c-medals"><Medals ids={r.medals} max={4} /></div>
        <div role="gridcell" class={'c-status s-' + (KNOWN_STATUS.has(r.status) ? r.status : 'none')}>{statusWord(t, r.status)}</div>
      </div>
    );
  }
}

function Header({ t }) {
  const cols = ['date', 'map', 'tank', 'result', 'damage', 'xp', 'medals', 'status'];
  return (
    <div role="row" class="jrow jhead" aria-rowindex={1}>
      {cols.map((c) => (
        <div key={c} role="columnheader" class={'h-' + c + (c === 'damage' || c === 'xp' ? ' c-num' : '')}>
          {t('journal.col.' + c)}
        </div>
      ))}
    </div>
  );
}

// The list box fills the window below the controls, so the page itself never scrolls and the
// list's own scroll bar reaches the oldest battle.
function useFillHeight(ref) {
  const [height, setHeight] = useState(8 * ROW_H);
  useLayoutEffect(() => {
    const measure = () => {
      const el = ref.current;
      if (!el) return;
      const top = el.getBoundingClientRect().top + window.scrollY;
      const h = Math.max(6 * ROW_H, Math.floor(window.innerHeight - top - 18));
      setHeight((old) => (old === h ? old : h));
    };
    measure();
    addEventListener('resize', measure);
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    observer?.observe(document.body);
    return () => { removeEventListener('resize', measure); observer?.disconnect(); };
  }, []);
  return height;
}

function Filters({ t, filter, set, options, tanks }) {
  const field = (key) => ({ value: filter[key], onInput: (ev) => set({ [key]: ev.currentTarget.value }) });
  const tankList = useMemo(() => [...options.tanks.entries()]
    .map(([key, o]) => ({ key, label: tankName(tankOf(tanks, o.id), t.lang, o.name, o.id), tier: tankOf(tanks, o.id)?.tier }))
    .sort((a, b) => a.label.localeCompare(b.label, t.locale)), [options, tanks, t.lang]);
  const mapList = useMemo(() => [...options.maps.keys()]
    .map((key) => ({ key, label: mapWord(t, key) }))
    .sort((a, b) => a.label.localeCompare(b.label, t.locale)), [options, t.lang]);
  const roomList = useMemo(() => [...options.rooms.keys()]
    .map((key) => ({ key, label: roomWord(t, key) }))
    .sort((a, b) => a.label.localeCompare(b.label, t.locale)), [options, t.lang]);
  return (
    <div class="jfilters" role="search">
      <input type="search" class="jsearch" placeholder={t('journal.search')} aria-label={t('journal.search.label')}
        autocomplete="off" spellcheck={false} {...field('q')} />
      <select aria-label={t('journal.f.result')} {...field('result')}>
        <option value="">{t('journal.f.result.all')}</option>
        {RESULTS.map((r) => <option key={r} value={r}>{t('journal.result.' + r)}</option>)}
      </select>
      <select aria-label={t('journal.f.room')} {...field('room')}>
        <option value="">{t('journal.f.room.all')}</option>
        {roomList.map((o) => <option key={o.key} value={o.key}>{o.label}</option>)}
      </select>
      <select aria-label={t('journal.f.tank')} {...field('tank')}>
        <option value="">{t('journal.f.tank.all')}</option>
        {tankList.map((o) => <option key={o.key} value={o.key}>{o.tier ? roman(o.tier) + ' · ' : ''}{o.label}</option>)}
      </select>
      <select aria-label={t('journal.f.map')} {...field('map')}>
        <option value="">{t('journal.f.map.all')}</option>
        {mapList.map((o) => <option key={o.key} value={o.key}>{o.label}</option>)}
      </select>
      <span class="jdates">
        <label>
          <span>{t('journal.f.from')}</span>
          <input type="date" aria-label={t('journal.f.from.label')} {...field('from')} />
        </label>
        <label>
          <span>{t('journal.f.to')}</span>
          <input type="date" aria-label={t('journal.f.to.label')} {...field('to')} />
        </label>
      </span>
    </div>
  );
}

// Figures over the battles that pass the filters; dashes while the state loads.
function Summary({ t, summary }) {
  return (
    <dl class="jfigures">
      <div><dt>{t('journal.sum.battles')}</dt><dd class="jf-battles">{summary ? num(t.locale, summary.battles) : '—'}</dd></div>
      <div><dt>{t('journal.sum.winrate')}</dt><dd class="jf-winrate">{summary ? pct(t.locale, summary.winrate) : '—'}</dd></div>
      <div><dt>{t('journal.sum.damage')}</dt><dd class="jf-damage">{summary ? num(t.locale, summary.damage) : '—'}</dd></div>
    </dl>
  );
}

// "N of M battles", and the way back to the whole list; the line is always there, so nothing
// below it moves when a filter is set.
function CountLine({ t, shown, total, filtered, clear }) {
  const battles = plural(t.lang, total, [t('journal.battles1'), t('journal.battlesN'), t('journal.battlesN')]);
  return (
    <div class="jcountline">
      <span class="jcount" role="status" aria-live="polite">
        {total === null ? '' : t('journal.count', { n: num(t.locale, shown), m: num(t.locale, total), battles })}
      </span>
      {filtered && <button type="button" class="quiet small jclear" onClick={clear}>{t('journal.clear')}</button>}
    </div>
  );
}

// Downloads of the whole journal, whatever the filters show: the server names the file and streams
// it, so a long history never passes through the page.
function ExportLinks({ t }) {
  return (
    <div class="jexport" role="group" aria-label={t('journal.export')}>
      <span class="muted">{t('journal.export')}</span>
      <a class="button quiet small" href="/api/export?format=csv" download title={t('journal.export.csv.title')}>
        {t('journal.export.csv')}
      </a>
      <a class="button quiet small" href="/api/export?format=jsonl" download title={t('journal.export.jsonl.title')}>
        {t('journal.export.jsonl')}
      </a>
    </div>
  );
}

function Skeleton({ height }) {
  const rows = Math.max(1, Math.floor(height / ROW_H) - 1);
  return (
    <div class="vgrid jskeleton" style={`height:${height}px`} aria-busy="true">
      {Array.from({ length: rows }, (_, i) => <div key={i} class="jskel-row"><span class="skeleton" /></div>)}
    </div>
  );
}

export function Journal() {
  const { state, tanks } = useAgent();
  const t = useT();
  const achievements = useAchievements();
  const [filter, setFilter] = useState(memory.filter);
  const [activeId, setActiveId] = useState(memory.activeId);
  const listRef = useRef(null);
  const height = useFillHeight(listRef);

  const rows = state?.battles;
  // Once per state, reference or language: what a player can search a row by, as shown.
  const entries = useMemo(() => {
    if (!Array.isArray(rows)) return null;
    const start = performance.now();
    const built = buildEntries(rows, (r) => {
      const medals = Array.isArray(r.medals) ? r.medals.map((m) => medalName(achievements, m)) : [];
      const ref = tankOf(tanks, r.tank_id);
      // The tank by the names the reference gives it (both languages), or by the recorded name when
      // the reference does not know it: a search finds what the rows show.
      return [mapWord(t, r.map_name), r.map_name, roomWord(t, roomKey(r)),
        tankName(ref, t.lang, r.tank_name, r.tank_id), ref?.name, ref?.name_ru,
        resultWord(t, r.result), statusWord(t, r.status), r.arena_unique_id, ...medals];
    });
    // Named in the browser's performance timeline, where the page benchmark reads it.
    performance.measure?.('journal entries', { start });
    return built;
  }, [rows, tanks, t.lang, achievements]);

  const shown = useMemo(() => (entries ? applyFilter(entries, filter) : []), [entries, filter]);
  const summary = useMemo(() => summarize(shown), [shown]);
  const options = useMemo(() => filterOptions(entries || []), [entries]);
  const active = useMemo(() => (activeId === null ? -1 : shown.findIndex((e) => e.id === activeId)), [shown, activeId]);

  const set = useCallback((change) => {
    setFilter((old) => {
      const next = { ...old, ...change };
      memory.filter = next;
      return next;
    });
  }, []);
  const clear = () => { memory.filter = EMPTY_FILTER; setFilter(EMPTY_FILTER); };
  const onActive = (i) => { const id = shown[i]?.id ?? null; memory.activeId = id; setActiveId(id); };
  const onOpen = (i) => { const e = shown[i]; if (e) go('battle', e.id); };

  const total = entries ? entries.length : 0;
  const renderRow = (i, props) => {
    const e = shown[i];
    return <Row key={e.id} entry={e} props={props} locale={t.locale} t={t} />;
  };

  return (
    <section class="view journal">
      <div class="jtop">
        <div class="jtitle">
          <h1>{t('journal.title')}</h1>
          <CountLine t={t} shown={shown.length} total={entries ? total : null} filtered={isFiltered(filter)} clear={clear} />
          {entries && total > 0 && <ExportLinks t={t} />}
        </div>
        <Summary t={t} summary={entries ? summary : null} />
      </div>
      <Filters t={t} filter={filter} set={set} options={options} tanks={tanks} />
      <div class="jlist" ref={listRef}>
        {!entries && <Skeleton height={height} />}
        {entries && total === 0 && (
          <div class="jempty" style={`height:${height}px`}>
            <p>{t('journal.empty.none')}</p>
            <p class="muted">{t('journal.empty.none.hint')}</p>
            <a class="button" href={href('onboarding')}>{t('journal.empty.onboarding')}</a>
          </div>
        )}
        {entries && total > 0 && shown.length === 0 && (
          <div class="jempty" style={`height:${height}px`}>
            <p>{t('journal.empty.nomatch')}</p>
            <button type="button" class="quiet" onClick={clear}>{t('journal.clear')}</button>
          </div>
        )}
        {entries && shown.length > 0 && (
          <VirtualGrid id="journal-grid" label={t('journal.grid')} count={shown.length} rowHeight={ROW_H}
            header={<Header t={t} />} renderRow={renderRow} active={active} onActive={onActive} onOpen={onOpen}
            scrollTop={memory.scrollTop} onScroll={(top) => { memory.scrollTop = top; }} height={height} />
        )}
      </div>
    </section>
  );
}

