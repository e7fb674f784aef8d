// Insights: what the whole history says about one account's play — its style, the opponents it
// meets most, the battles it won alone, and how it fares with platoon partners.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { get } from '../api.js';
import { tankOf, useAgent } from '../agent.jsx';
import { plural, register, useT } from '../i18n.js';
import { dateTime, num, pct } from '../format.js';
import { href } from '../router.js';
import { ownersOf } from './owners.js';
import './insights.css';

register({
  ru: {
    'insights.title': 'Аналитика',
    'insights.owner': 'Аккаунт',
    'insights.owner.option': '{name} — {battles}',
    'insights.loading': 'Считаю по всей истории…',
    'insights.failed': 'Не удалось посчитать аналитику: {error}',
    'insights.retry': 'Повторить',
    'insights.empty': 'Пока нечего анализировать: сыграйте несколько боёв.',
    'insights.scanned': 'Проанализировано боёв: {n}',
    'insights.style': 'Стиль игры',
    'insights.style.lead': 'Ваш стиль — {name}. {about}',
    'insights.style.aggressor': 'штурмовик', 'insights.style.scout': 'разведчик',
    'insights.style.bulwark': 'бастион', 'insights.style.support': 'поддержка',
    'insights.style.aggressor.label': 'Урон', 'insights.style.scout.label': 'Засвет',
    'insights.style.bulwark.label': 'Блок', 'insights.style.support.label': 'Гусеницы',
    'insights.style.aggressor.about': 'Больше всего вы вкладываетесь в бой нанесённым уроном.',
    'insights.style.scout.about': 'Больше всего вы помогаете команде засветом противника.',
    'insights.style.bulwark.about': 'Больше всего вы принимаете удар на себя и блокируете урон.',
    'insights.style.support.about': 'Больше всего вы помогаете команде, сбивая гусеницы.',
    'insights.style.avg': 'В среднем за бой',
    'insights.style.shares': 'Доли стиля игры',
    'insights.nemesis': 'Частые противники',
    'insights.nemesis.lead': 'Игроки, с которыми вы встречались не меньше трёх раз.',
    'insights.nemesis.none': 'Пока никого не встречали трижды.',
    'insights.nemesis.worst': 'Самый неудобный',
    'insights.nemesis.best': 'Самый удобный',
    'insights.clutch': 'Тащил один',
    'insights.clutch.lead': 'Победы, в которых вы остались последним в команде.',
    'insights.clutch.none': 'Таких побед пока нет.',
    'insights.clutch.total': 'Всего',
    'insights.clutch.best': 'Лучшая',
    'insights.clutch.vs': '1 против {n}',
    'insights.clutch.estimated': 'оценка по фрагам союзников',
    'insights.synergy': 'Взвод',
    'insights.synergy.solo': 'Соло',
    'insights.synergy.platoon': 'Во взводе',
    'insights.synergy.partners': 'Напарники по взводу',
    'insights.synergy.none': 'Напарников, с которыми сыграно хотя бы три боя, пока нет.',
    'insights.col.player': 'Игрок', 'insights.col.enc': 'Встреч', 'insights.col.record': 'Итоги', 'insights.col.record.title': 'Ваши победы / поражения / ничьи против него',
    'insights.col.winrate': 'Победы', 'insights.col.dmg_to': 'Ваш урон по нему', 'insights.col.kills_of': 'Уничтожали',
    'insights.col.when': 'Когда', 'insights.col.map': 'Карта', 'insights.col.tank': 'Танк',
    'insights.col.vs': 'Против', 'insights.col.kills': 'Фраги', 'insights.col.damage': 'Урон',
    'insights.col.battles': 'Бои', 'insights.col.avg_dmg': 'Ваш ср. урон', 'insights.col.synergy': 'Синергия',
    'insights.word': 'бой|боя|боёв',
  },
  en: {
    'insights.title': 'Insights',
    'insights.owner': 'Account',
    'insights.owner.option': '{name} — {battles}',
    'insights.loading': 'Going through the whole history…',
    'insights.failed': 'Could not compute the insights: {error}',
    'insights.retry': 'Retry',
    'insights.empty': 'Nothing to analyse yet: play a few battles.',
    'insights.scanned': 'Battles analysed: {n}',
    'insights.style': 'Play style',
    'insights.style.lead': 'Your style: {name}. {about}',
    'insights.style.aggressor': 'aggressor', 'insights.style.scout': 'scout',
    'insights.style.bulwark': 'bulwark', 'insights.style.support': 'support',
    'insights.style.aggressor.label': 'Damage', 'insights.style.scout.label': 'Spotting',
    'insights.style.bulwark.label': 'Blocking', 'insights.style.support.label': 'Tracking',
    'insights.style.aggressor.about': 'You contribute most through the damage you deal.',
    'insights.style.scout.about': 'You help your team most by spotting the enemy.',
    'insights.style.bulwark.about': 'You help your team most by soaking up and blocking fire.',
    'insights.style.support.about': 'You help your team most by tracking enemies.',
    'insights.style.avg': 'Average per battle',
    'insights.style.shares': 'Play style shares',
    'insights.nemesis': 'Frequent opponents',
    'insights.nemesis.lead': 'Players you have met at least three times.',
    'insights.nemesis.none': 'Nobody met three times yet.',
    'insights.nemesis.worst': 'Toughest',
    'insights.nemesis.best': 'Easiest',
    'insights.clutch': 'Clutch wins',
    'insights.clutch.lead': 'Victories in which you were the last one standing in your team.',
    'insights.clutch.none': 'No such victories yet.',
    'insights.clutch.total': 'Total',
    'insights.clutch.best': 'Best',
    'insights.clutch.vs': '1 vs {n}',
    'insights.clutch.estimated': 'estimated from the allies’ kills',
    'insights.synergy': 'Platoon',
    'insights.synergy.solo': 'Solo',
    'insights.synergy.platoon': 'In a platoon',
    'insights.synergy.partners': 'Platoon partners',
    'insights.synergy.none': 'No partner with at least three battles together yet.',
    'insights.col.player': 'Player', 'insights.col.enc': 'Met', 'insights.col.record': 'W / L / D', 'insights.col.record.title': 'Your victories / defeats / draws against them',
    'insights.col.winrate': 'Win rate', 'insights.col.dmg_to': 'Your damage to them', 'insights.col.kills_of': 'Destroyed',
    'insights.col.when': 'When', 'insights.col.map': 'Map', 'insights.col.tank': 'Tank',
    'insights.col.vs': 'Against', 'insights.col.kills': 'Kills', 'insights.col.damage': 'Damage',
    'insights.col.battles': 'Battles', 'insights.col.avg_dmg': 'Your avg dmg', 'insights.col.synergy': 'Synergy',
    'insights.word': 'battle|battles',
  },
});

