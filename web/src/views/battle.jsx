// One battle in full: the stored record with every figure, both teams, the author's targets,
// stripes and medals, the path over the map, and the actions on the replay and the battle card.
// Opened from the journal; Escape or the back link returns to it where the player left it.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { useAgent, tankOf } from '../agent.jsx';
import { get, post, url } from '../api.js';
import { register, useT } from '../i18n.js';
import { roomName } from '../rooms.js';
import { dateTime, duration, num, pct } from '../format.js';
import { go, href } from '../router.js';
import { TankCell, roman, tankName } from '../components/tank.jsx';
import { Medals } from '../components/medals.jsx';
import { useStripes } from '../reference.js';
import { authorEntry, list, mapTitle, medalIds, obj, ratio, teams } from './battle-model.js';
import { distance, drawTrack, loadMapImage, trackPoints } from './battle-track.js';
import { drawCard, pngData } from './battle-card.js';
import './battle.css';

register({
  ru: {
    'battle.back': '← К журналу',
    'battle.loading': 'Загружаем бой…',
    'battle.missing': 'Бой не найден',
    'battle.missingHint': 'Такого боя нет в журнале. Возможно, ссылка устарела.',
    'battle.failed': 'Не удалось загрузить бой: {error}',
    'battle.result.victory': 'Победа', 'battle.result.defeat': 'Поражение', 'battle.result.draw': 'Ничья',
    'battle.mode.supremacy': 'Превосходство', 'battle.modeCode': 'Код режима', 'battle.roomCode': 'Код типа боя', 'battle.mapCode': 'Номер карты',
    'battle.finished': 'Окончен', 'battle.started': 'Начат', 'battle.duration': 'Длительность',
    'battle.server': 'Сервер', 'battle.arena': 'Номер боя', 'battle.source': 'Источник', 'battle.client': 'Версия клиента',
    'battle.source.replay': 'реплей', 'battle.source.battle_results': 'файл результатов',
    'battle.author': 'Игрок', 'battle.tank': 'Танк',
    'battle.fig.damage': 'Урон', 'battle.fig.assist': 'Помощь', 'battle.fig.assistSplit': 'разведка {spot} · гусеницы {track}',
    'battle.fig.blocked': 'Заблокировано', 'battle.fig.kills': 'Уничтожено', 'battle.fig.damaged': 'повреждено {n}',
    'battle.fig.spotted': 'Обнаружено', 'battle.fig.shots': 'Выстрелы / попадания / пробития',
    'battle.fig.accuracy': 'точность {hit} · пробитие {pen} · сплеши {splash}',
    'battle.fig.received': 'Получено урона', 'battle.fig.receivedSplit': 'попаданий {hits} · пробитий {pens} · без пробития {nonpen}',
    'battle.fig.xp': 'Опыт', 'battle.fig.xpSplit': 'базовый {base} · свободный {free}',
    'battle.fig.credits': 'Кредиты', 'battle.fig.creditsSplit': 'заработано {earned}',
    'battle.fig.survived': 'Выжил', 'battle.fig.destroyed': 'Уничтожен', 'battle.fig.hp': 'осталось {hp} HP',
    'battle.fig.state': 'Итог для танка',
    'battle.fig.rank': 'Место в команде', 'battle.fig.rankOf': '{rank} из {size}', 'battle.fig.lobby': 'в бою {rank} из {size}',
    'battle.fig.base': 'Захват / защита', 'battle.fig.vp': 'Очки победы: заработано / отбито',
    'battle.fig.rating': 'Рейтинг', 'battle.fig.ratingDelta': 'изменение {delta}',
    'battle.fig.xpParts': 'Опыт за урон / помощь / команду',
    'battle.section.figures': 'Результат игрока',
    'battle.section.economy': 'Экономика', 'battle.section.facts': 'О бое',
    'battle.eco.item': 'Статья', 'battle.eco.base': 'Базовый', 'battle.eco.premium': 'С премиумом',
    'battle.eco.damage': 'Опыт за урон', 'battle.eco.assist': 'Опыт за помощь', 'battle.eco.active': 'Опыт за активность',
    'battle.eco.team': 'Опыт за команду', 'battle.eco.free': 'Свободный опыт', 'battle.eco.combat_total': 'Боевой опыт, всего',
    'battle.eco.total_premium': 'Опыт с премиумом, всего',
    'battle.eco.credits': 'Кредиты', 'battle.eco.special': 'Особая награда',
    'battle.section.medals': 'Медали', 'battle.section.stripes': 'Нашивки',
    'battle.stripes.none': 'Нашивок в этом бою нет.',
    'battle.rarity.common': 'обычная', 'battle.rarity.rare': 'редкая', 'battle.rarity.epic': 'эпическая', 'battle.rarity.legendary': 'легендарная',
    'battle.section.teams': 'Команды',
    'battle.team.own': 'Союзники', 'battle.team.enemy': 'Противники', 'battle.team.none': 'Без команды',
    'battle.team.n': 'команда {n}', 'battle.team.alive': 'выжило {alive} из {n}',
    'battle.col.player': 'Игрок', 'battle.col.tank': 'Танк', 'battle.col.damage': 'Урон', 'battle.col.assist': 'Помощь',
    'battle.col.blocked': 'Блок', 'battle.col.kills': 'Фраги', 'battle.col.xp': 'Опыт', 'battle.col.rating': 'Рейтинг',
    'battle.col.survived': 'Жив', 'battle.col.hits': 'Попад.', 'battle.col.pens': 'Проб.', 'battle.col.crits': 'Криты',
    'battle.col.spotted': 'Засвет', 'battle.col.killed': 'Уничт.', 'battle.col.modules': 'Модули',
    'battle.total': 'Итого',
    'battle.platoon': 'Взвод {n}', 'battle.you': 'вы', 'battle.mate': 'во взводе с вами', 'battle.mateShort': 'взвод',
    'battle.yes': 'да', 'battle.no': 'нет',
    'battle.section.targets': 'Цели игрока',
    'battle.targets.none': 'Игрок никого не повредил и не обнаружил.',
    'battle.module.31': 'двигатель', 'battle.module.32': 'боеукладка', 'battle.module.33': 'топливный бак',
    'battle.module.34': 'гусеницы', 'battle.module.35': 'орудие', 'battle.module.36': 'башня', 'battle.module.n': 'модуль {n}',
    'battle.module.destroyed': 'уничтожен',
    'battle.section.track': 'Путь по карте',
    'battle.track.loading': 'Читаем путь из реплея…',
    'battle.track.gone': 'Реплея этого боя больше нет на диске — игра хранит только последние. Путь по карте не показать, вся статистика боя сохранена.',
    'battle.track.none': 'Путь из этого реплея не извлёкся.',
    'battle.track.failed': 'Путь не загрузился: {error}',
    'battle.track.summary': 'Пройдено ≈ {km} км за {time}',
    'battle.track.legend': 'зелёная точка — начало, жёлтая — конец, крест — танк уничтожен',
    'battle.track.label': 'Путь игрока по карте {map}',
    'battle.actions': 'Действия',
    'battle.play': 'Смотреть в игре', 'battle.play.ok': 'Реплей {file} открыт в игре.',
    'battle.play.gone': 'Файл реплея не найден: игра, вероятно, уже перезаписала его.',
    'battle.play.noReplay': 'Реплея этого боя нет на диске',
    'battle.view2d': '2D-реплей',
    'battle.save': 'Сохранить карточку', 'battle.saved': 'Карточка сохранена: {path}',
    'battle.share': 'Поделиться', 'battle.shared': 'Ссылка на карточку:', 'battle.copy': 'Копировать', 'battle.copied': 'Скопировано',
    'battle.shareDown': 'Сервис обмена сейчас недоступен. Карточку можно сохранить и отправить самому.',
    'battle.shareNoLink': 'Карточка отправлена, но сервис не вернул ссылку.',
    'battle.actionFailed': 'Не получилось: {error}',
    'battle.busy': 'Подождите…',
    'battle.card.damage': 'Урон', 'battle.card.assist': 'Помощь', 'battle.card.blocked': 'Блок', 'battle.card.kills': 'Фраги',
    'battle.card.xp': 'Опыт', 'battle.card.credits': 'Кредиты', 'battle.card.accuracy': 'Точность', 'battle.card.spotted': 'Засвет',
    'battle.card.title': '{result} на карте {map}',
  },
  en: {
    'battle.back': '← Journal',
    'battle.loading': 'Loading the battle…',
    'battle.missing': 'Battle not found',
    'battle.missingHint': 'The journal holds no such battle. The link may be out of date.',
    'battle.failed': 'The battle did not load: {error}',
    'battle.result.victory': 'Victory', 'battle.result.defeat': 'Defeat', 'battle.result.draw': 'Draw',
    'battle.mode.supremacy': 'Supremacy', 'battle.modeCode': 'Mode code', 'battle.roomCode': 'Battle type code', 'battle.mapCode': 'Map number',
    'battle.finished': 'Finished', 'battle.started': 'Started', 'battle.duration': 'Duration',
    'battle.server': 'Server', 'battle.arena': 'Battle id', 'battle.source': 'Source', 'battle.client': 'Client version',
    'battle.source.replay': 'replay', 'battle.source.battle_results': 'battle results file',
    'battle.author': 'Player', 'battle.tank': 'Tank',
    'battle.fig.damage': 'Damage', 'battle.fig.assist': 'Assist', 'battle.fig.assistSplit': 'spotting {spot} · tracking {track}',
    'battle.fig.blocked': 'Blocked', 'battle.fig.kills': 'Destroyed', 'battle.fig.damaged': '{n} damaged',
    'battle.fig.spotted': 'Spotted', 'battle.fig.shots': 'Shots / hits / penetrations',
    'battle.fig.accuracy': 'accuracy {hit} · penetrating {pen} · splash {splash}',
    'battle.fig.received': 'Damage received', 'battle.fig.receivedSplit': '{hits} hits · {pens} penetrations · {nonpen} bounced',
    'battle.fig.xp': 'Experience', 'battle.fig.xpSplit': 'base {base} · free {free}',
    'battle.fig.credits': 'Credits', 'battle.fig.creditsSplit': 'earned {earned}',
    'battle.fig.survived': 'Survived', 'battle.fig.destroyed': 'Destroyed', 'battle.fig.hp': '{hp} HP left',
    'battle.fig.state': 'Tank outcome',
    'battle.fig.rank': 'Place in team', 'battle.fig.rankOf': '{rank} of {size}', 'battle.fig.lobby': 'in battle {rank} of {size}',
    'battle.fig.base': 'Capture / defence', 'battle.fig.vp': 'Victory points: earned / seized',
    'battle.fig.rating': 'Rating', 'battle.fig.ratingDelta': 'change {delta}',
    'battle.fig.xpParts': 'XP for damage / assist / team',
    'battle.section.figures': "Player's result",
    'battle.section.economy': 'Economy', 'battle.section.facts': 'About the battle',
    'battle.eco.item': 'Item', 'battle.eco.base': 'Base', 'battle.eco.premium': 'With premium',
    'battle.eco.damage': 'XP for damage', 'battle.eco.assist': 'XP for assist', 'battle.eco.active': 'XP for activity',
    'battle.eco.team': 'XP for team play', 'battle.eco.free': 'Free XP', 'battle.eco.combat_total': 'Combat XP, total',
    'battle.eco.total_premium': 'XP with premium, total',
    'battle.eco.credits': 'Credits', 'battle.eco.special': 'Special award',
    'battle.section.medals': 'Medals', 'battle.section.stripes': 'Stripes',
    'battle.stripes.none': 'No stripes in this battle.',
    'battle.rarity.common': 'common', 'battle.rarity.rare': 'rare', 'battle.rarity.epic': 'epic', 'battle.rarity.legendary': 'legendary',
    'battle.section.teams': 'Teams',
    'battle.team.own': 'Allies', 'battle.team.enemy': 'Enemies', 'battle.team.none': 'No team',
    'battle.team.n': 'team {n}', 'battle.team.alive': '{alive} of {n} survived',
    'battle.col.player': 'Player', 'battle.col.tank': 'Tank', 'battle.col.damage': 'Damage', 'battle.col.assist': 'Assist',
    'battle.col.blocked': 'Blocked', 'battle.col.kills': 'Kills', 'battle.col.xp': 'XP', 'battle.col.rating': 'Rating',
    'battle.col.survived': 'Alive', 'battle.col.hits': 'Hits', 'battle.col.pens': 'Pens', 'battle.col.crits': 'Crits',
    'battle.col.spotted': 'Spotted', 'battle.col.killed': 'Killed', 'battle.col.modules': 'Modules',
    'battle.total': 'Total',
    'battle.platoon': 'Platoon {n}', 'battle.you': 'you', 'battle.mate': 'in your platoon', 'battle.mateShort': 'platoon',
    'battle.yes': 'yes', 'battle.no': 'no',
    'battle.section.targets': "Player's targets",
    'battle.targets.none': 'The player neither damaged nor spotted anyone.',
    'battle.module.31': 'engine', 'battle.module.32': 'ammo rack', 'battle.module.33': 'fuel tank',
    'battle.module.34': 'tracks', 'battle.module.35': 'gun', 'battle.module.36': 'turret', 'battle.module.n': 'module {n}',
    'battle.module.destroyed': 'destroyed',
    'battle.section.track': 'Path over the map',
    'battle.track.loading': 'Reading the path from the replay…',
    'battle.track.gone': "This battle's replay is no longer on disk — the game keeps only the latest ones. The path cannot be shown; every figure of the battle is kept.",
    'battle.track.none': 'No path could be read from this replay.',
    'battle.track.failed': 'The path did not load: {error}',
    'battle.track.summary': 'Drove ≈ {km} km in {time}',
    'battle.track.legend': 'green dot: start, yellow: end, cross: tank destroyed',
    'battle.track.label': "The player's path over the map {map}",
    'battle.actions': 'Actions',
    'battle.play': 'Watch in the game', 'battle.play.ok': 'Replay {file} opened in the game.',
    'battle.play.gone': 'The replay file is gone: the game has probably overwritten it.',
    'battle.play.noReplay': "This battle's replay is not on disk",
    'battle.view2d': '2D replay',
    'battle.save': 'Save the card', 'battle.saved': 'Card saved: {path}',
    'battle.share': 'Share', 'battle.shared': 'Link to the card:', 'battle.copy': 'Copy', 'battle.copied': 'Copied',
    'battle.shareDown': 'The sharing service is not reachable right now. You can save the card and send it yourself.',
    'battle.shareNoLink': 'The card was sent, but the service returned no link.',
    'battle.actionFailed': 'That did not work: {error}',
    'battle.busy': 'Please wait…',
    'battle.card.damage': 'Damage', 'battle.card.assist': 'Assist', 'battle.card.blocked': 'Blocked', 'battle.card.kills': 'Kills',
    'battle.card.xp': 'Experience', 'battle.card.credits': 'Credits', 'battle.card.accuracy': 'Accuracy', 'battle.card.spotted': 'Spotted',
    'battle.card.title': '{result} on {map}',
  },
});

