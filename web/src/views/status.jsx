// The agent's state at a glance in the header (queue counts and a health dot that leads to the
// settings) and the banner that offers a newer version under it.
import { useEffect, useState } from 'preact/hooks';
import { useAgent } from '../agent.jsx';
import { get } from '../api.js';
import { num } from '../format.js';
import { register, useT } from '../i18n.js';
import { href } from '../router.js';
import { install, resume, useUpdateInstall } from './update.js';
import './status.css';

register({
  ru: {
    'status.queued': 'в очереди {n}',
    'status.sent': 'отправлено {n}',
    'status.title.ok': 'Сервер принимает бои. Настройки и состояние — по щелчку.',
    'status.title.waiting': 'Бои ждут отправки: {error}',
    'status.title.offline': 'Агент не отвечает',
    'update.available': 'Доступна новая версия {latest}',
    'update.mandatory': 'Эта версия больше не поддерживается сервером — обнови, чтобы бои отправлялись.',
    'update.install': 'Обновить',
    'update.retry': 'Попробовать снова',
    'update.dismiss': 'Скрыть до следующего запуска',
    'update.starting': 'Запускаю обновление…',
    'update.opened': 'Страница версии открыта в браузере: скачай и установи её оттуда.',
    'update.downloading': 'Скачиваю обновление: {pct}',
    'update.verifying': 'Скачано. Проверяю подпись…',
    'update.mounted': 'Готово: открыто окно с новой версией — перетащи приложение в «Программы».',
    'update.failed': 'Обновить не удалось: {error}',
    'update.nolink': 'Обновить не удалось: у версии нет страницы загрузки.',
    'update.link': 'Адрес страницы: {url}',
    'update.notes': 'Что нового',
    'update.progress': 'Загрузка обновления',
  },
  en: {
    'status.queued': '{n} queued',
    'status.sent': '{n} sent',
    'status.title.ok': 'The server accepts battles. Click for settings and status.',
    'status.title.waiting': 'Battles are waiting to be sent: {error}',
    'status.title.offline': 'The agent is not answering',
    'update.available': 'New version {latest} is available',
    'update.mandatory': 'The server no longer supports this version — update so that battles keep being sent.',
    'update.install': 'Update',
    'update.retry': 'Try again',
    'update.dismiss': 'Hide until the next start',
    'update.starting': 'Starting the update…',
    'update.opened': 'The release page is open in the browser: download and install the new version from there.',
    'update.downloading': 'Downloading the update: {pct}',
    'update.verifying': 'Downloaded. Checking the signature…',
    'update.mounted': 'Done: a window with the new version is open — drag the application into Applications.',
    'update.failed': 'The update failed: {error}',
    'update.nolink': 'The update failed: the release has no download page.',
    'update.link': 'Page address: {url}',
    'update.notes': 'What is new',
    'update.progress': 'Update download',
  },
});

// Texts the agent answers in Russian, with their English form.
const SERVER_TEXTS = {
  'обновления нет': 'there is no update',
};

export function serverText(t, text) {
  if (t.lang !== 'ru' && SERVER_TEXTS[text]) return SERVER_TEXTS[text];
  return text;
}

export function StatusChip() {
  const t = useT();
  const { pulse, offline } = useAgent();
  const queue = pulse?.queue || {};
  const health = pulse?.health;
  const error = health?.last_error?.error;
  let tone = 'none';
  let title = t('status.title.offline');
  if (pulse && !offline) {
    tone = health?.backend_ok === false ? 'warn' : 'ok';
    title = tone === 'ok' ? t('status.title.ok') : t('status.title.waiting', { error: error || '—' });
  }
  return (
    <a class="status-chip" href={href('settings')} title={title}
      data-tone={tone}>
      <span class={'status-dot ' + tone} aria-hidden="true" />
      {pulse ? (
        <span class="status-counts">
          <span>{t('status.queued', { n: num(t.locale, queue.pending || 0) })}</span>
          <span class="status-sent"><span class="faint"> · </span>{t('status.sent', { n: num(t.locale, queue.sent || 0) })}</span>
        </span>
      ) : <span class="status-counts skeleton" />}
    </a>
  );
}

