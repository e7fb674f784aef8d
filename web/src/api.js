// The page talks to the agent on its own origin only. Every call answers a value or throws an
// ApiError carrying the server's own message, so a view can show what went wrong in words.
//
// Every call carries the page's marker header: the routes that act on the desktop (opening a link,
// starting the game) answer only calls that carry it, which another site's page cannot send
// without a preflight the agent never grants. Calls go through get/post here, never bare fetch.
const MARKER = { 'X-Korvane-Page': '1' };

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
  return answer(await fetch(path + query(params), { cache: 'no-store', ...init, headers: { ...MARKER, ...init?.headers } }));
}

export async function post(path, body) {
  return answer(await fetch(path, {
    method: 'POST',
    headers: { ...MARKER, 'Content-Type': 'application/json' },
    body: JSON.stringify(body ?? {}),
  }));
}

// Address of a GET route, for <img src> and links.
export function url(path, params) {
  return path + query(params);
}

// A picture route's bytes as a Blob, or null when the agent has none (its empty 404): for pictures
// a script draws or keeps (the map under a path, medal icons fetched once per page).
export async function picture(path, params) {
  const response = await fetch(path + query(params), { cache: 'no-store', headers: MARKER });
  if (!response.ok) return null;
  const blob = await response.blob();
  return blob.size ? blob : null;
}
