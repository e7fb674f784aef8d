// The install of an update, shared by the banner under the header and the settings page: both
// show the same attempt, so it lives here, outside either view, for the whole page session.
//
// Phases: idle → starting → opened (the release page was opened in the browser: the player
// installs by hand) or downloading {pct} → verifying → mounted {mount}; failed {error} from any
// step. The agent downloads only where it can install (a disk image on macOS); elsewhere it
// answers "fallback" with the release page's address.
import { useEffect, useState } from 'preact/hooks';
import { get, post } from '../api.js';

export const STATUS_POLL_MS = 1000;

let current = { phase: 'idle' };
const listeners = new Set();
let timer = null;

function set(next) {
  current = next;
  for (const listener of listeners) listener(current);
}

// The download state of the agent in the phase words of this page.
export function phaseOf(download) {
  switch (download?.status) {
    case 'downloading': return { phase: 'downloading', pct: Number(download.pct) || 0 };
    case 'verifying': return { phase: 'verifying' };
    case 'mounted': return { phase: 'mounted', mount: download.mount || '' };
    case 'error': return { phase: 'failed', error: download.error || '' };
    default: return { phase: 'idle' };
  }
}

function running(phase) {
  return phase === 'downloading' || phase === 'verifying';
}

function follow() {
  clearTimeout(timer);
  timer = setTimeout(async () => {
    try {
      set(phaseOf(await get('/api/update/status')));
    } catch (e) {
      set({ phase: 'failed', error: e.message });
    }
    if (running(current.phase)) follow();
  }, STATUS_POLL_MS);
}

export async function install() {
  if (current.phase === 'starting' || running(current.phase)) return;
  set({ phase: 'starting' });
  try {
    const answer = await post('/api/update/install');
    if (answer?.status === 'fallback') {
      if (!answer.url) {
        set({ phase: 'failed', error: '', nolink: true });
        return;
      }
      await get('/api/open', { url: answer.url });
      set({ phase: 'opened', url: answer.url });
      return;
    }
    set(phaseOf(answer));
    if (running(current.phase)) follow();
  } catch (e) {
    set({ phase: 'failed', error: e.message });
  }
}

// After a reload the agent may still be downloading: pick its state up once.
let resumed = false;
export function resume() {
  if (resumed) return;
  resumed = true;
  get('/api/update/status').then((d) => {
    const next = phaseOf(d);
    if (current.phase === 'idle' && next.phase !== 'idle') {
      set(next);
      if (running(next.phase)) follow();
    }
  }).catch(() => {});
}

export function useUpdateInstall() {
  const [state, setState] = useState(current);
  useEffect(() => {
    listeners.add(setState);
    setState(current);
    return () => listeners.delete(setState);
  }, []);
  return state;
}
