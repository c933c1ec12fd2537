// Says that the settings file could not be read, where the old one was kept and that defaults are in use.

export function SettingsNotice({ text, onDismiss }: { text: string | null; onDismiss: () => void }) {
  if (!text) return null;
  return (
    <div className="zdv-link-notice zdv-settings-notice" role="alert">
      <span>{text}</span>
      <button type="button" className="zdv-dismiss" aria-label="Dismiss settings message" onClick={onDismiss}>
        ×
      </button>
    </div>
  );
}
