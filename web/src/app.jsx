// The page's frame: header with the navigation and the agent's status, then the current view.
import { useEffect } from 'preact/hooks';
import { AgentProvider, useAgent } from './agent.jsx';
import { LangContext, pageLang, register, useT } from './i18n.js';
import { href, useRoute } from './router.js';
import { Journal } from './views/journal.jsx';
import { BattleDetail } from './views/battle.jsx';
import { Sessions } from './views/sessions.jsx';
import { Insights } from './views/insights.jsx';
import { Replays } from './views/replays.jsx';
import { Community } from './views/community.jsx';
import { Settings } from './views/settings.jsx';
import { Onboarding } from './views/onboarding.jsx';
import { StatusChip, UpdateBanner } from './views/status.jsx';

register({
  ru: {
    'app.title': 'Korvane — журнал боёв',
    'nav.journal': 'Журнал', 'nav.sessions': 'Сессии', 'nav.insights': 'Аналитика',
    'nav.replays': 'Реплеи', 'nav.community': 'Сообщество', 'nav.settings': 'Настройки',
    'nav.onboarding': 'Подключение', 'nav.label': 'Разделы',
    'app.offline': 'Агент не отвечает. Страница переподключится сама, как только он снова запустится.',
    'app.loading': 'Загрузка…',
  },
  en: {
    'app.title': 'Korvane — battle journal',
    'nav.journal': 'Journal', 'nav.sessions': 'Sessions', 'nav.insights': 'Insights',
    'nav.replays': 'Replays', 'nav.community': 'Community', 'nav.settings': 'Settings',
    'nav.onboarding': 'Setup', 'nav.label': 'Sections',
    'app.offline': 'The agent is not answering. The page reconnects by itself as soon as it runs again.',
    'app.loading': 'Loading…',
  },
});

const VIEWS = ['journal', 'sessions', 'insights', 'replays', 'community', 'settings', 'onboarding'];

function Nav({ current }) {
  const t = useT();
  return (
    <nav class="nav" aria-label={t('nav.label')}>
      {VIEWS.map((v) => (
        <a key={v} href={href(v)} class={'nav-item' + (current === v ? ' active' : '')}
          aria-current={current === v ? 'page' : undefined}>{t('nav.' + v)}</a>
      ))}
    </nav>
  );
}

function Frame() {
  const { state, offline } = useAgent();
  const route = useRoute();
  const lang = pageLang(state?.config?.ui_lang);

  useEffect(() => {
    document.documentElement.lang = lang;
  }, [lang]);

  let view = route.view;
  if (!VIEWS.includes(view) && view !== 'battle') {
    // Without a view in the address the state decides, so the page waits for it: a new player
    // must not see an empty journal flash before the onboarding.
    view = !state ? null : !state.onboarding_done ? 'onboarding' : 'journal';
  }
  const nav = view === 'battle' ? 'journal' : view;

  // A new view opens at its top; the journal puts back its own place when the player returns to it.
  useEffect(() => {
    if (view && view !== 'journal') window.scrollTo(0, 0);
  }, [view, route.arg]);

  return (
    <LangContext.Provider value={lang}>
      <Title />
      <header class="top">
        <a class="brand" href={href('journal')}>Korvane</a>
        <Nav current={nav} />
        <StatusChip />
      </header>
      <UpdateBanner />
      {offline && <Offline />}
      <main class="main" id="main">
        {view === 'journal' && <Journal />}
        {view === 'battle' && <BattleDetail id={route.arg} />}
        {view === 'sessions' && <Sessions />}
        {view === 'insights' && <Insights />}
        {view === 'replays' && <Replays />}
        {view === 'community' && <Community tab={route.arg} />}
        {view === 'settings' && <Settings />}
        {view === 'onboarding' && <Onboarding />}
      </main>
    </LangContext.Provider>
  );
}

function Title() {
  const t = useT();
  useEffect(() => { document.title = t('app.title'); }, [t.lang]);
  return null;
}

function Offline() {
  const t = useT();
  return <div class="banner warn" role="status">{t('app.offline')}</div>;
}

export function App() {
  return (
    <AgentProvider>
      <Frame />
    </AgentProvider>
  );
}
