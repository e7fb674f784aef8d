// The first minute with the agent: the three links that must hold before battles arrive (the game
// folder is found, the game records replays, the newest battle decodes), a check on the newest
// battle that shows what was read from it, and the way on to the journal.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useAgent } from '../agent.jsx';
import { post } from '../api.js';
import { dateTime, num } from '../format.js';
import { register, useT } from '../i18n.js';
import { roomName } from '../rooms.js';
import { go, href } from '../router.js';
import { FolderFields, useFolderEditor } from './folders.jsx';
import { chainText, isSuspicious, mapText } from './onboarding-text.js';
import './onboarding.css';

register({
  ru: {
    'onboarding.title': 'Подключение к игре',
    'onboarding.intro': 'Три шага — и журнал начнёт собирать твои бои сам.',
    'onboarding.ok': 'готово',
    'onboarding.notok': 'не готово',
    'onboarding.folders.title': 'Где лежат файлы игры',
    'onboarding.folders.save': 'Сохранить папки',
    'onboarding.folders.rescan': 'Поискать ещё раз',
    'onboarding.folders.notfound': 'Папки игры не нашлись.',
    'onboarding.verify': 'Проверить',
    'onboarding.verify.again': 'Проверить ещё раз',
    'onboarding.verifying': 'Читаю последний бой…',
    'onboarding.verify.about': 'Прочитаю последний завершённый бой и покажу, что в нём нашлось.',
    'onboarding.summary': 'Последний бой',
    'onboarding.suspicious': 'Бой прочитан, но выглядит пустым: нет игроков или ни урона, ни опыта. Возможно, после обновления игры изменился формат файлов. Бои всё равно сохраняются; если так выглядит каждый бой, напиши нам.',
    'onboarding.field.map': 'Карта',
    'onboarding.field.result': 'Итог',
    'onboarding.field.mode': 'Режим',
    'onboarding.field.when': 'Завершён',
    'onboarding.field.player': 'Игрок',
    'onboarding.field.tank': 'Танк',
    'onboarding.field.damage': 'Урон',
    'onboarding.field.xp': 'Опыт',
    'onboarding.field.freexp': 'Свободный опыт',
    'onboarding.field.credits': 'Серебро',
    'onboarding.field.players': 'Игроков в бою',
    'onboarding.field.unknown': 'Неизвестные поля',
    'onboarding.field.file': 'Файл',
    'onboarding.unknown.none': 'нет',
    'onboarding.result.victory': 'Победа',
    'onboarding.result.defeat': 'Поражение',
    'onboarding.result.draw': 'Ничья',
    'onboarding.finish': 'Готово — к журналу',
    'onboarding.finish.about': 'Новые бои появятся в журнале через несколько секунд после конца боя.',
    'onboarding.reset': 'Начать заново',
    'onboarding.settings': 'Остальные настройки',
  },
  en: {
    'onboarding.title': 'Connecting to the game',
    'onboarding.intro': 'Three steps, and the journal starts collecting your battles by itself.',
    'onboarding.ok': 'done',
    'onboarding.notok': 'not done',
    'onboarding.folders.title': 'Where the game keeps its files',
    'onboarding.folders.save': 'Save folders',
    'onboarding.folders.rescan': 'Search again',
    'onboarding.folders.notfound': 'No game folders were found.',
    'onboarding.verify': 'Check',
    'onboarding.verify.again': 'Check again',
    'onboarding.verifying': 'Reading the latest battle…',
    'onboarding.verify.about': 'Reads the latest finished battle and shows what was found in it.',
    'onboarding.summary': 'Latest battle',
    'onboarding.suspicious': 'The battle was read but looks empty: no players, or neither damage nor experience. The game may have changed its file format in an update. Battles are stored all the same; if every battle looks like this, please tell us.',
    'onboarding.field.map': 'Map',
    'onboarding.field.result': 'Result',
    'onboarding.field.mode': 'Mode',
    'onboarding.field.when': 'Finished',
    'onboarding.field.player': 'Player',
    'onboarding.field.tank': 'Tank',
    'onboarding.field.damage': 'Damage',
    'onboarding.field.xp': 'Experience',
    'onboarding.field.freexp': 'Free experience',
    'onboarding.field.credits': 'Credits',
    'onboarding.field.players': 'Players in the battle',
    'onboarding.field.unknown': 'Unknown fields',
    'onboarding.field.file': 'File',
    'onboarding.unknown.none': 'none',
    'onboarding.result.victory': 'Victory',
    'onboarding.result.defeat': 'Defeat',
    'onboarding.result.draw': 'Draw',
    'onboarding.finish': 'Done — to the journal',
    'onboarding.finish.about': 'New battles show up in the journal a few seconds after a battle ends.',
    'onboarding.reset': 'Start over',
    'onboarding.settings': 'Other settings',
  },
});

