// Settings and status: what is saved reads back the same after a reload, the language switches
// the whole page, the folders are saved and found again, the update banner shows each state of
// an update, and an unreachable server is reported calmly.
import path from 'node:path';
import { expect, screenshot, test, waitForBattles } from './agent.js';

const stateOf = async (request, agent) => (await request.get(agent.url + 'api/state')).json();

test.describe('settings', () => {
  test.describe('switches and language', () => {
    test.use({ agentOptions: { onboarded: true } });

    test('each switch is saved and reads back after a reload', async ({ page, agent, request }) => {
      await page.goto(agent.url + '#/settings');
      const switches = [
        ['notify_session', 'Итог сессии в уведомлении'],
        ['telemetry', 'Анонимная статистика использования'],
        ['send_raw', 'Отправлять исходные данные боя'],
      ];
      for (const [key, label] of switches) {
        const box = page.getByRole('switch', { name: label });
        await expect(box, key).toBeChecked();
        await box.uncheck();
        await expect.poll(async () => (await stateOf(request, agent)).config[key], key).toBe(false);
        await expect(box, key).toBeEnabled();
      }
      await page.reload();
      for (const [key, label] of switches) {
        await expect(page.getByRole('switch', { name: label }), key).not.toBeChecked();
      }
      // Back on, one of them, and the others stay off.
      await page.getByRole('switch', { name: 'Анонимная статистика использования' }).check();
      await expect.poll(async () => (await stateOf(request, agent)).config.telemetry).toBe(true);
      await page.reload();
      await expect(page.getByRole('switch', { name: 'Анонимная статистика использования' })).toBeChecked();
      await expect(page.getByRole('switch', { name: 'Итог сессии в уведомлении' })).not.toBeChecked();
      await expect(page.getByRole('switch', { name: 'Отправлять исходные данные боя' })).not.toBeChecked();
    });

    test('autostart where it cannot work is off and says why', async ({ page, agent }) => {
      await page.goto(agent.url + '#/settings');
      const box = page.getByRole('switch', { name: 'Запускаться вместе с игрой' });
      await expect(box).toBeDisabled();
      await expect(box).not.toBeChecked();
      await expect(page.locator('#set-autostart-about')).toHaveText('На Linux автозапуск не поддерживается: запускай агент сам.');
    });

    test('the language changes every text and the page language, and stays after a reload', async ({ page, agent, request }) => {
      await page.goto(agent.url + '#/settings');
      await expect(page.locator('html')).toHaveAttribute('lang', 'ru');
      await expect(page.getByRole('heading', { level: 1 })).toHaveText('Настройки');
      await page.getByLabel('Язык интерфейса').selectOption('en');
      await expect(page.locator('html')).toHaveAttribute('lang', 'en');
      await expect(page.getByRole('heading', { level: 1 })).toHaveText('Settings');
      await expect(page.locator('nav a[aria-current="page"]')).toHaveText('Settings');
      await expect(page.locator('.status-chip')).toContainText('queued');
      await expect(page).toHaveTitle(/battle journal/);
      await expect.poll(async () => (await stateOf(request, agent)).config.ui_lang).toBe('en');
      // Nothing Russian is left on the settings page in English but the language's own name.
      const text = await page.locator('main').evaluate((main) => {
        const copy = main.cloneNode(true);
        copy.querySelectorAll('option').forEach((o) => o.remove());
        return copy.textContent;
      });
      expect(text).not.toMatch(/[а-яё]/i);
      await screenshot(page, 'settings-en');

      await page.reload();
      await expect(page.locator('html')).toHaveAttribute('lang', 'en');
      await expect(page.getByRole('heading', { level: 1 })).toHaveText('Settings');
      await expect(page.getByLabel('Interface language')).toHaveValue('en');

      await page.getByLabel('Interface language').selectOption('ru');
      await expect(page.getByRole('heading', { level: 1 })).toHaveText('Настройки');
      await page.reload();
      await expect(page.locator('html')).toHaveAttribute('lang', 'ru');
    });

    test("the replay archive's switch and cap are saved, checked and read back", async ({ page, agent, request }) => {
      await page.goto(agent.url + '#/settings');
      const box = page.getByRole('switch', { name: 'Хранить копии реплеев' });
      const cap = page.getByLabel('Место под архив, МБ');
      await expect(box).toBeChecked();
      await expect(cap).toHaveValue('2048');
      await screenshot(page, 'settings-archive');

      await box.uncheck();
      await expect.poll(async () => (await stateOf(request, agent)).config.archive_replays).toBe(false);
      // A value that is no whole number of megabytes is refused in the page and nothing is sent.
      for (const bad of ['-5', '2.5', 'много', '1048577']) {
        await cap.fill(bad);
        await page.getByRole('button', { name: 'Сохранить', exact: true }).click();
        await expect(page.locator('.settings-archive-note'), bad).toHaveText('Нужно целое число от 0 до 1048576.');
        expect((await stateOf(request, agent)).config.archive_max_mb, bad).toBe(2048);
      }
      await cap.fill('500');
      await cap.press('Enter');
      await expect(page.locator('.settings-archive-note')).toHaveText('Сохранено.');
      await expect.poll(async () => (await stateOf(request, agent)).config.archive_max_mb).toBe(500);

      // The agent checks the type itself too.
      const wrong = await request.post(agent.url + 'api/config', { data: { archive_max_mb: '500' } });
      expect(wrong.status()).toBe(400);
      expect((await wrong.json()).error).toMatch(/^archive_max_mb:/);

      await page.reload();
      await expect(box).not.toBeChecked();
      await expect(cap).toHaveValue('500');
      await box.check();
      await expect.poll(async () => (await stateOf(request, agent)).config.archive_replays).toBe(true);
    });

    test('starting the setup again leads to the onboarding', async ({ page, agent, request }) => {
      await page.goto(agent.url + '#/settings');
      await page.getByRole('button', { name: 'Начать подключение заново' }).click();
      await expect(page).toHaveURL(/#\/onboarding$/);
      await expect(page.getByRole('heading', { level: 1 })).toHaveText('Подключение к игре');
      expect((await stateOf(request, agent)).onboarding_done).toBe(false);
    });
  });

  test.describe('status', () => {
    test.use({ agentOptions: { onboarded: true, upload: 'accept', game: { replays: 3, results: 3 } } });

    test('shows the queue, the version and a healthy server', async ({ page, agent, request }) => {
      await waitForBattles(request, agent, 3);
      await page.goto(agent.url + '#/settings');
      await expect(page.locator('.settings-queue [data-status="sent"] dd')).toHaveText('3', { timeout: 20000 });
      await expect(page.locator('.status-chip')).toContainText('отправлено 3');
      await expect(page.locator('.status-chip .status-dot')).toHaveClass(/\bok\b/);
      await expect(page.locator('.settings-health')).toHaveText('Сервер принимает бои.');
      await expect(page.getByText('Ошибок отправки нет.')).toBeVisible();
      await expect(page.getByText('Версия 0.1.15, Linux')).toBeVisible();
      await expect(page.getByText('Это последняя версия.')).toBeVisible();
      await screenshot(page, 'settings');
    });
  });

  test.describe('an unreachable server', () => {
    test.use({ agentOptions: { onboarded: true, upload: 'accept', backend: 'refused', game: { replays: 2, results: 2 } } });

    test('is reported calmly with the last error', async ({ page, agent, request }) => {
      await waitForBattles(request, agent, 2);
      await page.goto(agent.url + '#/settings');
      const chip = page.locator('.status-chip');
      await expect(chip.locator('.status-dot')).toHaveClass(/\bwarn\b/, { timeout: 20000 });
      const health = (await stateOf(request, agent)).health;
      expect(health.backend_ok).toBe(false);
      await expect(chip).toHaveAttribute('title', /^Бои ждут отправки: .+/);
      await expect(page.locator('.settings-health')).toHaveText(/Сервер сейчас не принимает бои/);
      await expect(page.locator('.settings-queue [data-status="pending"] dd')).toHaveText('2');
      await expect(page.locator('.settings-error-text')).not.toBeEmpty();
      await expect(page.locator('.settings-last-error time')).toHaveText(/\d{2}\.\d{2}\.\d{4}, \d{2}:\d{2}/);
      // Calm: a status line, no alert.
      await expect(page.getByRole('alert')).toHaveCount(0);
      await chip.click();
      await expect(page).toHaveURL(/#\/settings$/);
    });
  });

  test.describe('folders', () => {
    test.use({ agentOptions: { onboarded: true, game: { replays: 1, results: 1 } } });

    test('are saved, read back after a reload, and found again', async ({ page, agent, request }) => {
      const found = {
        replays: path.join(agent.dava, 'replays'),
        results: path.join(agent.dava, 'battle_results'),
      };
      const elsewhere = path.join(agent.home, 'Games', 'Blitz');
      agent.forge('game', '--out', elsewhere, '--replays', 1, '--results', 1);
      await page.goto(agent.url + '#/settings');
      const replays = page.getByLabel('Папки реплеев');
      const results = page.getByLabel(/Папки результатов/);
      await expect(replays).toHaveValue(found.replays);
      await expect(results).toHaveValue(found.results);
      const save = page.getByRole('button', { name: 'Сохранить папки' });
      await expect(save).toBeDisabled();

      await replays.fill(`${path.join(elsewhere, 'replays')}\n\n${found.replays}\n`);
      await results.fill(path.join(elsewhere, 'battle_results'));
      await save.click();
      await expect(page.locator('.settings-note')).toHaveText('Папки сохранены.');
      const config = (await stateOf(request, agent));
      expect(config.config.replay_dirs).toEqual([path.join(elsewhere, 'replays'), found.replays]);
      expect(config.chain.results_dirs).toEqual([path.join(elsewhere, 'battle_results')]);
      await page.reload();
      await expect(replays).toHaveValue(`${path.join(elsewhere, 'replays')}\n${found.replays}`);
      await expect(results).toHaveValue(path.join(elsewhere, 'battle_results'));

      await page.getByRole('button', { name: 'Найти заново' }).click();
      await expect(page.locator('.settings-note')).toHaveText('Найдено папок: реплеев 1, результатов 1.');
      await expect(replays).toHaveValue(found.replays);
      await expect(results).toHaveValue(found.results);
      await page.reload();
      await expect(replays).toHaveValue(found.replays);
    });
  });
});

test.describe('update banner', () => {
  const banner = (page) => page.locator('.update-banner');
  // The page asks for the version again shortly after it opens: the agent's first answer only
  // starts the check.
  const settled = (page) => page.waitForResponse((r) => r.url().endsWith('/api/version'), { timeout: 15000 })
    .then(() => page.waitForResponse((r) => r.url().endsWith('/api/version'), { timeout: 15000 }));

  test('is absent while the running version is the newest', async ({ page, startAgent }) => {
    const agent = await startAgent({ onboarded: true });
    const versions = settled(page);
    await page.goto(agent.url + '#/settings');
    await versions;
    await expect(page.getByText('Это последняя версия.')).toBeVisible();
    await expect(banner(page)).toHaveCount(0);
  });

  test('opens the release page where the agent cannot install, and hides for the session', async ({ page, startAgent }) => {
    const url = 'https://korvane.app/download/0.2.0';
    const agent = await startAgent({
      onboarded: true,
      routes: { '/api/wotb/version': { latest: '0.2.0', url, notes: 'Быстрее журнал.' } },
    });
    await page.goto(agent.url);
    await expect(banner(page)).toContainText('Доступна новая версия 0.2.0');
    await expect(banner(page)).toHaveClass(/\binfo\b/);
    await screenshot(page, 'update-banner');
    await banner(page).getByRole('button', { name: 'Обновить' }).click();
    await expect(banner(page)).toContainText('Страница версии открыта в браузере');
    await expect.poll(() => agent.opened()).toContain(url);
    await expect(banner(page).getByRole('button', { name: 'Обновить' })).toHaveCount(0);

    await banner(page).getByRole('button', { name: 'Скрыть до следующего запуска' }).click();
    await expect(banner(page)).toHaveCount(0);
    // After a reload the settings know the update, and the banner stays hidden.
    await page.goto(agent.url + '#/settings');
    await page.reload();
    await expect(page.getByText('Доступна версия 0.2.0.')).toBeVisible();
    await expect(banner(page)).toHaveCount(0);
  });

  const refusals = [
    { name: 'a release page outside the allowed sites', url: 'https://downloads.example.org/korvane', text: 'Обновить не удалось: url not allowed' },
    { name: 'no release page', url: '', text: 'Обновить не удалось: у версии нет страницы загрузки.' },
  ];
  for (const c of refusals) {
    test(`says why it cannot open ${c.name}`, async ({ page, startAgent }) => {
      const agent = await startAgent({ onboarded: true, routes: { '/api/wotb/version': { latest: '0.2.0', url: c.url } } });
      await page.goto(agent.url);
      await banner(page).getByRole('button', { name: 'Обновить' }).click();
      await expect(banner(page).getByRole('alert')).toContainText(c.text);
      expect(agent.opened()).toEqual([]);
      await expect(banner(page).getByRole('button', { name: 'Попробовать снова' })).toBeEnabled();
    });
  }

  test('a mandatory update is marked as such', async ({ page, startAgent }) => {
    const agent = await startAgent({
      onboarded: true,
      routes: { '/api/wotb/version': { latest: '0.2.0', min_supported: '0.2.0', url: 'https://korvane.app/d' } },
    });
    await page.goto(agent.url);
    await expect(banner(page)).toHaveClass(/\bwarn\b/);
    await expect(banner(page)).toContainText('Эта версия больше не поддерживается сервером');
  });

  // The agent downloads and checks a disk image only on macOS, so the test answers the two
  // download routes in the agent's words for the states a Linux agent never reaches.
  const downloads = [
    {
      name: 'a download that ends with the image opened',
      steps: [{ status: 'downloading', pct: 35 }, { status: 'downloading', pct: 80 }, { status: 'verifying' }, { status: 'mounted', mount: '/Volumes/Korvane' }],
      shows: ['Скачиваю обновление: 35%', 'Скачиваю обновление: 80%', 'Проверяю подпись', 'перетащи приложение в «Программы»'],
      button: false,
    },
    {
      name: 'a download whose signature is refused',
      steps: [{ status: 'downloading', pct: 60 }, { status: 'verifying' }, { status: 'error', error: 'подпись не нашей команды — установка отменена' }],
      shows: ['Скачиваю обновление: 60%', 'Проверяю подпись', 'Обновить не удалось: подпись не нашей команды — установка отменена'],
      button: true,
    },
  ];
  for (const c of downloads) {
    test(`shows ${c.name} step by step`, async ({ page, startAgent }) => {
      const agent = await startAgent({
        onboarded: true,
        routes: { '/api/wotb/version': { latest: '0.2.0', url: 'https://korvane.app/d', download_url: 'https://korvane.app/d.dmg' } },
      });
      // Each state is answered until the page has shown it; then the next poll gets the next one.
      let step = -1;
      await page.route('**/api/update/install', (route) => route.fulfill({ json: { status: 'downloading', pct: 0 } }));
      await page.route('**/api/update/status', (route) => route.fulfill({ json: step < 0 ? { status: 'idle' } : c.steps[step] }));
      await page.goto(agent.url);
      await banner(page).getByRole('button', { name: 'Обновить' }).click();
      for (let i = 0; i < c.steps.length; i++) {
        step = i;
        await expect(banner(page)).toContainText(c.shows[i]);
        if (c.steps[i].pct !== undefined) {
          await expect(banner(page).locator('progress')).toHaveAttribute('value', String(c.steps[i].pct));
          await expect(banner(page).getByRole('button', { name: 'Обновить' })).toBeDisabled();
        }
      }
      await expect(banner(page).getByRole('button')).toHaveCount(c.button ? 2 : 1);
    });
  }
});