function battles(t, n) {
  return `${num(t.locale, n)} ${plural(t.lang, Number(n) || 0, t('insights.word').split('|'))}`;
}

const STYLES = ['aggressor', 'scout', 'bulwark', 'support'];
const AVG_KEYS = { aggressor: 'dmg', scout: 'spot', bulwark: 'block', support: 'track' };

export function Insights() {
  const t = useT();
  const { state } = useAgent();
  const owners = useMemo(() => ownersOf(state?.battles), [state?.battles]);
  const [chosen, setChosen] = useState(null);
  const owner = owners.find((o) => o.id === chosen)?.id ?? owners[0]?.id ?? null;
  const [answer, setAnswer] = useState({ owner: undefined, data: null, error: null });
  const [attempt, setAttempt] = useState(0);
  const n = state?.battles?.length;
  const ready = !!state;

  useEffect(() => {
    if (!ready) return undefined;
    let stopped = false;
    get('/api/insights', owner ? { owner } : undefined)
      .then((data) => { if (!stopped) setAnswer({ owner, data, error: null }); })
      .catch((e) => { if (!stopped) setAnswer({ owner, data: null, error: e.message || String(e) }); });
    return () => { stopped = true; };
    // New battles (the journal's length) change the figures as well as the account does.
  }, [owner, n, attempt, ready]);

  const data = answer.owner === owner ? answer.data : null;
  const error = answer.owner === owner ? answer.error : null;

  return (
    <section class="view insights">
      <div class="insights-head">
        <h1>{t('insights.title')}</h1>
        {owners.length > 1 && (
          <label class="owner-chooser">
            <span class="muted">{t('insights.owner')}</span>
            <select value={owner} onChange={(e) => setChosen(e.currentTarget.value)}>
              {owners.map((o) => (
                <option key={o.id} value={o.id}>
                  {t('insights.owner.option', { name: o.name || '#' + o.id, battles: battles(t, o.battles) })}
                </option>
              ))}
            </select>
          </label>
        )}
      </div>
      {error && (
        <p class="calm">
          {t('insights.failed', { error })}{' '}
          <button type="button" class="quiet" onClick={() => setAttempt((a) => a + 1)}>{t('insights.retry')}</button>
        </p>
      )}
      {!error && !data && <Loading />}
      {data && data.scanned === 0 && <p class="calm">{t('insights.empty')}</p>}
      {data && data.scanned > 0 && <Body data={data} />}
    </section>
  );
}

function Loading() {
  const t = useT();
  return (
    <div aria-busy="true">
      <p class="muted">{t('insights.loading')}</p>
      <div class="insights-grid">
        {[0, 1, 2, 3].map((i) => <div key={i} class="card skeleton block" aria-hidden="true" />)}
      </div>
    </div>
  );
}

