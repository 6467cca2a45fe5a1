// The Memory page: the project and the personal notes of the application state, each shown as
// formatted JSON and editable as JSON text. The notes live only in the page's memory.
import { useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";
import { toast } from "sonner";

import { useAppContext } from "../../state/AppProvider";
import type { MemoryData } from "../../state/defaults";

const formatted = (value: unknown): string => JSON.stringify(value, null, 2);

interface SectionProps {
  member: keyof MemoryData;
  titleKey: string;
  savedKey: string;
}

function MemorySection({ member, titleKey, savedKey }: SectionProps) {
  const { t } = useTranslation();
  const { memoryData, setMemoryData } = useAppContext();
  const [editing, setEditing] = useState(false);
  // Taken from the record when the page is shown; kept as typed while the page stays shown, so
  // Cancel and Edit again bring the typed text back.
  const [text, setText] = useState(() => formatted(memoryData[member]));
  const editButton = useRef<HTMLButtonElement>(null);

  // Escape in the editor does what Cancel does: the editor closes and keeps the typed text. The
  // focus goes to the button (now Edit again), as the text area it was in goes away.
  const onEditorKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== "Escape" || event.nativeEvent.isComposing) return;
    event.preventDefault();
    editButton.current?.focus();
    setEditing(false);
  };

  const save = () => {
    let value: unknown;
    try {
      value = JSON.parse(text);
    } catch {
      toast.error(t("memory.jsonError"));
      return;
    }
    setMemoryData((current) => ({ ...current, [member]: value }));
    setEditing(false);
    toast.success(t(savedKey));
  };

  return (
    <div className="memory-section">
      <div className="memory-header">
        <h2 id={`memory-${member}-title`} className="section-title">
          {t(titleKey)}
        </h2>
        {/* Both sections have an Edit button: the section's title tells them apart. */}
        <button
          ref={editButton}
          type="button"
          className="edit-memory-btn"
          aria-describedby={`memory-${member}-title`}
          onClick={() => setEditing(!editing)}
        >
          ✏️ {editing ? t("memory.cancel") : t("memory.edit")}
        </button>
      </div>
      {editing ? (
        <>
          <textarea
            className="memory-textarea"
            rows={15}
            aria-labelledby={`memory-${member}-title`}
            value={text}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={onEditorKey}
          />
          <button type="button" className="save-btn" aria-describedby={`memory-${member}-title`} onClick={save}>
            {t("common.save")}
          </button>
        </>
      ) : (
        <pre className="memory-json">{formatted(memoryData[member])}</pre>
      )}
    </div>
  );
}

export function MemoryPage() {
  const { t } = useTranslation();
  return (
    <div id="page-memory" className="page active">
      <h1 tabIndex={-1}>{t("memory.title")}</h1>
      <div className="memory-grid">
        <MemorySection member="project" titleKey="memory.projectMemory" savedKey="memory.projectSaved" />
        <MemorySection member="personal" titleKey="memory.personalMemory" savedKey="memory.personalSaved" />
      </div>
    </div>
  );
}
