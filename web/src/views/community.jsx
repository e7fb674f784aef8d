// Community: the maker's public views (leaderboards, records, meta, clans, the feed, profitability)
// reached through the agent. The agent hands the backend's answers over unchanged, so each tab
// reads its answer generically into tables. When the backend cannot be reached the tab says so
// calmly: the player's own journal never depends on it.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { get } from '../api.js';
import { useAgent } from '../agent.jsx';
import { register, useT } from '../i18n.js';
import { dateTime, num, pct } from '../format.js';
import { go, href } from '../router.js';
import { ownersOf } from './owners.js';
import { cellKind, humanKey, isGenericTitle, readAnswer } from './tables.js';
import { wn8Region } from './wn8.js';
import './community.css';

register({
  ru: {
    'community.title': 'Сообщество',
    'community.tabs': 'Разделы сообщества',
    'community.tab.leaderboard': 'Лидеры', 'community.tab.records': 'Рекорды боёв',
    'community.tab.meta': 'Мета', 'community.tab.maps': 'Карты', 'community.tab.clans': 'Кланы',
    'community.tab.feed': 'Лента', 'community.tab.profitability': 'Доходность',
    'community.offline': 'Сообщество сейчас недоступно — ваши бои в безопасности, журнал работает.',
    'community.retry': 'Попробовать снова',
    'community.empty': 'Здесь пока пусто.',
    'community.rows.cut': 'Показаны первые {shown} из {total}.',
    'community.count': '{n} шт.',
    'community.yes': 'да', 'community.no': 'нет',
    'community.clan.tag': 'Тег клана',
    'community.clan.find': 'Найти клан',
    'community.clan.lead': 'Клан по тегу',
    'community.feed.none': 'В ленте будут ваши аккаунты, как только в журнале появятся бои.',
    'community.key.key': 'Ключ',
    'community.key.rank': 'Место', 'community.key.position': 'Место', 'community.key.place': 'Место',
    'community.key.nickname': 'Игрок', 'community.key.nick': 'Игрок', 'community.key.player': 'Игрок',
    'community.key.name': 'Название', 'community.key.clan_tag': 'Клан', 'community.key.tag': 'Тег', 'community.key.clan': 'Клан',
    'community.key.account_id': 'ID аккаунта', 'community.key.clan_id': 'ID клана', 'community.key.tank_id': 'ID танка',
    'community.key.battles': 'Бои', 'community.key.wins': 'Победы', 'community.key.losses': 'Поражения',
    'community.key.winrate': 'Процент побед', 'community.key.win_rate': 'Процент побед',
    'community.key.damage': 'Урон', 'community.key.avg_damage': 'Ср. урон', 'community.key.avg_dmg': 'Ср. урон',
    'community.key.kills': 'Фраги', 'community.key.frags': 'Фраги', 'community.key.xp': 'Опыт', 'community.key.avg_xp': 'Ср. опыт',
    'community.key.tier': 'Уровень', 'community.key.type': 'Тип', 'community.key.nation': 'Нация',
    'community.key.tank': 'Танк', 'community.key.tank_name': 'Танк', 'community.key.map': 'Карта', 'community.key.map_name': 'Карта',
    'community.key.server': 'Сервер', 'community.key.region': 'Регион', 'community.key.value': 'Значение',
    'community.key.score': 'Очки', 'community.key.samples': 'Выборка', 'community.key.count': 'Количество',
    'community.key.members': 'Участники', 'community.key.credits': 'Кредиты', 'community.key.avg_credits': 'Ср. кредиты',
    'community.key.finished_at': 'Окончание', 'community.key.created_at': 'Создано', 'community.key.period': 'Период',
    'community.key.clans': 'Кланы', 'community.key.maps': 'Карты', 'community.key.tanks': 'Танки',
    'community.key.events': 'События', 'community.key.players': 'Игроки', 'community.key.wn8': 'WN8',
    'community.key.metric': 'Показатель', 'community.key.mode': 'Режим',
  },
  en: {
    'community.title': 'Community',
    'community.tabs': 'Community sections',
    'community.tab.leaderboard': 'Leaderboards', 'community.tab.records': 'Battle records',
    'community.tab.meta': 'Meta', 'community.tab.maps': 'Maps', 'community.tab.clans': 'Clans',
    'community.tab.feed': 'Feed', 'community.tab.profitability': 'Profitability',
    'community.offline': 'The community is unavailable right now — your battles are safe and the journal keeps working.',
    'community.retry': 'Try again',
    'community.empty': 'Nothing here yet.',
    'community.rows.cut': 'Showing the first {shown} of {total}.',
    'community.count': '{n} items',
    'community.yes': 'yes', 'community.no': 'no',
    'community.clan.tag': 'Clan tag',
    'community.clan.find': 'Find clan',
    'community.clan.lead': 'Clan by tag',
    'community.feed.none': 'The feed follows your accounts once the journal has battles.',
    'community.key.key': 'Key',
    'community.key.rank': 'Rank', 'community.key.position': 'Rank', 'community.key.place': 'Rank',
    'community.key.nickname': 'Player', 'community.key.nick': 'Player', 'community.key.player': 'Player',
    'community.key.name': 'Name', 'community.key.clan_tag': 'Clan', 'community.key.tag': 'Tag', 'community.key.clan': 'Clan',
    'community.key.account_id': 'Account ID', 'community.key.clan_id': 'Clan ID', 'community.key.tank_id': 'Tank ID',
    'community.key.battles': 'Battles', 'community.key.wins': 'Wins', 'community.key.losses': 'Losses',
    'community.key.winrate': 'Win rate', 'community.key.win_rate': 'Win rate',
    'community.key.damage': 'Damage', 'community.key.avg_damage': 'Avg damage', 'community.key.avg_dmg': 'Avg damage',
    'community.key.kills': 'Kills', 'community.key.frags': 'Kills', 'community.key.xp': 'XP', 'community.key.avg_xp': 'Avg XP',
    'community.key.tier': 'Tier', 'community.key.type': 'Type', 'community.key.nation': 'Nation',
    'community.key.tank': 'Tank', 'community.key.tank_name': 'Tank', 'community.key.map': 'Map', 'community.key.map_name': 'Map',
    'community.key.server': 'Server', 'community.key.region': 'Region', 'community.key.value': 'Value',
    'community.key.score': 'Score', 'community.key.samples': 'Samples', 'community.key.count': 'Count',
    'community.key.members': 'Members', 'community.key.credits': 'Credits', 'community.key.avg_credits': 'Avg credits',
    'community.key.finished_at': 'Finished', 'community.key.created_at': 'Created', 'community.key.period': 'Period',
    'community.key.clans': 'Clans', 'community.key.maps': 'Maps', 'community.key.tanks': 'Tanks',
    'community.key.events': 'Events', 'community.key.players': 'Players', 'community.key.wn8': 'WN8',
    'community.key.metric': 'Metric', 'community.key.mode': 'Mode',
  },
});

