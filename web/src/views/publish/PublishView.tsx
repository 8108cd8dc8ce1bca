// The publishing view's frame; accounts and drafts arrive with the full view.
import type { AssetDocument, Snapshot } from "../../core/types";

export interface PublishViewProps {
  snapshot: Snapshot;
  openAsset: (asset: AssetDocument) => void;
  refresh: () => Promise<void>;
  notice: (value: unknown) => void;
}

export function PublishView(_props: PublishViewProps) {
  return (
    <div className="screen-head">
      <h1>发布与账号</h1>
    </div>
  );
}
