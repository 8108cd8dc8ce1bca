// The AI creation panel shown under the script panel's "create" and "audit"
// tabs of the transcript editor.
import type { AssetDetail, AssetDocument, Snapshot } from "../../core/types";

export interface CreativePanelProps {
  asset: AssetDocument;
  detail: AssetDetail | null;
  snapshot: Snapshot;
  /** True under the "audit" tab. */
  audit: boolean;
  busy: boolean;
  /** The editor's single-flight action runner: shows the label, reloads on success, reports failures. */
  run: (label: string, action: () => Promise<void>) => Promise<void>;
  goAudit: () => void;
  refresh: () => Promise<void>;
  notice: (value: unknown) => void;
}

export function CreativePanel({ audit }: CreativePanelProps) {
  return <div className="creative-panel">{audit ? "合规审查" : "AI 创作"}</div>;
}
