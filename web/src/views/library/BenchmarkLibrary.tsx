// The library's frame; lists and filters arrive with the full view.
import type { AssetDocument, Snapshot } from "../../core/types";

export interface BenchmarkLibraryProps {
  snapshot: Snapshot;
  busy: boolean;
  open: (asset: AssetDocument, ms?: number) => void;
  search: () => void;
  importFile: () => void;
  removeOne: (asset: AssetDocument) => void;
  notice: (value: unknown) => void;
}

export function BenchmarkLibrary(_props: BenchmarkLibraryProps) {
  return (
    <div className="screen-head">
      <h1>对标资产库</h1>
    </div>
  );
}
