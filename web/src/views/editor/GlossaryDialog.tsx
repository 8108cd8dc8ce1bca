// The industry glossary: a wrong word and its replacement, stored for later
// polishing and replaced at once throughout the shown version.
import type { GlossaryEntry } from "../../core/types";
import { Modal } from "../../design/Modal";

export interface GlossaryDialogProps {
  entries: readonly GlossaryEntry[];
  wrong: string;
  right: string;
  setWrong: (text: string) => void;
  setRight: (text: string) => void;
  busy: boolean;
  submit: () => void;
  close: () => void;
}

export function GlossaryDialog({ entries, wrong, right, setWrong, setRight, busy, submit, close }: GlossaryDialogProps) {
  return (
    <Modal title="行业热词" close={close}>
      <p className="hint">选中文稿中的错词后右键，可加入词典并全篇替换。</p>
      {entries.length > 0 && (
        <div className="button-row">
          {entries.map((entry) => (
            <button
              key={entry.wrong + "\u0000" + entry.right}
              type="button"
              onClick={() => {
                setWrong(entry.wrong);
                setRight(entry.right);
              }}
            >
              {entry.wrong + " → " + entry.right}
            </button>
          ))}
        </div>
      )}
      <label className="field">
        原词
        <input value={wrong} onChange={(event) => setWrong(event.target.value)} />
      </label>
      <label className="field">
        替换为
        <input value={right} onChange={(event) => setRight(event.target.value)} />
      </label>
      <div className="modal-actions">
        <button
          type="button"
          className="primary"
          disabled={wrong.trim() === "" || right.trim() === "" || busy}
          onClick={submit}
        >
          加入行业热词并全篇替换
        </button>
      </div>
    </Modal>
  );
}