function Body({ data }) {
  const t = useT();
  return (
    <div>
      <p class="muted scanned" data-k="scanned">{t('insights.scanned', { n: num(t.locale, data.scanned) })}</p>
      <div class="insights-grid">
        <Style style={data.archetype} />
        <Synergy synergy={data.synergy} />
      </div>
      <Nemeses data={data} />
      <Clutch data={data} />
      <Partners partners={data.synergy?.partners || []} />
    </div>
  );
}

function Style({ style }) {
  const t = useT();
  if (!style) return null;
  const shares = style.shares || {};
  const dominant = STYLES.includes(style.dominant) ? style.dominant : null;
  const W = 360;
  const rowH = 34;
  const labelW = 80;
  const barW = W - labelW - 60;
  return (
    <article class="card style" data-dominant={dominant || ''}>
      <h2>{t('insights.style')}</h2>
      {dominant && (
        <p class="dominant">
          {t('insights.style.lead', { name: t('insights.style.' + dominant), about: t('insights.style.' + dominant + '.about') })}
        </p>
      )}
      <svg class="style-chart" viewBox={`0 0 ${W} ${rowH * 4}`} width={W} height={rowH * 4} role="img" aria-label={t('insights.style.shares')}>
        {STYLES.map((k, i) => {
          const share = Number(shares[k]) || 0;
          const y = i * rowH;
          return (
            <g key={k} class={'bar' + (k === dominant ? ' dominant' : '')} data-style={k}>
              <text x="0" y={y + rowH / 2 + 5} class="label">{t('insights.style.' + k + '.label')}</text>
              <rect x={labelW} y={y + 8} width={barW} height={rowH - 16} rx="4" class="track" />
              <rect x={labelW} y={y + 8} width={Math.max(0, Math.min(100, share)) / 100 * barW} height={rowH - 16} rx="4" class="fill" />
              <text x={W} y={y + rowH / 2 + 5} class="value" text-anchor="end">{pct(t.locale, shares[k])}</text>
            </g>
          );
        })}
      </svg>
      <h3>{t('insights.style.avg')}</h3>
      <dl class="avg">
        {STYLES.map((k) => (
          <div key={k}>
            <dt>{t('insights.style.' + k + '.label')}</dt>
            <dd class="num" data-avg={AVG_KEYS[k]}>{num(t.locale, style.avg?.[AVG_KEYS[k]])}</dd>
          </div>
        ))}
      </dl>
    </article>
  );
}

function Synergy({ synergy }) {
  const t = useT();
  if (!synergy) return null;
  const rows = [['solo', synergy.solo], ['platoon', synergy.platoon]];
  return (
    <article class="card synergy">
      <h2>{t('insights.synergy')}</h2>
      {rows.map(([k, v]) => (
        <div key={k} class="wr-line" data-k={k}>
          <div class="wr-head">
            <span>{t('insights.synergy.' + k)}</span>
            <span class="muted">{battles(t, v?.battles)}</span>
            <strong class="num">{pct(t.locale, v?.winrate)}</strong>
          </div>
          <div class="wr-bar"><div class="wr-fill" style={{ width: `${Math.max(0, Math.min(100, Number(v?.winrate) || 0))}%` }} /></div>
        </div>
      ))}
    </article>
  );
}

function player(o) {
  return (
    <span>
      {o.nickname || '#' + o.account_id}
      {o.clan_tag && <span class="muted"> [{o.clan_tag}]</span>}
    </span>
  );
}