export function Onboarding() {
  const t = useT();
  const { state, setState, refresh } = useAgent();
  const [check, setCheck] = useState(null); // {busy} | {ok, battle, suspicious} | {error}
  const [finishError, setFinishError] = useState(null);
  const finishRow = useRef(null);
  const links = state?.chain?.links;
  const client = links?.find((l) => l.id === 'client');
  const allOk = links?.length && links.every((l) => l.ok);

  const verify = async () => {
    // Busy, the button keeps the keyboard's focus and a second press waits for the first.
    if (check?.busy) return;
    setCheck({ busy: true });
    try {
      const answer = await post('/api/verify');
      setCheck(answer?.ok ? { ok: true, battle: answer.battle, suspicious: !!answer.suspicious }
        : { error: answer?.error || '—' });
    } catch (e) {
      setCheck({ error: e.message });
    }
    refresh();
  };

  const finish = async () => {
    setFinishError(null);
    try {
      const answer = await post('/api/finish');
      if (answer?.state) setState(answer.state);
      go('journal');
    } catch (e) {
      setFinishError(e.message);
    }
  };

  const reset = async () => {
    setFinishError(null);
    try {
      const answer = await post('/api/reset');
      if (answer?.state) setState(answer.state);
      setCheck(null);
    } catch (e) {
      setFinishError(e.message);
    }
  };

  // A fresh summary pushes the way on below the fold on a small window: bring it back.
  useEffect(() => {
    if (check?.ok) finishRow.current?.scrollIntoView({ block: 'nearest' });
  }, [check]);

  // What the last check found; after a reload, the summary the agent kept from it.
  const shown = check?.ok ? check : (!check && state?.verified
    ? { ok: true, battle: state.verified, suspicious: isSuspicious(state.verified) } : null);

  return (
    <section class="view onboarding">
      <h1>{t('onboarding.title')}</h1>
      <p class="muted">{t('onboarding.intro')}</p>
      <ol class="chain" aria-busy={!links}>
        {links ? links.map((l, i) => <ChainLink key={l.id} link={l} step={i + 1} />)
          : [1, 2, 3].map((i) => <li key={i} class="chain-link"><div class="skeleton chain-skel" /></li>)}
      </ol>

      {client && !client.ok && <FolderEntry />}

      <div class="card onboarding-verify">
        <div class="onboarding-row">
          <button type="button" onClick={verify} disabled={!state} aria-disabled={check?.busy ? 'true' : undefined}
            class={shown?.ok ? 'quiet' : ''}>
            {shown?.ok ? t('onboarding.verify.again') : t('onboarding.verify')}
          </button>
          <span class="muted" aria-live="polite">
            {check?.busy ? t('onboarding.verifying') : t('onboarding.verify.about')}
          </span>
        </div>
        {check?.error ? <p class="error onboarding-error" role="alert">{chainText(t.lang, check.error)}</p> : null}
        {shown?.ok ? <Summary battle={shown.battle} suspicious={shown.suspicious} /> : null}
      </div>

      <div class="onboarding-finish" ref={finishRow}>
        <button type="button" onClick={finish} disabled={!state} class={allOk || shown?.ok ? '' : 'quiet'}>
          {t('onboarding.finish')}
        </button>
        <button type="button" class="quiet" onClick={reset} disabled={!state}>{t('onboarding.reset')}</button>
        <a href={href('settings')}>{t('onboarding.settings')}</a>
        <p class="muted">{t('onboarding.finish.about')}</p>
        {finishError ? <p class="error" role="alert">{finishError}</p> : null}
      </div>
    </section>
  );
}