// The agent's own messages for the cases a player meets every day, in the page's language.
const KNOWN_ERRORS = {
  'бой не найден': 'battle.missing',
  'реплей больше не на диске': 'battle.track.gone',
  'траектория не извлеклась': 'battle.track.none',
  'файл реплея не найден (возможно, затёрт по кругу)': 'battle.play.gone',
};

function errorText(t, error) {
  const key = KNOWN_ERRORS[error?.message];
  return key ? t(key) : t('battle.actionFailed', { error: error?.message || String(error) });
}

// The journal the player came from, to return to it with history (keeping its scroll) rather
// than by opening it anew.
let cameFromJournal = false;
addEventListener('hashchange', (e) => {
  const from = (e.oldURL || '').split('#')[1] || '';
  const to = location.hash;
  if (to.startsWith('#/battle/')) cameFromJournal = from === '' || from.startsWith('/journal');
});

function back(e) {
  if (cameFromJournal && history.length > 1) {
    e?.preventDefault();
    history.back();
  } else if (e?.type === 'keydown') {
    go('journal');
  }
}

function isNum(v) {
  return v !== null && v !== undefined && v !== '' && Number.isFinite(Number(v));
}

function signed(locale, v) {
  if (!isNum(v)) return '—';
  const n = Number(v);
  return (n > 0 ? '+' : n < 0 ? '−' : '') + num(locale, Math.abs(n));
}

