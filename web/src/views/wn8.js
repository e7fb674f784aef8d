// The WN8 rating: how a player's results compare with what is expected of each tank, weighted
// into one number. Expected values come per tank from the agent's reference (/api/wn8); over
// several battles they are summed per battle played, so a tier X battle weighs more than a tier V.

// Which reference a battle is measured against: Lesta's servers have their own tanks and values.
export function wn8Region(server) {
  return String(server || '').toUpperCase() === 'LESTA' ? 'LESTA' : 'WG';
}

// The formula over totals. `actual` holds sums over the counted battles: damage, frags, spot,
// def and wins (count); `expected` the matching sums of the tanks' expected values, with winrate
// summed in percent as the reference gives it. Returns null when nothing is expected of the
// battles (no battle counted, or the expected damage is 0): the rating then means nothing.
export function wn8(actual, expected) {
  if (!(expected.damage > 0)) return null;
  const ratio = (a, e) => (e > 0 ? a / e : 0);
  const rDamage = ratio(actual.damage, expected.damage);
  const rSpot = ratio(actual.spot, expected.spot);
  const rFrag = ratio(actual.frags, expected.frags);
  const rDef = ratio(actual.def, expected.def);
  const rWin = ratio(100 * actual.wins, expected.winrate);

  const rWinC = Math.max(0, (rWin - 0.71) / (1 - 0.71));
  const rDamageC = Math.max(0, (rDamage - 0.22) / (1 - 0.22));
  const rFragC = Math.max(0, Math.min(rDamageC + 0.2, (rFrag - 0.12) / (1 - 0.12)));
  const rSpotC = Math.max(0, Math.min(rDamageC + 0.1, (rSpot - 0.38) / (1 - 0.38)));
  const rDefC = Math.max(0, Math.min(rDamageC + 0.1, (rDef - 0.10) / (1 - 0.10)));

  return 980 * rDamageC
    + 210 * rDamageC * rFragC
    + 155 * rFragC * rSpotC
    + 75 * rDefC * rFragC
    + 145 * Math.min(1.8, rWinC);
}

const n = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// WN8 of a set of journal rows. `expectedByRegion` maps "WG"/"LESTA" to the /api/wn8 `expected`
// map (tank id as decimal text → {damage, frags, spot, def, winrate}); a region not loaded yet
// is simply missing. Battles whose tank has no expected values are left out and counted in
// `skipped`, so the page can say the rating covers fewer battles than the session.
export function wn8OfBattles(rows, expectedByRegion) {
  const actual = { damage: 0, frags: 0, spot: 0, def: 0, wins: 0 };
  const expected = { damage: 0, frags: 0, spot: 0, def: 0, winrate: 0 };
  let counted = 0;
  let skipped = 0;
  for (const row of rows) {
    const table = expectedByRegion?.[wn8Region(row.server)];
    const e = row.tank_id === null || row.tank_id === undefined ? null : table?.[String(row.tank_id)];
    if (!e) { skipped += 1; continue; }
    counted += 1;
    actual.damage += n(row.damage_dealt);
    actual.frags += n(row.kills);
    actual.spot += n(row.spotted);
    actual.def += n(row.def_points);
    actual.wins += row.result === 'victory' ? 1 : 0;
    expected.damage += n(e.damage);
    expected.frags += n(e.frags);
    expected.spot += n(e.spot);
    expected.def += n(e.def);
    expected.winrate += n(e.winrate);
  }
  return { value: counted ? wn8(actual, expected) : null, counted, skipped };
}

// The usual colour bands of the rating, from weak to unique.
export function wn8Band(value) {
  if (value === null || value === undefined) return 'none';
  if (value < 300) return 'b0';
  if (value < 750) return 'b1';
  if (value < 1200) return 'b2';
  if (value < 1800) return 'b3';
  if (value < 2450) return 'b4';
  if (value < 2900) return 'b5';
  return 'b6';
}
