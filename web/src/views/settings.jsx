// Settings and status: what the agent is doing (queue, last upload error, server health), which
// version runs and whether a newer one exists, the switches, the game folders, the language, and
// the way back to the onboarding. Every change is saved by the agent at once and read back from
// its answer, so the page shows what is stored, not what was clicked.
import { useState } from 'preact/hooks';
import { useAgent } from '../agent.jsx';
import { post } from '../api.js';
import { dateTime, num } from '../format.js';
import { register, useT } from '../i18n.js';
import { go } from '../router.js';
import { UpdateAction, serverText } from './status.jsx';
import { FolderFields, useFolderEditor } from './folders.jsx';
import { textOr } from './texts.js';
import './settings.css';

register({
  ru: {
    'settings.title': 'Настройки',
    'settings.status': 'Состояние',
    'settings.queue.pending': 'Ждут отправки',
    'settings.queue.sent': 'Отправлено',
    'settings.queue.rejected': 'Отклонено сервером',
    'settings.health.ok': 'Сервер принимает бои.',
    'settings.health.waiting': 'Сервер сейчас не принимает бои. Они ждут в очереди и уйдут сами, как только он ответит.',
    'settings.health.offline': 'Агент не отвечает.',
    'settings.lastError': 'Последняя ошибка отправки',
    'settings.lastError.permanent': 'сервер отказался принять бой',
    'settings.lastError.none': 'Ошибок отправки нет.',
    'settings.lastError.retry': 'следующая попытка',
    'settings.backend': 'Сервер',
    'settings.token.set': 'ключ доступа задан',
    'settings.version': 'Версия',
    'settings.version.current': 'Версия {current}, {platform}',
    'settings.version.latest': 'Это последняя версия.',
    'settings.version.update': 'Доступна версия {latest}.',
    'settings.version.notes': 'Что нового',
    'settings.switches': 'Поведение',
    'settings.autostart': 'Запускаться вместе с игрой',
    'settings.autostart.about.darwin': 'Агент стартует сам, когда игра записывает бой, и закрывается, когда ты перестаёшь играть.',
    'settings.autostart.about.win32': 'Агент стартует при входе в Windows и тихо собирает бои.',
    'settings.autostart.about': 'Агент стартует сам и собирает бои без открытого окна.',
    'settings.autostart.no.linux': 'На Linux автозапуск не поддерживается: запускай агент сам.',
    'settings.autostart.no.msix': 'В версии из Microsoft Store запуском управляет сам Store.',
    'settings.autostart.no': 'Автозапуск доступен только в установленном приложении, не из командной строки.',
    'settings.autostart.err.unsupported': 'Здесь автозапуск не поддерживается.',
    'settings.autostart.err.no_game_dirs': 'Сначала нужна папка игры: автозапуск следит за ней.',
    'settings.autostart.err.registry_write_failed': 'Не удалось записать автозапуск в реестр Windows.',
    'settings.notify_session': 'Итог сессии в уведомлении',
    'settings.notify_session.about': 'Когда ты закончишь играть, покажу бои, победы и урон за сессию.',
    'settings.telemetry': 'Анонимная статистика использования',
    'settings.telemetry.about': 'Раз в сутки: версия и система, без боёв и ника. Помогает понять, что чинить.',
    'settings.send_raw': 'Отправлять исходные данные боя',
    'settings.send_raw.about': 'Вместе с разобранным боем уходит исходный файл результатов: сервер сможет разобрать его заново, если формат игры изменится.',
    'settings.saving': 'Сохраняю…',
    'settings.folders': 'Папки игры',
    'settings.folders.about': 'Обычно они находятся сами. Укажи вручную, если игра стоит нестандартно; по одной папке в строке.',
    'settings.folders.save': 'Сохранить папки',
    'settings.folders.cancel': 'Отменить правку',
    'settings.folders.rescan': 'Найти заново',
    'settings.folders.saved': 'Папки сохранены.',
    'settings.folders.found': 'Найдено папок: реплеев {replays}, результатов {results}.',
    'settings.folders.none': 'Папки игры не нашлись. Укажи их вручную.',
    'settings.language': 'Язык',
    'settings.language.label': 'Язык интерфейса',
    'settings.onboarding': 'Подключение',
    'settings.onboarding.about': 'Пройди проверку папок и разбора боя ещё раз.',
    'settings.onboarding.reset': 'Начать подключение заново',
    'settings.archive': 'Архив реплеев',
    'settings.archive_replays': 'Хранить копии реплеев',
    'settings.archive_replays.about': 'Игра хранит немного реплеев и затирает старые по кругу. Агент кладёт копию каждого нового в свою папку, и трек, 2D-реплей и просмотр в игре работают и для старых боёв.',
    'settings.archive_max_mb': 'Место под архив, МБ',
    'settings.archive_max_mb.about': 'Сверх этого удаляются самые старые копии; реплеи последних суток не удаляются никогда.',
    'settings.archive_max_mb.save': 'Сохранить',
    'settings.archive_max_mb.saved': 'Сохранено.',
    'settings.archive_max_mb.bad': 'Нужно целое число от 0 до 1048576.',
  },
  en: {
    'settings.title': 'Settings',
    'settings.status': 'Status',
    'settings.queue.pending': 'Waiting to be sent',
    'settings.queue.sent': 'Sent',
    'settings.queue.rejected': 'Refused by the server',
    'settings.health.ok': 'The server accepts battles.',
    'settings.health.waiting': 'The server is not accepting battles right now. They wait in the queue and go out by themselves as soon as it answers.',
    'settings.health.offline': 'The agent is not answering.',
    'settings.lastError': 'Last upload error',
    'settings.lastError.permanent': 'the server refused the battle',
    'settings.lastError.none': 'No upload errors.',
    'settings.lastError.retry': 'next attempt',
    'settings.backend': 'Server',
    'settings.token.set': 'access key set',
    'settings.version': 'Version',
    'settings.version.current': 'Version {current}, {platform}',
    'settings.version.latest': 'This is the latest version.',
    'settings.version.update': 'Version {latest} is available.',
    'settings.version.notes': 'What is new',
    'settings.switches': 'Behaviour',
    'settings.autostart': 'Start with the game',
    'settings.autostart.about.darwin': 'The agent starts by itself when the game writes a battle and quits when you stop playing.',
    'settings.autostart.about.win32': 'The agent starts when you sign in to Windows and quietly collects battles.',
    'settings.autostart.about': 'The agent starts by itself and collects battles without an open window.',
    'settings.autostart.no.linux': 'Autostart is not supported on Linux: start the agent yourself.',
    'settings.autostart.no.msix': 'In the Microsoft Store version the Store itself manages the start.',
    'settings.autostart.no': 'Autostart is available only in the installed application, not from the command line.',
    'settings.autostart.err.unsupported': 'Autostart is not supported here.',
    'settings.autostart.err.no_game_dirs': 'A game folder is needed first: autostart watches it.',
    'settings.autostart.err.registry_write_failed': 'Could not write the autostart entry to the Windows registry.',
    'settings.notify_session': 'Session summary notification',
    'settings.notify_session.about': 'When you stop playing, shows the battles, wins and damage of the session.',
    'settings.telemetry': 'Anonymous usage statistics',
    'settings.telemetry.about': 'Once a day: version and system, no battles and no nickname. Helps us see what to fix.',
    'settings.send_raw': 'Send the raw battle data',
    'settings.send_raw.about': 'The original results file goes along with the decoded battle, so the server can decode it again if the game format changes.',
    'settings.saving': 'Saving…',
    'settings.folders': 'Game folders',
    'settings.folders.about': 'They are usually found by themselves. Enter them by hand if the game is installed in an unusual place; one folder per line.',
    'settings.folders.save': 'Save folders',
    'settings.folders.cancel': 'Discard changes',
    'settings.folders.rescan': 'Find again',
    'settings.folders.saved': 'Folders saved.',
    'settings.folders.found': 'Folders found: {replays} for replays, {results} for results.',
    'settings.folders.none': 'No game folders were found. Enter them by hand.',
    'settings.language': 'Language',
    'settings.language.label': 'Interface language',
    'settings.onboarding': 'Setup',
    'settings.onboarding.about': 'Go through the folder and battle decoding check again.',
    'settings.onboarding.reset': 'Start the setup again',
    'settings.archive': 'Replay archive',
    'settings.archive_replays': 'Keep copies of replays',
    'settings.archive_replays.about': 'The game keeps a few replays and overwrites the oldest in a ring. The agent puts a copy of each new one in its own folder, so the track, the 2D replay and watching in the game work for old battles too.',
    'settings.archive_max_mb': 'Space for the archive, MB',
    'settings.archive_max_mb.about': 'Beyond it the oldest copies are deleted; replays of the last day are never deleted.',
    'settings.archive_max_mb.save': 'Save',
    'settings.archive_max_mb.saved': 'Saved.',
    'settings.archive_max_mb.bad': 'A whole number from 0 to 1048576 is needed.',
  },
});