// The check for a newer version runs in the agent's background when the page first asks for the
// version, so its answer shows in a later request: ask again shortly after, then now and then.
const VERSION_RECHECK_MS = [2000, 600000];

function useVersionRecheck() {
  const { setVersion } = useAgent();
  useEffect(() => {
    let stopped = false;
    let timer = null;
    let step = 0;
    const again = () => {
      timer = setTimeout(async () => {
        try {
          const v = await get('/api/version');
          if (!stopped) setVersion(v);
        } catch { /* the pulse shows the agent offline; the banner keeps what it knew */ }
        step = Math.min(step + 1, VERSION_RECHECK_MS.length - 1);
        if (!stopped) again();
      }, VERSION_RECHECK_MS[step]);
    };
    again();
    return () => { stopped = true; clearTimeout(timer); };
  }, [setVersion]);
}

const DISMISS_KEY = 'korvane.update.dismissed';

function dismissedVersion() {
  try { return sessionStorage.getItem(DISMISS_KEY); } catch { return null; }
}

export function UpdateBanner() {
  const t = useT();
  const { version } = useAgent();
  const update = version?.update;
  const [dismissed, setDismissed] = useState(dismissedVersion);
  useVersionRecheck();
  useEffect(() => { if (update?.latest) resume(); }, [update?.latest]);

  if (!update?.latest || dismissed === update.latest) return null;
  const dismiss = () => {
    try { sessionStorage.setItem(DISMISS_KEY, update.latest); } catch { /* kept for this view only */ }
    setDismissed(update.latest);
  };
  return (
    <div class={'banner update-banner ' + (update.mandatory ? 'warn' : 'info')} role="region"
      aria-label={t('update.available', { latest: update.latest })}>
      <div class="update-text">
        <strong>{t('update.available', { latest: update.latest })}</strong>
        {update.mandatory && <span class="update-mandatory">{t('update.mandatory')}</span>}
      </div>
      <UpdateAction update={update} />
      <button type="button" class="quiet update-dismiss" onClick={dismiss} aria-label={t('update.dismiss')}
        title={t('update.dismiss')}>×</button>
    </div>
  );
}

// The install button and the progress of the attempt; the banner and the settings both show it.
export function UpdateAction({ update }) {
  const t = useT();
  const attempt = useUpdateInstall();
  const { phase } = attempt;
  const busy = phase === 'starting' || phase === 'downloading' || phase === 'verifying';
  let line = null;
  if (phase === 'starting') line = <span class="update-state">{t('update.starting')}</span>;
  if (phase === 'opened') line = <span class="update-state">{t('update.opened')}</span>;
  if (phase === 'downloading') {
    const pct = Math.max(0, Math.min(100, attempt.pct));
    line = (
      <span class="update-state">
        <span>{t('update.downloading', { pct: pct + '%' })}</span>
        <progress max="100" value={pct} aria-label={t('update.progress')} />
      </span>
    );
  }
  if (phase === 'verifying') line = <span class="update-state">{t('update.verifying')}</span>;
  if (phase === 'mounted') line = <span class="update-state">{t('update.mounted')}</span>;
  if (phase === 'failed') {
    line = (
      <span class="update-state error" role="alert">
        {attempt.nolink ? t('update.nolink') : t('update.failed', { error: serverText(t, attempt.error) || '—' })}
        {update?.url ? <span class="update-url">{' '}{t('update.link', { url: update.url })}</span> : null}
      </span>
    );
  }
  const done = phase === 'opened' || phase === 'mounted';
  return (
    <div class="update-action" aria-live="polite">
      {line}
      {!done && (
        // Busy, the button stays focusable (a disabled one drops the keyboard's focus) and
        // install() ignores a second press.
        <button type="button" onClick={install} aria-disabled={busy ? 'true' : undefined}>
          {phase === 'failed' ? t('update.retry') : t('update.install')}
        </button>
      )}
    </div>
  );
}
