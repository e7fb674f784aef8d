// The two folder lists the agent reads battles from, edited as text (one folder per line); the
// settings and the onboarding share it.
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
