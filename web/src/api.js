// The page talks to the agent on its own origin only. Every call answers a value or throws an
// ApiError carrying the server's own message, so a view can show what went wrong in words.

export class ApiError extends Error {
  constructor(message, status, body) {
    super(message);
    this.status = status;
    this.body = body;
  }
}

function query(params) {
  if (!params) return '';
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v !== undefined && v !== null && v !== '') q.set(k, String(v));
  }
  const text = q.toString();
  return text ? '?' + text : '';
}

async function answer(response) {
  const type = response.headers.get('content-type') || '';
  const body = type.includes('json') ? await response.json().catch(() => null) : await response.text();
  if (!response.ok) {
    const message = (body && typeof body === 'object' && (body.error || body.detail)) ||
      (typeof body === 'string' && body) || `HTTP ${response.status}`;
    throw new ApiError(message, response.status, body);
  }
  return body;
}

export async function get(path, params, init) {
  return answer(await fetch(path + query(params), { cache: 'no-store', ...init }));
}

export async function post(path, body) {
  return answer(await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body ?? {}),
  }));
}

// Address of a GET route, for <img src> and links.
export function url(path, params) {
  return path + query(params);
}