export const TABS = ['leaderboard', 'records', 'meta', 'maps', 'clans', 'feed', 'profitability'];
const ROUTES = {
  leaderboard: '/api/leaderboard',
  records: '/api/battle-records',
  meta: '/api/meta-report',
  maps: '/api/map-meta',
  clans: '/api/clan-leaderboard',
  feed: '/api/feed',
  profitability: '/api/profitability',
};
const MAX_ROWS = 200;

export function Community({ tab }) {
  const t = useT();
  const current = TABS.includes(tab) ? tab : TABS[0];
  const { state } = useAgent();
  const owners = useMemo(() => ownersOf(state?.battles), [state?.battles]);
  // The tabs' answers live as long as the view: switching back shows them at once.
  const cache = useRef(new Map());

  const params = useMemo(() => {
    if (current === 'feed') return owners.length ? { ids: owners.map((o) => o.id).join(',') } : null;
    if (current === 'profitability') {
      const server = state?.battles?.find((b) => String(b.owner_id) === owners[0]?.id)?.server;
      return owners.length ? { region: wn8Region(server) } : {};
    }
    return {};
  }, [current, owners, state?.battles]);

  const onKey = (e) => {
    // From the focused tab rather than the route: the route follows the hash a moment later.
    const focused = TABS.indexOf(String(e.target?.id || '').replace('community-tab-', ''));
    const i = focused >= 0 ? focused : TABS.indexOf(current);
    let next = null;
    if (e.key === 'ArrowRight') next = TABS[(i + 1) % TABS.length];
    else if (e.key === 'ArrowLeft') next = TABS[(i + TABS.length - 1) % TABS.length];
    if (next) {
      e.preventDefault();
      // Every tab is always in the page: focus moves at once, so a key pressed right after lands
      // on the tab just chosen.
      document.getElementById('community-tab-' + next)?.focus();
      go('community', next);
    }
  };

  return (
    <section class="view community">
      <h1>{t('community.title')}</h1>
      <div class="tabs" role="tablist" aria-label={t('community.tabs')} onKeyDown={onKey}>
        {TABS.map((k) => (
          <a key={k} id={'community-tab-' + k} role="tab" class="tab" href={href('community', k)}
            aria-selected={k === current ? 'true' : 'false'} aria-controls="community-panel">
            {t('community.tab.' + k)}
          </a>
        ))}
      </div>
      <div id="community-panel" role="tabpanel" aria-labelledby={'community-tab-' + current} data-tab={current}>
        {current === 'feed' && !params && <p class="calm">{t('community.feed.none')}</p>}
        {params && <Answer key={current + JSON.stringify(params)} path={ROUTES[current]} params={params} cache={cache.current} />}
        {current === 'clans' && <ClanLookup cache={cache.current} />}
      </div>
    </section>
  );
}