const PLATFORMS = { win32: 'Windows', darwin: 'macOS', linux: 'Linux' };
export function platformName(word) {
  if (!word) return '—';
  if (word.startsWith('win')) return 'Windows';
  return PLATFORMS[word] || word;
}

const FLAGS = ['notify_session', 'telemetry', 'send_raw'];
const QUEUE_ORDER = ['pending', 'sent', 'rejected'];

export function Settings() {
  const t = useT();
  return (
    <section class="view settings">
      <h1>{t('settings.title')}</h1>
      <div class="settings-grid">
        <div class="settings-col">
          <StatusCard />
          <VersionCard />
          <LanguageCard />
          <OnboardingCard />
        </div>
        <div class="settings-col">
          <SwitchesCard />
          <ArchiveCard />
          <FoldersCard />
        </div>
      </div>
    </section>
  );
}

function StatusCard() {
  const t = useT();
  const { pulse, state, offline } = useAgent();
  const health = pulse?.health || state?.health;
  const queue = pulse?.queue || state?.queue;
  const config = state?.config;
  // The three statuses always show, so the card keeps its shape as battles arrive.
  const statuses = [...QUEUE_ORDER, ...Object.keys(queue || {}).filter((s) => !QUEUE_ORDER.includes(s))];
  const last = health?.last_error;
  let tone = 'ok';
  let line = t('settings.health.ok');
  if (offline) { tone = 'none'; line = t('settings.health.offline'); } else if (health?.backend_ok === false) {
    tone = 'warn'; line = t('settings.health.waiting');
  }
  return (
    <section class="card settings-card" aria-labelledby="settings-status">
      <h2 id="settings-status">{t('settings.status')}</h2>
      {!health ? <div class="skeleton settings-skel" /> : (
        <>
          <p class={'settings-health ' + tone} role="status"><span class={'status-dot ' + tone} aria-hidden="true" />{line}</p>
          <dl class="settings-queue">
            {statuses.map((s) => (
              <div key={s} data-status={s}>
                <dt>{textOr(t, 'settings.queue.' + s, s)}</dt>
                <dd class="num">{num(t.locale, queue?.[s] || 0)}</dd>
              </div>
            ))}
          </dl>
          <div class="settings-last-error">
            {last ? (
              <>
                <div class="muted">
                  {t('settings.lastError')}
                  {/* The store's time of an error is when its battle is tried again; a refused one is not. */}
                  {!last.permanent && last.at ? <> · {t('settings.lastError.retry')} <time>{dateTime(t.locale, last.at)}</time></> : null}
                  {last.permanent ? <> · {t('settings.lastError.permanent')}</> : null}
                </div>
                <div class="settings-error-text">{last.error || '—'}</div>
              </>
            ) : <div class="muted">{t('settings.lastError.none')}</div>}
          </div>
          {config?.backend_url ? (
            <p class="faint settings-backend">
              {t('settings.backend')}: {config.backend_url}{config.api_token_set ? ` · ${t('settings.token.set')}` : ''}
            </p>
          ) : null}
        </>
      )}
    </section>
  );
}