function roomLabel(t, battle) {
  const b = battle || {};
  return roomName(t, b.room_type, isNum(b.room_type_id) ? b.room_type_id : null) || null;
}

// Only Supremacy is named among the mode codes; the others are shown as numbers with the facts.
function modeLabel(t, battle) {
  return Number(obj(battle).mode_flag) === 1 ? t('battle.mode.supremacy') : null;
}

function resultLabel(t, result) {
  return ['victory', 'defeat', 'draw'].includes(result) ? t('battle.result.' + result) : '—';
}

function moduleName(t, code) {
  return [31, 32, 33, 34, 35, 36].includes(Number(code)) ? t('battle.module.' + code) : t('battle.module.n', { n: code });
}

// ---------------------------------------------------------------------------------------------

export function BattleDetail({ id }) {
  const t = useT();
  const { state } = useAgent();
  const [load, setLoad] = useState({ status: 'loading' });

  useEffect(() => {
    let live = true;
    setLoad({ status: 'loading' });
    get('/api/battle', { id: id || '' })
      .then((a) => {
        if (!live) return;
        const record = obj(a?.battle);
        setLoad({ status: 'ok', record });
      })
      .catch((e) => { if (live) setLoad({ status: e?.status === 404 ? 'missing' : 'error', error: e }); });
    return () => { live = false; };
  }, [id]);

  useEffect(() => {
    const key = (e) => {
      if (e.key === 'Escape' && !e.defaultPrevented && !e.altKey && !e.ctrlKey && !e.metaKey) back(e);
    };
    addEventListener('keydown', key);
    return () => removeEventListener('keydown', key);
  }, []);

  const row = useMemo(
    () => (state?.battles || []).find((r) => String(r?.arena_unique_id) === String(id)) || null,
    [state?.battles, id],
  );

  return (
    <section class="view battle" aria-busy={load.status === 'loading'}>
      <a class="battle-back" href={href('journal')} onClick={back}>{t('battle.back')}</a>
      {load.status === 'loading' && <Skeleton />}
      {load.status === 'missing' && (
        <div class="card calm battle-missing" role="status">
          <h1>{t('battle.missing')}</h1>
          <p>{t('battle.missingHint')}</p>
        </div>
      )}
      {load.status === 'error' && (
        <div class="card calm" role="status">{t('battle.failed', { error: load.error?.message || '—' })}</div>
      )}
      {load.status === 'ok' && <Battle id={id} record={load.record} row={row} />}
    </section>
  );
}

