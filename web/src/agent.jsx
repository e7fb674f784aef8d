// What the whole page knows about the agent: the state (journal rows, chain, queue, settings), the
// latest pulse, and the reference data every view draws names from. One provider polls; views
// read it through useAgent() and call refresh() after an action of their own.
import { createContext } from 'preact';
import { useCallback, useContext, useEffect, useRef, useState } from 'preact/hooks';
import { get } from './api.js';

const AgentContext = createContext(null);

export const PULSE_MS = 2000;
const TANKS_RETRY_MS = 30000;

export function AgentProvider({ children }) {
  const [state, setState] = useState(null);
  const [pulse, setPulse] = useState(null);
  const [offline, setOffline] = useState(false);
  const [tanks, setTanks] = useState({});
  const [version, setVersion] = useState(null);
  const seen = useRef(null);
  const loading = useRef(null);

  const loadState = useCallback(() => {
    // One request at a time: a slow state on a large history must not pile up behind the pulse.
    if (!loading.current) {
      loading.current = get('/api/state')
        .then((s) => { setState(s); setOffline(false); return s; })
        .catch(() => { setOffline(true); })
        .finally(() => { loading.current = null; });
    }
    return loading.current;
  }, []);

  useEffect(() => {
    let stopped = false;
    let timer = null;
    const tick = async () => {
      try {
        const p = await get('/api/pulse');
        if (stopped) return;
        setPulse(p);
        setOffline(false);
        const mark = `${p.n}|${p.t}`;
        if (mark !== seen.current) {
          seen.current = mark;
          await loadState();
        }
      } catch {
        if (!stopped) setOffline(true);
      }
      if (!stopped) timer = setTimeout(tick, PULSE_MS);
    };
    tick();
    return () => { stopped = true; clearTimeout(timer); };
  }, [loadState]);

  useEffect(() => {
    let stopped = false;
    let timer = null;
    const load = async () => {
      try {
        const answer = await get('/api/tanks');
        if (stopped) return;
        const map = answer?.tanks || {};
        setTanks(map);
        if (Object.keys(map).length) return;
      } catch { /* the reference stays empty; names fall back to ids */ }
      if (!stopped) timer = setTimeout(load, TANKS_RETRY_MS);
    };
    load();
    get('/api/version').then((v) => { if (!stopped) setVersion(v); }).catch(() => {});
    return () => { stopped = true; clearTimeout(timer); };
  }, []);

  const value = { state, setState, pulse, offline, tanks, version, setVersion, refresh: loadState };
  return <AgentContext.Provider value={value}>{children}</AgentContext.Provider>;
}

export function useAgent() {
  return useContext(AgentContext);
}

// A tank's record from the reference, or null. Keys of the reference are decimal text.
export function tankOf(tanks, id) {
  if (id === null || id === undefined) return null;
  return tanks[String(id)] || null;
}