function VersionCard() {
  const t = useT();
  const { version } = useAgent();
  const update = version?.update;
  return (
    <div class="card settings-card">
      <h2>{t('settings.version')}</h2>
      {!version ? <div class="skeleton settings-skel" /> : (
        <>
          <p>{t('settings.version.current', { current: version.current || '—', platform: platformName(version.platform) })}</p>
          {update?.latest ? (
            <div class="settings-update">
              <p><strong>{t('settings.version.update', { latest: update.latest })}</strong></p>
              {update.notes ? (
                <details class="settings-notes">
                  <summary>{t('settings.version.notes')}</summary>
                  <p>{update.notes}</p>
                </details>
              ) : null}
              <UpdateAction update={update} />
            </div>
          ) : <p class="muted">{t('settings.version.latest')}</p>}
        </>
      )}
    </div>
  );
}

// A checkbox shown as a switch. Space toggles it, as every checkbox.
function Switch({ id, label, about, checked, disabled, busy, reason, error, onChange }) {
  const t = useT();
  return (
    <div class={'switch-row' + (disabled ? ' disabled' : '')}>
      <input type="checkbox" role="switch" id={id} checked={!!checked} disabled={disabled} aria-busy={busy ? "true" : undefined}
        aria-describedby={`${id}-about`} onChange={(e) => onChange(e.currentTarget.checked)} />
      <label for={id} class="switch-label">
        <span class="switch-track" aria-hidden="true"><span class="switch-knob" /></span>
        <span>{label}</span>
      </label>
      <div id={`${id}-about`} class="switch-about muted">
        {reason || about}
        {busy ? <span class="faint"> {t('settings.saving')}</span> : null}
        {error ? <div class="error" role="alert">{error}</div> : null}
      </div>
    </div>
  );
}

