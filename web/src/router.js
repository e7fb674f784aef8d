// The page's address is its hash: "#/journal", "#/battle/123456", "#/settings". A view can be
// linked to, reloaded, and opened in a new tab.
import { useEffect, useState } from 'preact/hooks';

export function parseHash(hash) {
  const text = (hash || '').replace(/^#\/?/, '');
  const [path, search = ''] = text.split('?');
  const parts = path.split('/').filter(Boolean).map(decodeURIComponent);
  return { view: parts[0] || '', arg: parts[1] || null, params: new URLSearchParams(search) };
}

export function href(view, arg, params) {
  let h = '#/' + view;
  if (arg !== undefined && arg !== null) h += '/' + encodeURIComponent(arg);
  if (params) {
    const q = new URLSearchParams(params).toString();
    if (q) h += '?' + q;
  }
  return h;
}

export function go(view, arg, params) {
  location.hash = href(view, arg, params);
}

export function useRoute() {
  const [route, setRoute] = useState(() => parseHash(location.hash));
  useEffect(() => {
    const on = () => setRoute(parseHash(location.hash));
    addEventListener('hashchange', on);
    return () => removeEventListener('hashchange', on);
  }, []);
  return route;
}
