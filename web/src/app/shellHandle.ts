// What the shell lends to the work that runs over many assets (batch actions
// and background queues): its gate, its messages and its latest state.
import type { Snapshot } from "../core/types";
import type { ExportFormat } from "../writers/types";

export interface ShellHandle {
  /** True while the page runs inside the desktop shell. */
  desktop: boolean;
  isAlive(): boolean;
  /** The one gate for user operations; a request while one runs is dropped. */
  runExclusive(label: string, work: () => Promise<void>): Promise<void>;
  /** True while an exclusive operation runs. */
  exclusiveRunning(): boolean;
  setBusyLabel(label: string): void;
  notice(value: unknown): void;
  refreshSnapshot(): Promise<void>;
  /** The snapshot applied last. */
  latestSnapshot(): Snapshot;
  selection(): Set<string>;
  select(ids: Set<string>): void;
}

/** The batch actions: the item-by-item ones, the Feishu sync, and an export in one of the formats. */
export type BatchKind = "feishu" | "asr" | "download" | "save" | ExportFormat;
