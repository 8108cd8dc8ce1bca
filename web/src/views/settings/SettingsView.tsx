// The settings view's frame; its groups arrive with the full view.
import type { Snapshot } from "../../core/types";

export interface SettingsViewProps {
  snapshot: Snapshot;
  notice: (value: unknown) => void;
  refresh: () => Promise<void>;
}

export function SettingsView(_props: SettingsViewProps) {
  return (
    <div className="screen-head">
      <h1>设置与诊断</h1>
    </div>
  );
}
