// The agent writes the onboarding chain and the check's refusals in Russian. The page shows them
// as they come, and in English it shows the English form of the texts it knows; an unknown text
// (a folder path, a file name, a decoder's message) stays as written.
const ENGLISH = {
  'Папка клиента': 'Game folder',
  'Запись реплеев': 'Replay recording',
  'Разбор боя': 'Battle decoding',
  'не найдена': 'not found',
  'в папке пусто': 'the folder is empty',
  'нечего разбирать': 'nothing to decode yet',
  'Укажи путь вручную, если игра стоит нестандартно.':
    'Enter the path by hand if the game is installed in an unusual place.',
  'Разреши доступ: Параметры Windows → Конфиденциальность и защита → Файловая система → включи доступ для этого приложения. Либо укажи путь вручную.':
    'Allow access: Windows Settings → Privacy & security → File system → turn on access for this app. Or enter the path by hand.',
  'В игре: Настройки → Прочее → Запись реплеев. По умолчанию выключена.':
    'In the game: Settings → Other → Record replays. It is off by default.',
  'Проверим на последнем бою, что данные читаются.':
    'We check on the latest battle that its data can be read.',
  'Похоже, бой ещё не завершён (нет battle_results.dat). Доиграй и нажми снова.':
    'The battle seems not to be finished yet (no battle_results.dat). Finish it and press again.',
  'В папке нет ни одного боя. Включи запись реплеев и сыграй бой.':
    'The folder holds no battle. Turn on replay recording and play a battle.',
};

// The "parse" link's detail: the map's name and the damage of the checked battle.
const DAMAGE = /^(.*), урон (\S+)$/;
// A map the agent has no name for: "карта #7".
const MAP_NUMBER = /^карта #(-?\d+)$/;

export function mapText(lang, name) {
  if (lang === 'ru' || typeof name !== 'string') return name;
  const m = MAP_NUMBER.exec(name);
  return m ? `map #${m[1]}` : name;
}

export function chainText(lang, text) {
  if (typeof text !== 'string') return text === null || text === undefined ? '' : String(text);
  if (lang === 'ru') return text;
  if (ENGLISH[text]) return ENGLISH[text];
  const damage = DAMAGE.exec(text);
  if (damage) return `${mapText(lang, damage[1])}, damage ${damage[2]}`;
  return text;
}

// The agent answers whether a fresh check looks empty; a summary kept from an earlier check is
// judged by the same rule: no players, or damage and experience both the number 0.
export function isSuspicious(battle) {
  if (!battle) return false;
  return !battle.players || (battle.damage_dealt === 0 && battle.xp_total === 0);
}