function ChainLink({ link, step }) {
  const t = useT();
  const ok = !!link.ok;
  return (
    <li class={'chain-link ' + (ok ? 'ok' : 'notok')} data-link={link.id}>
      <span class="chain-mark" aria-hidden="true">{ok ? '✓' : step}</span>
      <div class="chain-body">
        <div class="chain-head">
          <strong class="chain-label">{chainText(t.lang, link.label)}</strong>
          <span class={'chain-state ' + (ok ? 'win' : 'warn')}>{ok ? t('onboarding.ok') : t('onboarding.notok')}</span>
        </div>
        <div class="chain-detail">{chainText(t.lang, link.detail) || '—'}</div>
        {!ok && link.hint ? <div class="chain-hint muted">{chainText(t.lang, link.hint)}</div> : null}
      </div>
    </li>
  );
}

function FolderEntry() {
  const t = useT();
  const { shown, draft, busy, note, edit, save, rescan } = useFolderEditor({
    saved: () => null,
    rescanned: (answer) => (!answer?.replays?.length && !answer?.battle_results?.length
      ? { text: t('onboarding.folders.notfound') } : null),
  });

  return (
    <form class="card onboarding-folders" onSubmit={save}>
      <h2>{t('onboarding.folders.title')}</h2>
      <FolderFields idPrefix="onb" value={shown} disabled={busy} onInput={edit} />
      <div class="onboarding-row">
        <button type="submit" disabled={busy || !draft}>{t('onboarding.folders.save')}</button>
        <button type="button" class="quiet" disabled={busy} onClick={rescan}>{t('onboarding.folders.rescan')}</button>
      </div>
      <p class={note?.error ? 'error' : 'muted'} role="status">{note?.text || ''}</p>
    </form>
  );
}

function Summary({ battle, suspicious }) {
  const t = useT();
  const b = battle || {};
  const result = b.result && ['victory', 'defeat', 'draw'].includes(b.result)
    ? <span class={b.result}>{t('onboarding.result.' + b.result)}</span> : (b.result || '—');
  const mode = roomName(t, b.room_type) || '—';
  const unknown = Array.isArray(b.unknown_tags) && b.unknown_tags.length
    ? b.unknown_tags.map(String).join(', ') : t('onboarding.unknown.none');
  const rows = [
    ['map', mapText(t.lang, b.map_name) || '—'],
    ['result', result],
    ['mode', mode],
    ['when', dateTime(t.locale, b.finished_at)],
    ['player', b.nickname || '—'],
    ['tank', b.tank_name || '—'],
    ['damage', num(t.locale, b.damage_dealt)],
    ['xp', num(t.locale, b.xp_total)],
    ['freexp', num(t.locale, b.free_xp)],
    ['credits', num(t.locale, b.credits_total)],
    ['players', num(t.locale, b.players)],
    ['unknown', unknown],
    ['file', b.file || '—'],
  ];
  return (
    <div class="onboarding-summary">
      <h2>{t('onboarding.summary')}</h2>
      {suspicious ? <div class="onboarding-suspicious" role="alert">{t('onboarding.suspicious')}</div> : null}
      <dl class="summary-grid">
        {rows.map(([key, value]) => (
          <div key={key} data-field={key}>
            <dt>{t('onboarding.field.' + key)}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
    </div>
  );
}
