// A text for a key built from a value the agent answers (a status, a room, an error code): the
// page's own words when it has them, else `fallback` (usually the value itself) instead of the
// bare key.
export function textOr(t, key, fallback) {
  const text = t(key);
  return text === key ? fallback : text;
}