// The saving state of a set of switches: while the agent saves, a switch shows the player's
// choice, then the agent's answer; a refusal shows under the switch.
function useSwitches() {
  const { setState } = useAgent();
  const [busy, setBusy] = useState({});
  const [errors, setErrors] = useState({});
  const [wanted, setWanted] = useState({});
  const begin = (key, value) => {
    setBusy((b) => ({ ...b, [key]: true }));
    setWanted((w) => ({ ...w, [key]: value }));
    setErrors((e) => ({ ...e, [key]: null }));
  };
  const fail = (key, message) => setErrors((x) => ({ ...x, [key]: message }));
  const settle = (key) => {
    setBusy((b) => ({ ...b, [key]: false }));
    setWanted((w) => { const next = { ...w }; delete next[key]; return next; });
  };
  // A setting of the configuration, saved through /api/config.
  const saveFlag = async (key, value) => {
    begin(key, value);
    try {
      const answer = await post('/api/config', { [key]: value });
      if (answer?.state) setState(answer.state);
    } catch (e) {
      fail(key, e.message);
    }
    settle(key);
  };
  const checked = (key, stored) => (key in wanted ? wanted[key] : stored);
  return { busy, errors, begin, fail, settle, saveFlag, checked };
}

function SwitchesCard() {
  const t = useT();
  const { state, refresh } = useAgent();
  const { busy, errors, begin, fail, settle, saveFlag, checked } = useSwitches();
  const config = state?.config;

  const autostart = state?.autostart;
  const saveAutostart = async (enabled) => {
    begin('autostart', enabled);
    try {
      await post('/api/autostart', { enabled });
    } catch (e) {
      const code = e.body?.error || e.message;
      fail('autostart', textOr(t, 'settings.autostart.err.' + code, code));
    }
    await refresh();
    settle('autostart');
  };

  let reason = null;
  if (autostart && !autostart.supported) {
    if (state.msix) reason = t('settings.autostart.no.msix');
    else if (state.platform === 'linux') reason = t('settings.autostart.no.linux');
    else reason = t('settings.autostart.no');
  }
  const platform = state?.platform?.startsWith('win') ? 'win32' : state?.platform;

  return (
    <div class="card settings-card">
      <h2>{t('settings.switches')}</h2>
      {!config ? <div class="skeleton settings-skel" /> : (
        <div class="switches">
          <Switch id="set-autostart" label={t('settings.autostart')}
            about={textOr(t, `settings.autostart.about.${platform}`, t('settings.autostart.about'))}
            checked={checked('autostart', autostart?.enabled)} disabled={!autostart?.supported} reason={reason}
            busy={busy.autostart} error={errors.autostart} onChange={saveAutostart} />
          {FLAGS.map((key) => (
            <Switch key={key} id={'set-' + key} label={t('settings.' + key)} about={t(`settings.${key}.about`)}
              checked={checked(key, config[key])} busy={busy[key]} error={errors[key]} onChange={(v) => saveFlag(key, v)} />
          ))}
        </div>
      )}
    </div>
  );
}

// The archive's switch saves at once like the other switches; the cap is typed and saved with its
// button (or Enter), and the field shows the stored cap again once the agent has answered.
const ARCHIVE_MAX_MB = 1048576;

