// The accounts that appear as authors in the journal, most battles first. One computer may carry
// battles of several accounts (a second account, a sibling's); the insights are per account.
export function ownersOf(rows) {
  const byId = new Map();
  for (const row of rows || []) {
    const id = row?.owner_id;
    if (id === null || id === undefined || id === '' || String(id) === '0') continue;
    const key = String(id);
    let o = byId.get(key);
    if (!o) {
      o = { id: key, name: null, battles: 0 };
      byId.set(key, o);
    }
    o.battles += 1;
    // Rows come newest first: the first name seen is the account's current one.
    if (!o.name && row.owner) o.name = row.owner;
  }
  // Stable: equal counts keep the order of first appearance (the most recent account first).
  return [...byId.values()].sort((a, b) => b.battles - a.battles);
}
