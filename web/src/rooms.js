// The game's room types in the player's language: a full name for headings and summaries, and a
// short one for the journal's narrow column. A code the page does not know is shown as the game
// wrote it; a room known only by its number reads "type N".
import { register } from './i18n.js';

// code: [Russian, Russian short, English, English short]
const ROOMS = {
  any: ['Любой бой', 'Любой', 'Any battle', 'Any'],
  regular: ['Обычный бой', 'Обычный', 'Regular battle', 'Regular'],
  training_room: ['Тренировочная комната', 'Тренировка', 'Training room', 'Training room'],
  tournament: ['Турнир', 'Турнир', 'Tournament', 'Tournament'],
  quick_tournament: ['Быстрый турнир', 'Быстрый турнир', 'Quick tournament', 'Quick tournament'],
  rating: ['Рейтинговый бой', 'Рейтинговый', 'Rating battle', 'Rating'],
  mad_games: ['Безумные игры', 'Безумные игры', 'Mad Games', 'Mad Games'],
  realistic: ['Реалистичный бой', 'Реалистичный', 'Realistic battle', 'Realistic'],
  uprising: ['Восстание', 'Восстание', 'Uprising', 'Uprising'],
  gravity: ['Гравитация', 'Гравитация', 'Gravity', 'Gravity'],
  skirmish: ['Стычка', 'Стычка', 'Skirmish', 'Skirmish'],
  burning_games: ['Горящие игры', 'Горящие игры', 'Burning Games', 'Burning Games'],
  event: ['Событие', 'Событие', 'Event', 'Event'],
};

export const ROOM_CODES = Object.keys(ROOMS);

const ru = { 'room.number': 'Тип боя {n}', 'room.short.number': 'Тип №{n}' };
const en = { 'room.number': 'Battle type {n}', 'room.short.number': 'Type #{n}' };
for (const [code, [ruFull, ruShort, enFull, enShort]] of Object.entries(ROOMS)) {
  ru['room.' + code] = ruFull;
  ru['room.short.' + code] = ruShort;
  en['room.' + code] = enFull;
  en['room.short.' + code] = enShort;
}
register({ ru, en });

// The name of a room type (`room`, the game's code), or of its number when the code is missing;
// empty text when there is neither.
export function roomName(t, room, number, short = false) {
  const prefix = short ? 'room.short.' : 'room.';
  if (typeof room === 'string' && room) return room in ROOMS ? t(prefix + room) : room;
  if (number !== null && number !== undefined && number !== '' && Number.isFinite(Number(number))) {
    return t(prefix + 'number', { n: number });
  }
  return '';
}