function Skeleton() {
  const t = useT();
  return (
    <div class="battle-skeleton" aria-label={t('battle.loading')}>
      <div class="skeleton" style={{ height: '78px' }} />
      <div class="skeleton" style={{ height: '56px', marginTop: '12px' }} />
      <div class="battle-top">
        <div class="skeleton battle-map-slot" />
        <div class="skeleton" style={{ height: '400px' }} />
      </div>
      <div class="skeleton" style={{ height: '320px', marginTop: '14px' }} />
    </div>
  );
}

function Battle({ id, record, row }) {
  const t = useT();
  const battle = obj(record.battle);
  const author = obj(record.author);
  const me = authorEntry(record);
  const groups = useMemo(() => teams(record), [record]);
  const heading = useRef(null);
  const [track, setTrack] = useState({ status: 'loading' });
  const [image, setImage] = useState(undefined);
  const map = mapTitle(battle, row);

  useEffect(() => { heading.current?.focus({ preventScroll: true }); }, [id]);

  useEffect(() => {
    let live = true;
    get('/api/track', { id })
      .then((tr) => { if (live) setTrack({ status: 'ok', track: tr }); })
      .catch((e) => { if (live) setTrack({ status: 'none', error: e }); });
    return () => { live = false; };
  }, [id]);

  // The picture is asked for only when there is a path to draw on it.
  useEffect(() => {
    let live = true;
    if (track.status === 'ok') loadMapImage(battle.map_name || null).then((img) => { if (live) setImage(img); });
    return () => { live = false; };
  }, [track.status, battle.map_name]);

  const result = battle.result;
  const tankId = me.tank_id ?? row?.tank_id ?? null;

  return (
    <div class="battle-body">
      <header class={'card battle-head' + (result ? ' is-' + result : '')}>
        <div class="battle-title">
          <h1 ref={heading} tabIndex={-1}>
            <span class={result || ''}>{resultLabel(t, result)}</span>
            <span class="battle-map">{map || '—'}</span>
          </h1>
          <div class="battle-sub muted">
            {[roomLabel(t, battle), modeLabel(t, battle), dateTime(t.locale, battle.finished_at ?? battle.timestamp)]
              .filter(Boolean).join(' · ')}
          </div>
        </div>
        <div class="battle-tank">
          <TankCell id={tankId} name={author.tank_name} />
          <div class="muted battle-player">
            {author.nickname || row?.owner || '—'}
            {(author.clan_tag || me.clan_tag) && <span class="faint"> [{author.clan_tag || me.clan_tag}]</span>}
          </div>
        </div>
      </header>

      <Actions id={id} record={record} row={row} track={track} image={image} map={map} tankId={tankId} />

      <div class="battle-top">
        <TrackCard track={track} image={image} map={map} mapName={battle.map_name} died={author.survived === false} />
        <Figures record={record} row={row} me={me} />
      </div>

      <div class="battle-grid">
        <section class="card">
          <h2>{t('battle.section.medals')}</h2>
          <Medals ids={medalIds(record, row)} size={36} named />
        </section>
        <Stripes stripes={list(author.stripes)} />
      </div>

      <section class="battle-teams">
        <h2>{t('battle.section.teams')}</h2>
        {groups.map((g) => <TeamTable key={String(g.team)} group={g} />)}
      </section>

      <Targets targets={list(author.personal_targets)} />

      <div class="battle-grid">
        <Economy economy={obj(author.economy)} />
        <Facts record={record} row={row} />
      </div>
    </div>
  );
}

// --- the author's figures -------------------------------------------------------------------

function Tile({ label, value, detail, tone }) {
  return (
    <div class="tile">
      <div class="tile-label">{label}</div>
      <div class={'tile-value num' + (tone ? ' ' + tone : '')}>{value}</div>
      {detail && <div class="tile-detail faint">{detail}</div>}
    </div>
  );
}