function ArchiveCard() {
  const t = useT();
  const { state, setState } = useAgent();
  const config = state?.config;
  const switches = useSwitches();
  const [saving, setSaving] = useState(false);
  const [draft, setDraft] = useState(null);
  const [note, setNote] = useState(null);

  const saveCap = async (e) => {
    e.preventDefault();
    const text = (draft ?? '').trim();
    const value = Number(text);
    if (!/^\d+$/.test(text) || value > ARCHIVE_MAX_MB) {
      setNote({ text: t('settings.archive_max_mb.bad'), error: true });
      return;
    }
    setSaving(true);
    setNote(null);
    try {
      const answer = await post('/api/config', { archive_max_mb: value });
      if (answer?.state) setState(answer.state);
      setDraft(null);
      setNote({ text: t('settings.archive_max_mb.saved') });
    } catch (err) {
      setNote({ text: err.message, error: true });
    }
    setSaving(false);
  };

  return (
    <form class="card settings-card settings-archive" onSubmit={saveCap}>
      <h2>{t('settings.archive')}</h2>
      {!config ? <div class="skeleton settings-skel" /> : (
        <>
          <div class="switches">
            <Switch id="set-archive_replays" label={t('settings.archive_replays')} about={t('settings.archive_replays.about')}
              checked={switches.checked('archive_replays', config.archive_replays)} busy={switches.busy.archive_replays}
              error={switches.errors.archive_replays} onChange={(v) => switches.saveFlag('archive_replays', v)} />
          </div>
          <label class="settings-archive-cap" for="set-archive_max_mb">{t('settings.archive_max_mb')}</label>
          <div class="settings-actions">
            <input id="set-archive_max_mb" type="text" inputmode="numeric" class="num" size="9"
              aria-describedby="set-archive_max_mb-about" disabled={saving}
              value={draft ?? String(config.archive_max_mb ?? '')}
              onInput={(e) => { setDraft(e.currentTarget.value); setNote(null); }} />
            <button type="submit" disabled={draft === null || saving}>{t('settings.archive_max_mb.save')}</button>
          </div>
          <p id="set-archive_max_mb-about" class="muted settings-archive-about">{t('settings.archive_max_mb.about')}</p>
          <p class={'settings-archive-note' + (note?.error ? ' error' : '')} role="status">{note ? serverText(t, note.text) : ''}</p>
        </>
      )}
    </form>
  );
}

function FoldersCard() {
  const t = useT();
  const { state, shown, draft, setDraft, busy, note, edit, save, rescan } = useFolderEditor({
    saved: () => ({ text: t('settings.folders.saved') }),
    rescanned: (answer) => {
      const replays = answer?.replays?.length || 0;
      const results = answer?.battle_results?.length || 0;
      return replays + results
        ? { text: t('settings.folders.found', { replays: num(t.locale, replays), results: num(t.locale, results) }) }
        : { text: t('settings.folders.none'), warn: true };
    },
  });

  return (
    <form class="card settings-card settings-folders" onSubmit={save}>
      <h2>{t('settings.folders')}</h2>
      <p class="muted">{t('settings.folders.about')}</p>
      {!state ? <div class="skeleton settings-skel" /> : (
        <>
          <FolderFields idPrefix="set" value={shown} disabled={busy}
            onInput={edit} />
          <div class="settings-actions">
            <button type="submit" disabled={busy || !draft}>{t('settings.folders.save')}</button>
            {draft ? <button type="button" class="quiet" disabled={busy} onClick={() => setDraft(null)}>{t('settings.folders.cancel')}</button> : null}
            <button type="button" class="quiet" disabled={busy} onClick={rescan}>{t('settings.folders.rescan')}</button>
          </div>
          <p class={'settings-note' + (note?.error ? ' error' : note?.warn ? ' warn' : '')} role="status">
            {note ? serverText(t, note.text) : ''}
          </p>
        </>
      )}
    </form>
  );
}

function LanguageCard() {
  const t = useT();
  const { state, setState } = useAgent();
  const [error, setError] = useState(null);
  const lang = t.lang;
  const change = async (e) => {
    const next = e.currentTarget.value;
    setError(null);
    const before = state;
    // The page speaks the new language at once; the agent's answer confirms it.
    setState({ ...state, config: { ...state.config, ui_lang: next } });
    try {
      const answer = await post('/api/config', { ui_lang: next });
      if (answer?.state) setState(answer.state);
    } catch (err) {
      setState(before);
      setError(err.message);
    }
  };
  return (
    <div class="card settings-card">
      <h2>{t('settings.language')}</h2>
      <label class="settings-lang">
        <span class="muted">{t('settings.language.label')}</span>
        <select id="set-lang" value={lang} onChange={change} disabled={!state}>
          <option value="ru" lang="ru">Русский</option>
          <option value="en" lang="en">English</option>
        </select>
      </label>
      {error ? <p class="error" role="alert">{error}</p> : null}
    </div>
  );
}

function OnboardingCard() {
  const t = useT();
  const { setState } = useAgent();
  const [error, setError] = useState(null);
  const reset = async () => {
    setError(null);
    try {
      const answer = await post('/api/reset');
      if (answer?.state) setState(answer.state);
      go('onboarding');
    } catch (err) {
      setError(err.message);
    }
  };
  return (
    <div class="card settings-card">
      <h2>{t('settings.onboarding')}</h2>
      <p class="muted">{t('settings.onboarding.about')}</p>
      <button type="button" class="quiet" onClick={reset}>{t('settings.onboarding.reset')}</button>
      {error ? <p class="error" role="alert">{error}</p> : null}
    </div>
  );
}
