// The editor's frame for one asset; the player and the script panel arrive
// with the full editor.
import type { AssetDocument, Snapshot } from "../../core/types";

export interface TranscriptEditorProps {
  snapshot: Snapshot;
  asset: AssetDocument;
  jump: { ms: number; n: number };
  busy: boolean;
  importFile: () => void;
  remove: () => void;
  notice: (value: unknown) => void;
  refresh: () => Promise<void>;
}

export function TranscriptEditor({ asset }: TranscriptEditorProps) {
  return (
    <div className="editor">
      <div className="screen-head">
        <div>
          <h1>拉片精修台</h1>
          <p>{asset.title || "未命名素材"}</p>
        </div>
      </div>
    </div>
  );
}