function Figures({ record, row, me }) {
  const t = useT();
  const L = t.locale;
  const a = obj(record.author);
  const n = (v) => num(L, v);
  const accuracy = ratio(a.hits, a.shots);
  const penRate = ratio(a.penetrations, a.hits);
  const size = row?.team_size ?? null;
  const rank = row?.team_rank ?? null;
  return (
    <section class="card battle-figures" aria-label={t('battle.section.figures')}>
      <h2>{t('battle.section.figures')}</h2>
      <div class="tiles">
        <Tile label={t('battle.fig.damage')} value={n(a.damage_dealt)}
          detail={isNum(me.enemies_damaged) ? t('battle.fig.damaged', { n: n(me.enemies_damaged) }) : null} />
        <Tile label={t('battle.fig.assist')} value={n(me.damage_assisted)}
          detail={t('battle.fig.assistSplit', { spot: n(me.damage_assisted_1), track: n(me.damage_assisted_2) })} />
        <Tile label={t('battle.fig.blocked')} value={n(me.damage_blocked)} />
        <Tile label={t('battle.fig.kills')} value={n(me.enemies_destroyed)} />
        <Tile label={t('battle.fig.spotted')} value={n(me.enemies_spotted)} />
        <Tile label={t('battle.fig.shots')} value={`${n(a.shots)} / ${n(a.hits)} / ${n(a.penetrations)}`}
          detail={t('battle.fig.accuracy', { hit: pct(L, accuracy, 0), pen: pct(L, penRate, 0), splash: n(a.splashes) })} />
        <Tile label={t('battle.fig.received')} value={n(me.damage_received)}
          detail={t('battle.fig.receivedSplit', { hits: n(me.hits_received), pens: n(me.penetrations_received), nonpen: n(me.non_pen_hits_received) })} />
        <Tile label={t('battle.fig.state')}
          value={a.survived === true ? t('battle.fig.survived') : a.survived === false ? t('battle.fig.destroyed') : '—'}
          tone={a.survived === true ? 'victory' : a.survived === false ? 'defeat' : ''}
          detail={isNum(a.hitpoints_left) && a.hitpoints_left > 0 ? t('battle.fig.hp', { hp: n(a.hitpoints_left) }) : null} />
        <Tile label={t('battle.fig.xp')} value={n(a.xp_total)}
          detail={t('battle.fig.xpSplit', { base: n(me.base_xp), free: n(a.free_xp) })} />
        <Tile label={t('battle.fig.credits')} value={n(a.credits_total)}
          detail={isNum(me.credits_earned) ? t('battle.fig.creditsSplit', { earned: n(me.credits_earned) }) : null} />
        <Tile label={t('battle.fig.xpParts')} value={`${n(me.xp_damage)} / ${n(me.xp_assist)} / ${n(me.xp_team)}`} />
        <Tile label={t('battle.fig.rank')} value={isNum(rank) && isNum(size) ? t('battle.fig.rankOf', { rank: n(rank), size: n(size) }) : '—'}
          detail={isNum(row?.lobby_rank) ? t('battle.fig.lobby', { rank: n(row.lobby_rank), size: n(row.players) }) : null} />
        <Tile label={t('battle.fig.base')} value={`${n(me.capture_points)} / ${n(me.def_points)}`} />
        <Tile label={t('battle.fig.vp')} value={`${n(me.victory_points_earned)} / ${n(me.victory_points_seized)}`} />
        <Tile label={t('battle.fig.rating')} value={n(me.display_rating)}
          detail={isNum(me.rating_delta) ? t('battle.fig.ratingDelta', { delta: signed(L, me.rating_delta) }) : null}
          tone={isNum(me.rating_delta) ? (me.rating_delta > 0 ? 'victory' : me.rating_delta < 0 ? 'defeat' : '') : ''} />
      </div>
    </section>
  );
}

// --- facts of the battle ----------------------------------------------------------------------

function Facts({ record, row }) {
  const t = useT();
  const b = obj(record.battle);
  const source = obj(record.source);
  const sourceKind = source.kind ? t('battle.source.' + source.kind) : null;
  const version = record.client_version;
  const rows = [
    [t('battle.finished'), dateTime(t.locale, b.finished_at ?? b.timestamp)],
    [t('battle.started'), b.started_at ? dateTime(t.locale, b.started_at) : '—'],
    [t('battle.duration'), isNum(b.duration_s) ? duration(b.duration_s) : '—'],
    [t('battle.modeCode'), isNum(b.mode_flag) ? String(b.mode_flag) : '—'],
    [t('battle.roomCode'), isNum(b.room_type_id) ? String(b.room_type_id) : '—'],
    [t('battle.mapCode'), isNum(b.map_id) ? String(b.map_id) : '—'],
    [t('battle.server'), row?.server || '—'],
    [t('battle.arena'), record.arena_unique_id || '—'],
    [t('battle.source'), [sourceKind, source.file].filter(Boolean).join(': ') || '—'],
    [t('battle.client'), typeof version === 'string' || typeof version === 'number' ? String(version) : '—'],
  ];
  return (
    <section class="card">
      <h2>{t('battle.section.facts')}</h2>
      <dl class="facts">
        {rows.map(([k, v]) => [<dt key={k + 'k'}>{k}</dt>, <dd key={k + 'v'}>{v}</dd>])}
      </dl>
    </section>
  );
}

// --- economy ----------------------------------------------------------------------------------