// Loads one route and shows what it answered; any failure is the one calm message.
function Answer({ path, params, cache }) {
  const t = useT();
  const cacheKey = path + JSON.stringify(params);
  const [answer, setAnswer] = useState(() => cache.get(cacheKey) || null);
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    if (answer && attempt === 0) return undefined;
    let stopped = false;
    get(path, params)
      .then((body) => {
        const a = { ok: true, body };
        cache.set(cacheKey, a);
        if (!stopped) setAnswer(a);
      })
      .catch(() => { if (!stopped) setAnswer({ ok: false }); });
    return () => { stopped = true; };
  }, [cacheKey, attempt]);

  if (!answer) return <Skeleton />;
  if (!answer.ok) {
    return (
      <div class="card offline" role="status">
        <p>{t('community.offline')}</p>
        <button type="button" class="quiet" onClick={() => { setAnswer(null); setAttempt((a) => a + 1); }}>{t('community.retry')}</button>
      </div>
    );
  }
  return <Readable body={answer.body} />;
}

function Readable({ body }) {
  const t = useT();
  const { tables, facts } = useMemo(() => readAnswer(body), [body]);
  if (!tables.length && !facts.length) return <p class="calm">{t('community.empty')}</p>;
  return (
    <div class="readable">
      {facts.length > 0 && (
        <dl class="facts">
          {facts.map(([k, v]) => (
            <div key={k ?? 'value'}>
              <dt>{k === null ? t('community.key.value') : label(t, k)}</dt>
              <dd><Cell k={k} v={v} /></dd>
            </div>
          ))}
        </dl>
      )}
      {tables.map((tb, i) => <Table key={(tb.title ?? '') + i} table={tb} />)}
    </div>
  );
}

function label(t, key) {
  const last = String(key).split('.').pop();
  const known = t('community.key.' + key);
  if (known !== 'community.key.' + key) return known;
  const lastKnown = t('community.key.' + last);
  if (lastKnown !== 'community.key.' + last && !String(key).includes('.')) return lastKnown;
  return humanKey(key);
}

function Table({ table }) {
  const t = useT();
  const { title, columns, rows } = table;
  const shown = rows.slice(0, MAX_ROWS);
  const numeric = useMemo(() => new Set(columns.filter((c) => rows.some((r) => typeof r[c] === 'number'))), [table]);
  return (
    <div class="table-block">
      {!isGenericTitle(title) && <h2>{label(t, title)}</h2>}
      {rows.length === 0 ? <p class="calm">{t('community.empty')}</p> : (
        <div class="scroll">
          <table class="grid">
            <thead>
              <tr>{columns.map((c) => <th key={c} class={numeric.has(c) ? 'num' : ''}>{label(t, c)}</th>)}</tr>
            </thead>
            <tbody>
              {shown.map((r, i) => (
                <tr key={i}>{columns.map((c) => <td key={c} class={numeric.has(c) ? 'num' : ''}><Cell k={c} v={r[c]} /></td>)}</tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {rows.length > MAX_ROWS && (
        <p class="faint">{t('community.rows.cut', { shown: num(t.locale, MAX_ROWS), total: num(t.locale, rows.length) })}</p>
      )}
    </div>
  );
}

function Cell({ k, v }) {
  const t = useT();
  switch (cellKind(k ?? '', v)) {
    case 'none': return '—';
    case 'flag': return v ? t('community.yes') : t('community.no');
    case 'time': return dateTime(t.locale, v);
    case 'percent': return pct(t.locale, v, Number.isInteger(v) ? 0 : 1);
    case 'number': return num(t.locale, v, Number.isInteger(v) ? 0 : Math.abs(v) < 10 ? 2 : 1);
    case 'list': return v.list.map((x) => (x === null ? '—' : typeof x === 'number' ? num(t.locale, x, Number.isInteger(x) ? 0 : 2) : String(x))).join(', ');
    case 'count': return t('community.count', { n: num(t.locale, v.count) });
    default: return String(v);
  }
}

function ClanLookup({ cache }) {
  const t = useT();
  const [text, setText] = useState('');
  const [tag, setTag] = useState('');
  const submit = (e) => {
    e.preventDefault();
    setTag(text.trim());
  };
  return (
    <section class="clan-lookup">
      <h2>{t('community.clan.lead')}</h2>
      <form class="clan-form" onSubmit={submit}>
        <label>
          <span class="sr">{t('community.clan.tag')}</span>
          <input type="search" value={text} placeholder={t('community.clan.tag')} maxLength={12}
            onInput={(e) => setText(e.currentTarget.value)} />
        </label>
        <button type="submit" disabled={!text.trim()}>{t('community.clan.find')}</button>
      </form>
      {tag && <Answer key={tag} path="/api/clan" params={{ tag }} cache={cache} />}
    </section>
  );
}

function Skeleton() {
  return (
    <div aria-busy="true" aria-hidden="true">
      {Array.from({ length: 8 }, (_, i) => <div key={i} class="skeleton" style={{ height: '30px', marginBottom: '6px' }} />)}
    </div>
  );
}
