// The first minute: a player with an empty store and a game folder goes through the three links,
// checks the newest battle and arrives at a journal that fills by itself.
import fs from 'node:fs';
import path from 'node:path';
import { expect, screenshot, test, waitForBattles } from './agent.js';

const link = (page, id) => page.locator(`.chain-link[data-link="${id}"]`);
const field = (page, name) => page.locator(`.summary-grid [data-field="${name}"] dd`);

// A replay the client writes with a newer date stamp than every forged one, so the check reads it.
function writeReplay(agent, name, args) {
  const dir = path.join(agent.dava, 'replays');
  fs.mkdirSync(dir, { recursive: true });
  agent.forge('replay', '--out', path.join(dir, name), ...args);
}

test.describe('onboarding', () => {
  test.describe('a new player with a game', () => {
    test.use({ agentOptions: { game: { replays: 3, results: 3 } } });

    test('goes from the chain through the check to the journal', async ({ page, agent, request }) => {
      // Whatever the page shows before the onboarding, it is never the journal.
      await page.addInitScript(() => {
        window.sawJournal = false;
        new MutationObserver(() => {
          if (document.querySelector('nav a[aria-current="page"][href="#/journal"]')) window.sawJournal = true;
        }).observe(document, { subtree: true, childList: true, attributes: true });
      });
      await page.goto(agent.url);
      await expect(page.getByRole('heading', { level: 1 })).toHaveText('Подключение к игре');
      expect(await page.evaluate(() => window.sawJournal)).toBe(false);
      await expect(link(page, 'client')).toHaveClass(/\bok\b/);
      await expect(link(page, 'client').locator('.chain-detail')).toHaveText(path.join(agent.dava, 'replays'));
      await expect(link(page, 'recording')).toHaveClass(/\bok\b/);
      await expect(link(page, 'recording').locator('.chain-detail')).toHaveText(/\.wotbreplay$/);
      await expect(link(page, 'parse')).toHaveClass(/notok/);
      await expect(link(page, 'parse').locator('.chain-detail')).toHaveText('нечего разбирать');
      await expect(link(page, 'parse').locator('.chain-hint')).toHaveText('Проверим на последнем бою, что данные читаются.');
      await screenshot(page, 'onboarding');

      await page.getByRole('button', { name: 'Проверить', exact: true }).click();
      await expect(page.locator('.onboarding-summary')).toBeVisible();
      const verified = (await (await request.get(agent.url + 'api/state')).json()).verified;
      expect(verified.players).toBeGreaterThan(0);
      const n = (v) => new Intl.NumberFormat('ru-RU').format(v);
      const expected = {
        map: verified.map_name,
        tank: verified.tank_name,
        player: verified.nickname,
        damage: n(verified.damage_dealt),
        xp: n(verified.xp_total),
        credits: n(verified.credits_total),
        players: n(verified.players),
        result: { victory: 'Победа', defeat: 'Поражение', draw: 'Ничья' }[verified.result],
        file: verified.file,
      };
      for (const [name, text] of Object.entries(expected)) {
        await expect(field(page, name), name).toHaveText(String(text));
      }
      await expect(page.locator('.onboarding-suspicious')).toHaveCount(0);
      await expect(link(page, 'parse')).toHaveClass(/\bok\b/);
      await expect(link(page, 'parse').locator('.chain-detail'))
        .toHaveText(`${verified.map_name}, урон ${verified.damage_dealt}`);
      await screenshot(page, 'onboarding-verified');

      await page.getByRole('button', { name: 'Готово — к журналу' }).click();
      await expect(page).toHaveURL(/#\/journal$/);
      await waitForBattles(request, agent, 3);
      await expect(page.locator('.status-chip')).toContainText(/в очереди 3|отправлено 3/);
      expect((await (await request.get(agent.url + 'api/state')).json()).onboarding_done).toBe(true);

      // The next start opens the journal, not the onboarding.
      await page.goto(agent.url);
      await expect(page.locator('nav a[aria-current="page"]')).toHaveText('Журнал');
    });

    test('starting over forgets the checked battle', async ({ page, agent }) => {
      await page.goto(agent.url + '#/onboarding');
      await page.getByRole('button', { name: 'Проверить', exact: true }).click();
      await expect(link(page, 'parse')).toHaveClass(/\bok\b/);
      await page.reload();
      // The kept summary is shown after a reload.
      await expect(page.locator('.onboarding-summary')).toBeVisible();
      await page.getByRole('button', { name: 'Начать заново' }).click();
      await expect(link(page, 'parse')).toHaveClass(/notok/);
      await expect(page.locator('.onboarding-summary')).toHaveCount(0);
    });
  });

  // An empty battle: no players, no map, nothing dealt. The warning and the agent's texts about
  // it in both languages.
  const empty = [
    { lang: 'ru', check: 'Проверить', warning: 'выглядит пустым', map: 'карта #0', detail: 'карта #0, урон 0' },
    { lang: 'en', check: 'Check', warning: 'looks empty', map: 'map #0', detail: 'map #0, damage 0' },
  ];
  for (const c of empty) {
    test(`a battle that decodes empty is shown with a clear warning (${c.lang})`, async ({ page, startAgent }) => {
      const agent = await startAgent({
        game: { replays: 1, results: 1 },
        config: { ui_lang: c.lang },
        prepare: (a) => writeReplay(a, '20991231_2359_7_1000000099.wotbreplay', []),
      });
      await page.goto(agent.url + '#/onboarding');
      await page.getByRole('button', { name: c.check, exact: true }).click();
      await expect(page.locator('.onboarding-suspicious')).toBeVisible();
      await expect(page.locator('.onboarding-suspicious')).toContainText(c.warning);
      await expect(field(page, 'players')).toHaveText('0');
      await expect(field(page, 'map')).toHaveText(c.map);
      await expect(link(page, 'parse').locator('.chain-detail')).toHaveText(c.detail);
      await expect(field(page, 'file')).toHaveText('20991231_2359_7_1000000099.wotbreplay');
      if (c.lang === 'ru') await screenshot(page, 'onboarding-suspicious');
      // The warning stays after a reload: it is judged from the kept summary as well.
      await page.reload();
      await expect(page.locator('.onboarding-suspicious')).toBeVisible();
    });
  }

  // The check's refusals are the agent's own words; in English the page gives their English form.
  const refusals = [
    {
      name: 'no battle at all',
      game: { replays: 0, results: 0 },
      prepare: (agent) => fs.mkdirSync(path.join(agent.dava, 'replays'), { recursive: true }),
      ru: 'В папке нет ни одного боя. Включи запись реплеев и сыграй бой.',
      en: 'The folder holds no battle. Turn on replay recording and play a battle.',
    },
    {
      name: 'a battle still running',
      game: { replays: 0, results: 0 },
      prepare: (agent) => writeReplay(agent, '20991231_2359_7_1000000099.wotbreplay', ['--omit-results']),
      ru: 'Похоже, бой ещё не завершён (нет battle_results.dat). Доиграй и нажми снова.',
      en: 'The battle seems not to be finished yet (no battle_results.dat). Finish it and press again.',
    },
  ];
  for (const c of refusals) {
    for (const lang of ['ru', 'en']) {
      test(`the check with ${c.name} shows the agent's reason (${lang})`, async ({ page, startAgent }) => {
        const agent = await startAgent({ game: c.game, prepare: c.prepare, config: { ui_lang: lang } });
        await page.goto(agent.url + '#/onboarding');
        await expect(page.locator('html')).toHaveAttribute('lang', lang);
        await page.getByRole('button', { name: lang === 'ru' ? 'Проверить' : 'Check', exact: true }).click();
        await expect(page.locator('.onboarding-error')).toHaveText(c[lang]);
        await expect(page.locator('.onboarding-summary')).toHaveCount(0);
      });
    }
  }

  test.describe('a game in a folder discovery does not know', () => {
    test('is entered by hand, and the chain follows', async ({ page, startAgent }) => {
      const agent = await startAgent({});
      const elsewhere = path.join(agent.home, 'Games', 'Blitz');
      agent.forge('game', '--out', elsewhere, '--replays', 2, '--results', 2);
      await page.goto(agent.url);
      await expect(link(page, 'client')).toHaveClass(/notok/);
      await expect(link(page, 'client').locator('.chain-detail')).toHaveText('не найдена');
      await expect(link(page, 'client').locator('.chain-hint')).toHaveText('Укажи путь вручную, если игра стоит нестандартно.');
      await expect(link(page, 'recording').locator('.chain-detail')).toHaveText('в папке пусто');

      // Searching again finds nothing and says so.
      await page.getByRole('button', { name: 'Поискать ещё раз' }).click();
      await expect(page.locator('.onboarding-folders [role=status]')).toHaveText('Папки игры не нашлись.');

      await page.getByLabel('Папки реплеев').fill(`  ${path.join(elsewhere, 'replays')}  \n\n`);
      await page.getByLabel(/Папки результатов/).fill(path.join(elsewhere, 'battle_results'));
      await page.getByRole('button', { name: 'Сохранить папки' }).click();
      await expect(link(page, 'client')).toHaveClass(/\bok\b/);
      await expect(link(page, 'client').locator('.chain-detail')).toHaveText(path.join(elsewhere, 'replays'));
      await expect(link(page, 'recording')).toHaveClass(/\bok\b/);
      await expect(page.locator('.onboarding-folders')).toHaveCount(0);

      await page.getByRole('button', { name: 'Проверить', exact: true }).click();
      await expect(page.locator('.onboarding-summary')).toBeVisible();
      await expect(field(page, 'file')).toHaveText(/\.wotbreplay$/);
    });

    test('is shown in English with the English forms of the agent\'s texts', async ({ page, startAgent }) => {
      const agent = await startAgent({ config: { ui_lang: 'en' } });
      await page.goto(agent.url);
      await expect(page.getByRole('heading', { level: 1 })).toHaveText('Connecting to the game');
      const expected = [
        ['client', 'Game folder', 'not found', 'Enter the path by hand if the game is installed in an unusual place.'],
        ['recording', 'Replay recording', 'the folder is empty', 'In the game: Settings → Other → Record replays. It is off by default.'],
        ['parse', 'Battle decoding', 'nothing to decode yet', 'We check on the latest battle that its data can be read.'],
      ];
      for (const [id, label, detail, hint] of expected) {
        await expect(link(page, id).locator('.chain-label')).toHaveText(label);
        await expect(link(page, id).locator('.chain-detail')).toHaveText(detail);
        await expect(link(page, id).locator('.chain-hint')).toHaveText(hint);
      }
      await expect(page.getByLabel('Replay folders')).toBeVisible();
    });
  });
});