function Economy({ economy }) {
  const t = useT();
  const L = t.locale;
  const xp = obj(economy.xp);
  const credits = obj(economy.credits);
  const parts = ['damage', 'assist', 'active', 'team', 'free', 'combat_total'];
  return (
    <section class="card">
      <h2>{t('battle.section.economy')}</h2>
      <table class="grid economy">
        <thead>
          <tr><th>{t('battle.eco.item')}</th><th class="num">{t('battle.eco.base')}</th><th class="num">{t('battle.eco.premium')}</th></tr>
        </thead>
        <tbody>
          {parts.map((k) => (
            <tr key={k}>
              <td>{t('battle.eco.' + k)}</td>
              <td class="num">{num(L, obj(xp[k]).base)}</td>
              <td class="num">{num(L, obj(xp[k]).premium)}</td>
            </tr>
          ))}
          <tr>
            <td>{t('battle.eco.total_premium')}</td><td class="num">—</td><td class="num">{num(L, xp.total_premium)}</td>
          </tr>
          <tr>
            <td>{t('battle.eco.credits')}</td><td class="num">{num(L, credits.base)}</td><td class="num">{num(L, credits.premium)}</td>
          </tr>
          <tr>
            <td>{t('battle.eco.special')}</td><td class="num" colSpan={2}>{num(L, credits.special_award)}</td>
          </tr>
        </tbody>
      </table>
    </section>
  );
}

// --- stripes ----------------------------------------------------------------------------------

const RARITY_COLORS = { common: '#8a8a8a', rare: '#3f7fbf', epic: '#9a4fd0', legendary: '#e0a030' };

