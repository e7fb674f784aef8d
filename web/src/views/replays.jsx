// Replays the game still keeps on disk (it overwrites the oldest), each with its 2D view. The
// journal keeps every battle's figures for good; only these can still be watched.
import { useEffect, useState } from 'preact/hooks';
import { get, url } from '../api.js';
import { register, useT } from '../i18n.js';
import { dateTime, duration, num } from '../format.js';
import './replays.css';

register({
  ru: {
    'replays.title': 'Реплеи',
    'replays.lead': 'Реплеи, которые игра ещё хранит на диске (старые она перезаписывает), — новые сверху.',
    'replays.none': 'Реплеев на диске нет. Включите запись реплеев в настройках игры — новые бои появятся здесь.',
    'replays.failed': 'Список реплеев сейчас не прочитался: {error}',
    'replays.retry': 'Повторить',
    'replays.col.file': 'Файл', 'replays.col.map': 'Карта', 'replays.col.tank': 'Танк',
    'replays.col.result': 'Итог', 'replays.col.nick': 'Игрок', 'replays.col.start': 'Начало',
    'replays.col.duration': 'Длит.', 'replays.col.size': 'Размер', 'replays.col.view': '2D',
    'replays.view': '2D',
    'replays.view.title': 'Открыть 2D-реплей {file} в новой вкладке',
    'replays.undecoded': 'не разобран',
    'replays.result.victory': 'Победа', 'replays.result.defeat': 'Поражение', 'replays.result.draw': 'Ничья',
    'replays.kb': '{n} КБ', 'replays.mb': '{n} МБ',
  },
  en: {
    'replays.title': 'Replays',
    'replays.lead': 'Replays the game still keeps on disk (it overwrites the oldest), newest first.',
    'replays.none': 'No replays on disk. Turn on replay recording in the game’s settings and new battles will show up here.',
    'replays.failed': 'The replay list could not be read just now: {error}',
    'replays.retry': 'Retry',
    'replays.col.file': 'File', 'replays.col.map': 'Map', 'replays.col.tank': 'Tank',
    'replays.col.result': 'Result', 'replays.col.nick': 'Player', 'replays.col.start': 'Started',
    'replays.col.duration': 'Length', 'replays.col.size': 'Size', 'replays.col.view': '2D',
    'replays.view': '2D',
    'replays.view.title': 'Open the 2D replay {file} in a new tab',
    'replays.undecoded': 'not decoded',
    'replays.result.victory': 'Victory', 'replays.result.defeat': 'Defeat', 'replays.result.draw': 'Draw',
    'replays.kb': '{n} KB', 'replays.mb': '{n} MB',
  },
});

export function size(t, bytes) {
  if (typeof bytes !== 'number' || !(bytes >= 0)) return '—';
  if (bytes < 1024 * 1024) return t('replays.kb', { n: num(t.locale, Math.max(1, bytes / 1024), 0) });
  return t('replays.mb', { n: num(t.locale, bytes / (1024 * 1024), 1) });
}

export function Replays() {
  const t = useT();
  const [answer, setAnswer] = useState({ list: null, error: null });
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    let stopped = false;
    get('/api/replays')
      .then((a) => { if (!stopped) setAnswer({ list: Array.isArray(a?.replays) ? a.replays : [], error: null }); })
      .catch((e) => { if (!stopped) setAnswer({ list: null, error: e.message || String(e) }); });
    return () => { stopped = true; };
  }, [attempt]);

  const { list, error } = answer;
  return (
    <section class="view replays">
      <h1>{t('replays.title')}</h1>
      <p class="muted lead">{t('replays.lead')}</p>
      {error && (
        <p class="calm">{t('replays.failed', { error })}{' '}
          <button type="button" class="quiet" onClick={() => setAttempt((a) => a + 1)}>{t('replays.retry')}</button>
        </p>
      )}
      {!error && !list && <Skeleton />}
      {list && list.length === 0 && <p class="calm">{t('replays.none')}</p>}
      {list && list.length > 0 && (
        <table class="grid replays-table">
          <thead>
            <tr>
              <th>{t('replays.col.start')}</th>
              <th>{t('replays.col.map')}</th>
              <th>{t('replays.col.tank')}</th>
              <th>{t('replays.col.result')}</th>
              <th>{t('replays.col.nick')}</th>
              <th class="num">{t('replays.col.duration')}</th>
              <th class="num">{t('replays.col.size')}</th>
              <th>{t('replays.col.file')}</th>
              <th><span class="sr">{t('replays.col.view')}</span></th>
            </tr>
          </thead>
          <tbody>
            {list.map((r) => <Row key={r.file} r={r} />)}
          </tbody>
        </table>
      )}
    </section>
  );
}

function Row({ r }) {
  const t = useT();
  const decoded = 'map' in r || 'result' in r || 'tank' in r;
  const result = r.result === 'victory' || r.result === 'defeat' || r.result === 'draw'
    ? t('replays.result.' + r.result) : (r.result || '—');
  return (
    <tr data-file={r.file}>
      <td>{dateTime(t.locale, r.started_at ?? (decoded ? null : r.mtime))}</td>
      <td>{decoded ? (r.map || '—') : <span class="faint">{t('replays.undecoded')}</span>}</td>
      <td>{r.tank || '—'}</td>
      <td class={r.result || ''}>{result}</td>
      <td>{r.nick || '—'}</td>
      <td class="num">{duration(r.dur)}</td>
      <td class="num">{size(t, r.size)}</td>
      <td class="file" title={r.file}>{r.file}</td>
      <td>
        <a class="button quiet view-2d" href={url('/api/replay-view', { file: r.file })} target="_blank" rel="noopener"
          title={t('replays.view.title', { file: r.file })} aria-label={t('replays.view.title', { file: r.file })}>{t('replays.view')}</a>
      </td>
    </tr>
  );
}

function Skeleton() {
  return (
    <div aria-hidden="true">
      {Array.from({ length: 6 }, (_, i) => <div key={i} class="skeleton" style={{ height: '32px', marginBottom: '6px' }} />)}
    </div>
  );
}
