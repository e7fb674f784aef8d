// A stand-in for the maker's backend on loopback: the tank reference, the catalogues, the WN8
// expected values, the community views, sharing, uploads and the version check. Each answer is a
// plain value or a function (req, url, body) → {status, json} | value, so a test can replace any
// route for its own case: startBackend({ '/api/wotb/leaderboard': { status: 500, json: {...} } }).
import http from 'node:http';

// Tank ids used by the fixture generators (store, game and simulated battles) and the demo.
const TANKS = [
  [1, 'T-34', 'mediumTank', 5, 'ussr'], [17, 'Pz.Kpfw. IV', 'mediumTank', 6, 'germany'],
  [2049, 'A-20', 'lightTank', 4, 'ussr'], [3329, 'MS-1', 'lightTank', 1, 'ussr'],
  [14609, 'Leopard 1', 'mediumTank', 10, 'germany'], [60417, 'Object 268', 'AT-SPG', 10, 'ussr'],
  [3649, 'IS-7', 'heavyTank', 10, 'ussr'], [5137, 'Tiger II', 'heavyTank', 8, 'germany'],
  [20241, 'Cromwell', 'mediumTank', 6, 'uk'], [54289, 'Löwe', 'heavyTank', 8, 'germany'],
  [8737, 'T-54', 'mediumTank', 9, 'ussr'], [13825, 'T29', 'heavyTank', 7, 'usa'],
  [51985, 'Type 59', 'mediumTank', 8, 'china'], [2817, 'KV-1', 'heavyTank', 5, 'ussr'],
  [4385, 'M4 Sherman', 'mediumTank', 5, 'usa'], [6417, 'T-28', 'mediumTank', 4, 'ussr'],
  [60737, 'SU-152', 'AT-SPG', 7, 'ussr'], [12049, 'Hellcat', 'AT-SPG', 7, 'usa'],
  [7169, 'IS', 'heavyTank', 7, 'ussr'],
];

export const tankList = TANKS.map(([tankId, name, type, tier, nation]) => ({
  tankId, name, type, tier, nation, isPremium: tankId === 51985 || tankId === 54289, isCollectible: false,
}));

const ACHIEVEMENTS = ['warrior', 'invader', 'defender', 'steelwall', 'supporter', 'scout', 'mainGun',
  'markOfMastery', 'markOfMasteryI', 'markOfMasteryII', 'markOfMasteryIII', 'medalKay', 'medalRadleyWalters', 'medalPascucci'];

function achievements(lang) {
  return ACHIEVEMENTS.map((id) => ({
    achievementId: id,
    translations: {
      ru: { name: 'Медаль ' + id, description: 'Описание ' + id, condition: 'Условие ' + id },
      en: { name: 'Medal ' + id, description: 'About ' + id, condition: 'Condition ' + id },
    },
    iconUrl: null,
    lang,
  }));
}

const STRIPES = ['sniper', 'killer', 'punisher', 'duelist', 'spotter', 'survivor'].map((id) => ({
  id,
  name: { ru: 'Нашивка ' + id, en: 'Stripe ' + id },
  description: { ru: 'Про ' + id, en: 'About ' + id },
  tiers: ['common', 'rare', 'epic', 'legendary'].map((rarity, i) => ({
    rarity, rarityName: { ru: 'ранг ' + (i + 1), en: 'rank ' + (i + 1) },
    ribbonColor: ['#8a8a8a', '#3f7fbf', '#9a4fd0', '#e0a030'][i], condition: { ru: 'условие', en: 'condition' },
  })),
}));

const WN8 = TANKS.map(([tankId, , , tier]) => ({
  tankId, expDamage: 300 + tier * 180, expFrags: 0.8 + tier * 0.02, expSpot: 1.1, expDef: 0.7, expWinrate: 51.5,
}));

function defaults() {
  return {
    '/api/wotb/tankopedia': { tanks: tankList },
    '/api/wotb/stripes': STRIPES,
    '/api/wotb/achievements': (req, url) => ({ achievements: achievements(url.searchParams.get('lang')) }),
    '/api/wn8/expected/blitz': { tanks: WN8 },
    '/api/wotb/battles': { ok: true },
    '/api/wotb/telemetry': { ok: true },
    '/api/wotb/version': { latest: '0.1.15' },
    '/api/share': (req, url, body) => ({ ok: true, url: 'https://korvane.example/s/abc123', received: Object.keys(body || {}) }),
    '/api/wotb/leaderboard': {
      items: [
        { rank: 1, nickname: 'Ravenfield', server: 'EN', battles: 412, winrate: 61.2, avg_damage: 2310 },
        { rank: 2, nickname: 'tundra_fox', server: 'EN', battles: 388, winrate: 58.9, avg_damage: 2244 },
        { rank: 3, nickname: 'HullDown42', server: 'NA', battles: 501, winrate: 57.1, avg_damage: 2101 },
      ],
    },
  };
}

// Starts the double on a free loopback port. Answers a route missing from the table with 404.
// `requests` records every request (method, path, query, body) for the tests to check.
export async function startBackend(overrides = {}) {
  const routes = { ...defaults(), ...overrides };
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      const raw = Buffer.concat(chunks).toString('utf8');
      let body = null;
      try { body = raw ? JSON.parse(raw) : null; } catch { body = raw; }
      requests.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), body });
      let route = routes[url.pathname];
      if (route === undefined && /^\/api\/wotb\/tankopedia\/\d+\/image\//.test(url.pathname)) route = routes['tank-image'];
      let answer = typeof route === 'function' ? await route(req, url, body) : route;
      if (answer === undefined) answer = { status: 404, json: { error: 'not found' } };
      const framed = answer && typeof answer === 'object' && 'status' in answer && ('json' in answer || 'body' in answer);
      const status = framed ? answer.status : 200;
      if (framed && 'body' in answer) {
        res.writeHead(status, { 'Content-Type': answer.type || 'application/octet-stream' });
        res.end(answer.body);
      } else {
        const text = JSON.stringify(framed ? answer.json : answer);
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(text);
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    routes,
    requests,
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); }),
  };
}

// A loopback address that refuses every connection: a port that was free a moment ago.
export async function refusedBase() {
  const server = http.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  await new Promise((resolve) => server.close(resolve));
  return `http://127.0.0.1:${port}`;
}