function Stripes({ stripes }) {
  const t = useT();
  const catalogue = useStripes();
  return (
    <section class="card">
      <h2>{t('battle.section.stripes')}</h2>
      {stripes.length === 0 && <p class="muted">{t('battle.stripes.none')}</p>}
      <ul class="stripes">
        {stripes.map((s, i) => {
          const entry = obj(catalogue[s?.id]);
          const tier = obj(obj(entry.tiers)[s?.rarity]);
          const rarityName = tier.rarityName || (RARITY_COLORS[s?.rarity] ? t('battle.rarity.' + s.rarity) : s?.rarity || '');
          const color = typeof tier.color === 'string' && tier.color ? tier.color : RARITY_COLORS[s?.rarity] || '#6b7483';
          const hint = [entry.description, tier.condition].filter(Boolean).join(' — ');
          return (
            <li key={i} class="stripe" title={hint || undefined}>
              <span class="stripe-band" style={{ background: color }} aria-hidden="true" />
              <span class="stripe-name">{entry.name || s?.id || '—'}</span>
              {rarityName && <span class="faint"> · {rarityName}</span>}
              {isNum(s?.count) && Number(s.count) > 1 && <span class="stripe-count num">×{num(t.locale, s.count)}</span>}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

// --- teams ------------------------------------------------------------------------------------

function PlatoonMark({ player }) {
  const t = useT();
  if (!player.platoon_mark) return <span class="platoon none" aria-hidden="true" />;
  return (
    <span class={'platoon p' + (((player.platoon_mark - 1) % 4) + 1) + (player.is_author || player.is_mate ? ' mine' : '')}
      title={t('battle.platoon', { n: player.platoon_mark })}>{player.platoon_mark}</span>
  );
}

function TeamTable({ group }) {
  const t = useT();
  const L = t.locale;
  const n = (v) => num(L, v);
  const title = group.team === null ? t('battle.team.none') : group.own ? t('battle.team.own') : t('battle.team.enemy');
  const hasTeamNumber = group.team !== null;
  return (
    <div class={'card team ' + (group.own ? 'own' : 'enemy')}>
      <h3>
        {title}
        {hasTeamNumber && <span class="faint"> · {t('battle.team.n', { n: group.team })}</span>}
        <span class="faint"> · {t('battle.team.alive', { alive: group.totals.alive, n: group.players.length })}</span>
      </h3>
      <table class="grid team-table">
        <colgroup>
          <col class="c-platoon" /><col class="c-player" /><col class="c-tank" />
          <col /><col /><col /><col /><col /><col /><col class="c-alive" />
        </colgroup>
        <thead>
          <tr>
            <th class="c-platoon" aria-label={t('battle.platoon', { n: '' })} />
            <th>{t('battle.col.player')}</th>
            <th>{t('battle.col.tank')}</th>
            <th class="num">{t('battle.col.damage')}</th>
            <th class="num">{t('battle.col.assist')}</th>
            <th class="num">{t('battle.col.blocked')}</th>
            <th class="num">{t('battle.col.kills')}</th>
            <th class="num">{t('battle.col.xp')}</th>
            <th class="num">{t('battle.col.rating')}</th>
            <th class="c-alive">{t('battle.col.survived')}</th>
          </tr>
        </thead>
        <tbody>
          {group.players.map((p) => (
            <tr key={String(p.account_id)} class={(p.is_author ? 'me' : '') + (p.is_mate ? ' mate' : '') + (p.survived === false ? ' dead' : '')}
              data-account={String(p.account_id ?? '')}>
              <td class="c-platoon"><PlatoonMark player={p} /></td>
              <td class="c-player">
                <span class="nick">{p.nickname || '#' + (p.account_id ?? '—')}</span>
                {p.clan_tag && <span class="clan faint"> [{p.clan_tag}]</span>}
                {p.is_author && <span class="tag">{t('battle.you')}</span>}
                {p.is_mate && <span class="tag mate" title={t('battle.mate')}>{t('battle.mateShort')}</span>}
              </td>
              <td class="c-tank"><TankCell id={p.tank_id} /></td>
              <td class="num c-damage">{n(p.damage_dealt)}</td>
              <td class="num">{n(p.damage_assisted)}</td>
              <td class="num">{n(p.damage_blocked)}</td>
              <td class="num c-kills">{n(p.enemies_destroyed)}</td>
              <td class="num c-xp">{n(p.base_xp)}</td>
              <td class="num c-rating">
                {n(p.display_rating)}
                {isNum(p.rating_delta) && Number(p.rating_delta) !== 0 && (
                  <span class={'delta ' + (p.rating_delta > 0 ? 'victory' : 'defeat')}> {signed(L, p.rating_delta)}</span>
                )}
              </td>
              <td class={'c-alive ' + (p.survived === true ? 'victory' : p.survived === false ? 'defeat' : '')}>
                {p.survived === true ? '✓' : p.survived === false ? '✕' : '—'}
                <span class="sr">{p.survived === true ? t('battle.yes') : p.survived === false ? t('battle.no') : ''}</span>
              </td>
            </tr>
          ))}
        </tbody>
        <tfoot>
          <tr>
            <td />
            <td colSpan={2}>{t('battle.total')}</td>
            <td class="num">{n(group.totals.damage_dealt)}</td>
            <td class="num">{n(group.totals.damage_assisted)}</td>
            <td class="num">{n(group.totals.damage_blocked)}</td>
            <td class="num">{n(group.totals.enemies_destroyed)}</td>
            <td class="num">{n(group.totals.base_xp)}</td>
            <td />
            <td />
          </tr>
        </tfoot>
      </table>
    </div>
  );
}

// --- targets ----------------------------------------------------------------------------------

function Modules({ damaged, destroyed }) {
  const t = useT();
  const items = [
    ...list(damaged).map((m) => ({ ...obj(m), destroyed: false })),
    ...list(destroyed).map((m) => ({ ...obj(m), destroyed: true })),
  ].filter((m) => isNum(m.module));
  if (!items.length) return <span class="faint">—</span>;
  return (
    <span class="modules">
      {items.map((m, i) => (
        <span key={i} class={'module' + (m.destroyed ? ' destroyed' : '')}
          title={m.destroyed ? t('battle.module.destroyed') : undefined}>
          {moduleName(t, m.module)}
          {isNum(m.count) && Number(m.count) > 1 ? ' ×' + num(t.locale, m.count) : ''}
          {m.destroyed ? ' ✕' : ''}
        </span>
      ))}
    </span>
  );
}

function Targets({ targets }) {
  const t = useT();
  const L = t.locale;
  const n = (v) => num(L, v);
  const yes = (v) => (v === true ? '✓' : v === false ? '' : '—');
  return (
    <section class="card battle-targets">
      <h2>{t('battle.section.targets')}</h2>
      {targets.length === 0 ? <p class="muted">{t('battle.targets.none')}</p> : (
        <table class="grid">
          <thead>
            <tr>
              <th>{t('battle.col.player')}</th><th>{t('battle.col.tank')}</th>
              <th class="num">{t('battle.col.damage')}</th><th class="num">{t('battle.col.hits')}</th>
              <th class="num">{t('battle.col.pens')}</th><th class="num">{t('battle.col.crits')}</th>
              <th class="num">{t('battle.col.assist')}</th><th>{t('battle.col.spotted')}</th>
              <th>{t('battle.col.killed')}</th><th>{t('battle.col.modules')}</th>
            </tr>
          </thead>
          <tbody>
            {targets.map((raw, i) => {
              const x = obj(raw);
              return (
                <tr key={i}>
                  <td>{x.target_nickname || (isNum(x.target_ref) ? '#' + x.target_ref : '—')}</td>
                  <td><TankCell id={x.target_tank_id} /></td>
                  <td class="num">{n(x.damage)}</td>
                  <td class="num">{n(x.hits)}</td>
                  <td class="num">{n(x.penetrations)}</td>
                  <td class="num">{n(x.crits)}</td>
                  <td class="num">{n(x.assist)}</td>
                  <td class="victory">{yes(x.spotted)}</td>
                  <td class="defeat">{yes(x.killed)}</td>
                  <td><Modules damaged={x.modules_damaged} destroyed={x.modules_destroyed} /></td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </section>
  );
}

// --- the path over the map --------------------------------------------------------------------

const MAP_PX = 400;

function TrackCard({ track, image, map, mapName, died }) {
  const t = useT();
  const canvas = useRef(null);
  const points = track.status === 'ok' ? trackPoints(track.track) : [];

  useEffect(() => {
    const c = canvas.current;
    if (!c || track.status !== 'ok' || image === undefined) return;
    const ratio = Math.max(1, Math.min(3, devicePixelRatio || 1));
    c.width = MAP_PX * ratio;
    c.height = MAP_PX * ratio;
    const ctx = c.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    drawTrack(ctx, { size: MAP_PX, image, track: track.track, mapName, died });
  }, [track, image, mapName, died]);

  let message = null;
  if (track.status === 'loading') message = t('battle.track.loading');
  else if (track.status === 'none') {
    const key = KNOWN_ERRORS[track.error?.message];
    message = key ? t(key) : t('battle.track.failed', { error: track.error?.message || '—' });
  }

  return (
    <section class="card battle-track">
      <h2>{t('battle.section.track')}</h2>
      <div class="battle-map-slot">
        {track.status === 'ok' ? (
          <canvas ref={canvas} class={image === undefined ? 'pending' : ''} width={MAP_PX} height={MAP_PX}
            role="img" aria-label={t('battle.track.label', { map: map || '—' })} data-points={points.length} />
        ) : (
          <div class={'calm track-message' + (track.status === 'loading' ? ' skeleton' : '')} role="status">{message}</div>
        )}
      </div>
      {track.status === 'ok' && (
        <p class="faint track-note">
          {t('battle.track.summary', { km: num(t.locale, distance(points) / 1000, 1), time: duration(track.track?.duration) })}
          <br />{t('battle.track.legend')}
        </p>
      )}
    </section>
  );
}

// --- actions ----------------------------------------------------------------------------------

function useAction() {
  const [st, setSt] = useState({ busy: false, ok: null, error: null });
  const run = async (fn) => {
    setSt({ busy: true, ok: null, error: null });
    try {
      const ok = await fn();
      setSt({ busy: false, ok, error: null });
    } catch (e) {
      setSt({ busy: false, ok: null, error: e });
    }
  };
  return [st, run];
}

function Actions({ id, record, row, track, image, map, tankId }) {
  const t = useT();
  const { tanks } = useAgent();
  const [play, runPlay] = useAction();
  const [save, runSave] = useAction();
  const [share, runShare] = useAction();
  const [copied, setCopied] = useState(false);
  const available = record.replay_available === true;
  const file = typeof record.replay_file === 'string' ? record.replay_file : null;

  const card = () => {
    const a = obj(record.author);
    const me = authorEntry(record);
    const b = obj(record.battle);
    const ref = tankOf(tanks, tankId);
    const L = t.locale;
    const canvas = document.createElement('canvas');
    const figures = [
      [t('battle.card.damage'), num(L, a.damage_dealt)],
      [t('battle.card.assist'), num(L, me.damage_assisted)],
      [t('battle.card.blocked'), num(L, me.damage_blocked)],
      [t('battle.card.kills'), num(L, me.enemies_destroyed)],
      [t('battle.card.xp'), num(L, a.xp_total)],
      [t('battle.card.credits'), num(L, a.credits_total)],
      [t('battle.card.accuracy'), pct(L, ratio(a.hits, a.shots), 0)],
      [t('battle.card.spotted'), num(L, me.enemies_spotted)],
    ];
    drawCard(canvas, {
      map: map || '—',
      result: b.result,
      resultText: resultLabel(t, b.result),
      date: dateTime(L, b.finished_at ?? b.timestamp),
      mode: roomLabel(t, b),
      tank: tankName(ref, t.lang, a.tank_name, tankId),
      tier: roman(ref?.tier),
      player: [a.nickname || row?.owner, a.clan_tag ? `[${a.clan_tag}]` : null].filter(Boolean).join(' '),
      figures,
      footer: record.arena_unique_id ? '#' + record.arena_unique_id : '',
    }, { image: image || null, track: track.status === 'ok' ? track.track : null, mapName: b.map_name, died: a.survived === false });
    return { data: pngData(canvas), title: t('battle.card.title', { result: resultLabel(t, b.result), map: map || '—' }) };
  };

  const onPlay = () => runPlay(async () => {
    const a = await get('/api/play', { id });
    return t('battle.play.ok', { file: a?.file || file || '—' });
  });
  const onSave = () => runSave(async () => {
    const { data } = card();
    const a = await post('/api/save-image', { data, name: `korvane-battle-${id}.png` });
    return t('battle.saved', { path: a?.path || '—' });
  });
  const onShare = () => runShare(async () => {
    setCopied(false);
    const { data, title } = card();
    const b = obj(record.battle);
    const answer = await post('/api/share-upload', {
      data, kind: 'battle', title,
      subtitle: [tankName(tankOf(tanks, tankId), t.lang, obj(record.author).tank_name, tankId), dateTime(t.locale, b.finished_at ?? b.timestamp)].join(' · '),
      arena_unique_id: String(id), lang: t.lang,
    });
    const link = [answer?.url, answer?.link, answer?.share_url].find((v) => typeof v === 'string' && v);
    return { link: link || null };
  });

  const shareError = share.error && (share.error.status === 502 || share.error.status === 503 || share.error.status === 504 || !share.error.status);
  const copy = async (link) => {
    try { await navigator.clipboard.writeText(link); setCopied(true); } catch { setCopied(false); }
  };

  return (
    <section class="card battle-actions" aria-label={t('battle.actions')}>
      <div class="action-row">
        <button type="button" onClick={onPlay} disabled={!available || play.busy}
          title={available ? undefined : t('battle.play.noReplay')}>{t('battle.play')}</button>
        {available && file && (
          <a class="button quiet" href={url('/api/replay-view', { file })} target="_blank" rel="noopener">{t('battle.view2d')}</a>
        )}
        <button type="button" class="quiet" onClick={onSave} disabled={save.busy}>{t('battle.save')}</button>
        <button type="button" class="quiet" onClick={onShare} disabled={share.busy}>{t('battle.share')}</button>
        {!available && <span class="faint">{t('battle.play.noReplay')}</span>}
      </div>
      <div class="action-results" aria-live="polite">
        {(play.busy || save.busy || share.busy) && <p class="muted">{t('battle.busy')}</p>}
        {play.ok && <p class="ok play-result">{play.ok}</p>}
        {play.error && <p class="calm-line play-result">{errorText(t, play.error)}</p>}
        {save.ok && <p class="ok save-result">{save.ok}</p>}
        {save.error && <p class="calm-line save-result">{errorText(t, save.error)}</p>}
        {share.ok && share.ok.link && (
          <p class="ok share-result">
            {t('battle.shared')}{' '}
            <input class="share-link" readOnly value={share.ok.link} size={Math.min(60, share.ok.link.length + 2)}
              onFocus={(e) => e.currentTarget.select()} />
            {' '}<button type="button" class="quiet" onClick={() => copy(share.ok.link)}>{copied ? t('battle.copied') : t('battle.copy')}</button>
          </p>
        )}
        {share.ok && !share.ok.link && <p class="calm-line share-result">{t('battle.shareNoLink')}</p>}
        {share.error && <p class="calm-line share-result">{shareError ? t('battle.shareDown') : errorText(t, share.error)}</p>}
      </div>
    </section>
  );
}
