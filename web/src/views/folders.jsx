// The two folder lists the agent reads battles from, edited as text (one folder per line); the
// settings and the onboarding share it.
import { useState } from 'preact/hooks';
import { useAgent } from '../agent.jsx';
import { post } from '../api.js';
import { register, useT } from '../i18n.js';

register({
  ru: {
    'folders.replays': 'Папки реплеев',
    'folders.results': 'Папки результатов боёв (battle_results)',
    'folders.placeholder': 'по одной папке в строке',
  },
  en: {
    'folders.replays': 'Replay folders',
    'folders.results': 'Battle result folders (battle_results)',
    'folders.placeholder': 'one folder per line',
  },
});

export function foldersText(list) {
  return Array.isArray(list) ? list.join('\n') : '';
}

// Blank lines and the blanks around a path are typing, not folders.
export function foldersFromText(text) {
  return (text || '').split(/\r?\n/).map((line) => line.trim()).filter(Boolean);
}

export function FolderFields({ idPrefix, value, disabled, onInput }) {
  const t = useT();
  const rows = (text) => Math.min(6, Math.max(2, (text.match(/\n/g) || []).length + 1));
  return (
    <div class="folder-fields">
      <label for={`${idPrefix}-replay-dirs`}>{t('folders.replays')}</label>
      <textarea id={`${idPrefix}-replay-dirs`} rows={rows(value.replays)} spellcheck={false} wrap="off"
        placeholder={t('folders.placeholder')} disabled={disabled} value={value.replays}
        onInput={(e) => onInput({ ...value, replays: e.currentTarget.value })} />
      <label for={`${idPrefix}-results-dirs`}>{t('folders.results')}</label>
      <textarea id={`${idPrefix}-results-dirs`} rows={rows(value.results)} spellcheck={false} wrap="off"
        placeholder={t('folders.placeholder')} disabled={disabled} value={value.results}
        onInput={(e) => onInput({ ...value, results: e.currentTarget.value })} />
    </div>
  );
}

// What a folder editor holds (the lists as shown, the player's draft, a running save, a note) and
// its two actions: save the lists as typed, or forget them and let the agent look again. The
// caller words the note each action ends with (`saved()`, `rescanned(answer)`; null: no note).
export function useFolderEditor({ saved, rescanned }) {
  const { state, setState } = useAgent();
  const [draft, setDraft] = useState(null);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState(null);
  const shown = draft || { replays: foldersText(state?.config?.replay_dirs), results: foldersText(state?.chain?.results_dirs) };

  const act = async (call, noteOf) => {
    setBusy(true);
    setNote(null);
    try {
      const answer = await call();
      if (answer?.state) setState(answer.state);
      setDraft(null);
      setNote(noteOf(answer));
    } catch (err) {
      setNote({ error: true, text: err.message });
    }
    setBusy(false);
  };
  const save = (e) => {
    e.preventDefault();
    return act(() => post('/api/config', {
      replay_dirs: foldersFromText(shown.replays), results_dirs: foldersFromText(shown.results),
    }), saved);
  };
  const rescan = () => act(() => post('/api/rescan'), rescanned);
  const edit = (next) => { setDraft(next); setNote(null); };
  return { state, shown, draft, setDraft, busy, note, edit, save, rescan };
}