function Nemeses({ data }) {
  const t = useT();
  const list = data.nemesis || [];
  return (
    <section class="block-section nemeses">
      <h2>{t('insights.nemesis')}</h2>
      <p class="muted">{t('insights.nemesis.lead')}</p>
      {list.length === 0 && <p class="calm">{t('insights.nemesis.none')}</p>}
      {list.length > 0 && (
        <>
          <div class="pair">
            <Highlight kind="worst" o={data.nemesis_worst} />
            <Highlight kind="best" o={data.nemesis_best} />
          </div>
          <table class="grid">
            <thead>
              <tr>
                <th>{t('insights.col.player')}</th>
                <th class="num">{t('insights.col.enc')}</th>
                <th class="num" title={t('insights.col.record.title')}>{t('insights.col.record')}</th>
                <th class="num">{t('insights.col.winrate')}</th>
                <th class="num">{t('insights.col.dmg_to')}</th>
                <th class="num">{t('insights.col.kills_of')}</th>
              </tr>
            </thead>
            <tbody>
              {list.map((o) => (
                <tr key={o.account_id} data-account={o.account_id}>
                  <td>{player(o)}</td>
                  <td class="num">{num(t.locale, o.enc)}</td>
                  <td class="num"><span class="victory">{num(t.locale, o.wins)}</span> / <span class="defeat">{num(t.locale, o.losses)}</span> / <span class="draw">{num(t.locale, o.draws)}</span></td>
                  <td class="num">{pct(t.locale, o.winrate)}</td>
                  <td class="num">{num(t.locale, o.dmg_to)}</td>
                  <td class="num">{num(t.locale, o.kills_of)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      )}
    </section>
  );
}

function Highlight({ kind, o }) {
  const t = useT();
  if (!o) return null;
  return (
    <div class={'card highlight ' + kind} data-k={'nemesis_' + kind}>
      <div class="muted">{t('insights.nemesis.' + kind)}</div>
      <div class="who">{player(o)}</div>
      <div><strong class={kind === 'worst' ? 'defeat' : 'victory'}>{pct(t.locale, o.winrate)}</strong>
        <span class="muted"> · {t('insights.col.enc')}: {num(t.locale, o.enc)}</span></div>
    </div>
  );
}

function Clutch({ data }) {
  const t = useT();
  const { tanks } = useAgent();
  const list = data.clutch || [];
  const best = data.clutch_best;
  const tank = (c) => {
    const ref = tankOf(tanks, c.tank_id);
    return (t.lang === 'ru' && ref?.name_ru) || ref?.name || c.tank_name || (c.tank_id != null ? '#' + c.tank_id : '—');
  };
  return (
    <section class="block-section clutch">
      <h2>{t('insights.clutch')}</h2>
      <p class="muted">{t('insights.clutch.lead')}</p>
      {list.length === 0 && <p class="calm">{t('insights.clutch.none')}</p>}
      {list.length > 0 && (
        <>
          <div class="pair">
            <div class="card highlight" data-k="clutch_total">
              <div class="muted">{t('insights.clutch.total')}</div>
              <div class="big">{num(t.locale, data.clutch_total)}</div>
            </div>
            {best && (
              <div class="card highlight" data-k="clutch_best">
                <div class="muted">{t('insights.clutch.best')}</div>
                <div class="who"><a href={href('battle', best.arena_unique_id)}>{t('insights.clutch.vs', { n: num(t.locale, best.enemies_alive) })}</a>
                  <span class="muted"> · {best.map_name || '—'} · {tank(best)}</span></div>
                <div class="muted">{dateTime(t.locale, best.finished_at)}</div>
              </div>
            )}
          </div>
          <table class="grid">
            <thead>
              <tr>
                <th>{t('insights.col.when')}</th>
                <th>{t('insights.col.map')}</th>
                <th>{t('insights.col.tank')}</th>
                <th class="num">{t('insights.col.vs')}</th>
                <th class="num">{t('insights.col.kills')}</th>
                <th class="num">{t('insights.col.damage')}</th>
              </tr>
            </thead>
            <tbody>
              {list.map((c) => (
                <tr key={c.arena_unique_id} data-battle={c.arena_unique_id}>
                  <td><a href={href('battle', c.arena_unique_id)}>{dateTime(t.locale, c.finished_at)}</a></td>
                  <td>{c.map_name || '—'}</td>
                  <td>{tank(c)}</td>
                  <td class="num">
                    {t('insights.clutch.vs', { n: num(t.locale, c.enemies_alive) })}
                    {!c.precise && <span class="faint" title={t('insights.clutch.estimated')}> ≈</span>}
                  </td>
                  <td class="num">{num(t.locale, c.kills)}</td>
                  <td class="num">{num(t.locale, c.damage)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </>
      )}
    </section>
  );
}

function Partners({ partners }) {
  const t = useT();
  return (
    <section class="block-section partners">
      <h2>{t('insights.synergy.partners')}</h2>
      {partners.length === 0 && <p class="calm">{t('insights.synergy.none')}</p>}
      {partners.length > 0 && (
        <table class="grid">
          <thead>
            <tr>
              <th>{t('insights.col.player')}</th>
              <th class="num">{t('insights.col.battles')}</th>
              <th class="num">{t('insights.col.winrate')}</th>
              <th class="num">{t('insights.col.avg_dmg')}</th>
              <th class="num">{t('insights.col.synergy')}</th>
            </tr>
          </thead>
          <tbody>
            {partners.map((p) => (
              <tr key={p.account_id} data-account={p.account_id}>
                <td>{player(p)}</td>
                <td class="num">{num(t.locale, p.battles)}</td>
                <td class="num">{pct(t.locale, p.winrate)}</td>
                <td class="num">{num(t.locale, p.avg_dmg)}</td>
                <td class={'num ' + (p.synergy > 0 ? 'victory' : p.synergy < 0 ? 'defeat' : '')}>
                  {typeof p.synergy === 'number' ? (p.synergy > 0 ? '+' : '') + pct(t.locale, p.synergy) : '—'}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
